// The host's network side: local addresses and the UDP socket to reach a reader from.
#pragma once
#include "common/sockets.h"
#include "platform/abi.h"

extern "C" {
// Fills addresses with the dotted texts of the machine's IPv4 addresses; returns their
// count (ERR_NULL_OUT for a null addresses). The texts belong to the library and stay valid
// for the life of the process.
PLATFORM_EXPORT int PLATFORM_CDECL GetIpAddrSize(char** addresses);
// A UDP socket bound to the local address ip (dotted text), port chosen by the system:
// 0; -11 sockets do not start; -3 no network adapter; -2 no socket, or the bind failed (a
// null ip too); ERR_NULL_OUT for a null socket, before a socket is made.
PLATFORM_EXPORT int PLATFORM_CDECL GetOneLocalSocket(const char* ip, int* socket);
// Closes *socket unless it is 0: 0, or -12 when closing fails. *socket is left as it was.
PLATFORM_EXPORT int PLATFORM_CDECL KV_CloseUDPSocket(int* socket);
}
