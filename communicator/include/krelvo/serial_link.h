// The serial port behind a handle.
#pragma once
#include <cstdint>

#include "krelvo/abi.h"

// The open port's handle for a COM number: pointer-sized like the Windows handle it stands
// for; INVALID_HANDLE_VALUE (-1) for a port that is not open and for a number outside 0..255.
KRELVO_EXPORT std::intptr_t KRELVO_CDECL GetCOMHandle(int com);
