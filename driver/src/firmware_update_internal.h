// The firmware update's time limits (its codes are in result_codes.h).
#pragma once
#include "platform/abi.h"
#include "result_codes.h"
#include "velmara/firmware_update.h"

namespace velmara {

inline constexpr int kFirmwareT1Ms = 2000;
inline constexpr int kFirmwareT2Ms = 3000;
// The loader's pause after the entry command and after the page count.
inline constexpr int kFirmwarePauseMs = 158;

}  // namespace velmara
