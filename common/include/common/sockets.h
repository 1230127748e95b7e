// Socket routines that both reader libraries build the same way.
#pragma once
#include <cstdint>

#include "platform/abi.h"
#include "platform/net.h"

// Sends every byte: 0; -16 when the connection is lost; -3 for any other failure.
int TcpSendBytes(platform::net::Socket s, const std::uint8_t* bytes, int count);

extern "C" {
// Ends one start of Windows Sockets: 0, or -12.
PLATFORM_EXPORT int PLATFORM_CDECL CloseWinSocketEnv();
}
