// Each reader library's table of serial-port handles, indexed by COM number.
#pragma once
#include <array>

#include "platform/abi.h"
#include "platform/serial.h"

inline constexpr int COM_TABLE_SIZE = 256;

// Every entry holds platform::kInvalidSerial (INVALID_HANDLE_VALUE) until its port is opened.
extern std::array<platform::SerialHandle, COM_TABLE_SIZE> ComHandleTable;

inline bool ComNumberInTable(int com) { return com >= 0 && com < COM_TABLE_SIZE; }

extern "C" {
// Closes the port's handle and empties its entry: 0, also when nothing was open; -7 when
// closing fails.
PLATFORM_EXPORT int PLATFORM_CDECL CloseCom(int com);
}
