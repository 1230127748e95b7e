// Serial ports: this library's own handle table and its openers. Plain C and C++.
#pragma once
#include <stdint.h>

#include "velmara/abi.h"

#ifdef __cplusplus
extern "C" {
#endif
// Opens COM<port> at baud, 8N1; 0, or -7 when it cannot be opened (or port is not 0..255).
VELMARA_EXPORT int VELMARA_CDECL InitCom(int port, int baud);
// Opens every serial port the system lists; their numbers go to ports (at most 256), their
// count to *count. Returns the address of the 256-entry handle table, indexed by COM number:
// pointer-sized handles like the Windows ones they stand for, -1 (INVALID_HANDLE_VALUE)
// where no port is open.
VELMARA_EXPORT intptr_t* VELMARA_CDECL KV_GetCOMCommunicator(unsigned char* ports, int* count,
                                                             int baud);
// Closes the port's handle and empties its entry: 0, also when nothing was open; -7 when
// closing fails.
VELMARA_EXPORT int VELMARA_CDECL CloseCom(int com);
#ifdef __cplusplus
}  // extern "C"
#endif
