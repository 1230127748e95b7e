// The host's network side: local addresses and the UDP socket to reach a reader from.
// Plain C and C++.
#pragma once
#include "velmara/abi.h"

#ifdef __cplusplus
extern "C" {
#endif
// Fills addresses with the dotted texts of the machine's IPv4 addresses; returns their
// count (ERR_NULL_OUT for a null addresses). The texts belong to the library and stay valid
// for the life of the process.
VELMARA_EXPORT int VELMARA_CDECL GetIpAddrSize(char** addresses);
// A UDP socket bound to the local address ip (dotted text), port chosen by the system:
// 0; -11 sockets do not start; -3 no network adapter; -2 no socket, or the bind failed (a
// null ip too); ERR_NULL_OUT for a null socket, before a socket is made.
VELMARA_EXPORT int VELMARA_CDECL GetOneLocalSocket(const char* ip, int* socket);
// Closes *socket unless it is 0: 0, or -12 when closing fails. *socket is left as it was.
VELMARA_EXPORT int VELMARA_CDECL KV_CloseUDPSocket(int* socket);
// Ends one start of Windows Sockets: 0, or -12.
VELMARA_EXPORT int VELMARA_CDECL CloseWinSocketEnv(void);
#ifdef __cplusplus
}  // extern "C"
#endif
