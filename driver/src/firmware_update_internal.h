// The firmware update's time limits and codes.
#pragma once
#include "platform/abi.h"
#include "velmara/firmware_update.h"

namespace velmara {

inline constexpr int kFirmwareT1Ms = 2000;
inline constexpr int kFirmwareT2Ms = 3000;
// The loader's pause after the entry command and after the page count.
inline constexpr int kFirmwarePauseMs = 158;

inline constexpr int kFirmwareCannotOpen = -38;
inline constexpr int kFirmwareFileError = -10;

}  // namespace velmara
