#pragma once
#include "platform/abi.h"
#include "platform/serial.h"

// The open port's handle for a COM number; INVALID_HANDLE_VALUE (-1) for a port that is not
// open and for a number outside 0..255.
PLATFORM_EXPORT platform::SerialHandle PLATFORM_CDECL GetCOMHandle(int com);
