// Serial ports: this library's own handle table and its two openers.
#pragma once
#include "common/com_table.h"
#include "platform/abi.h"
#include "platform/serial.h"

extern "C" {
// Opens COM<port> at baud, 8N1; 0, or -7 when it cannot be opened (or port is not 0..255).
PLATFORM_EXPORT int PLATFORM_CDECL InitCom(int port, int baud);
// Opens every serial port the system lists; their numbers go to ports (at most 256), their
// count to *count. Returns the address of the 256-entry handle table.
PLATFORM_EXPORT platform::SerialHandle* PLATFORM_CDECL KV_GetCOMCommunicator(unsigned char* ports,
                                                                             int* count, int baud);
}
