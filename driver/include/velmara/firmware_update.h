// Sending a firmware image file to the reader's boot loader over the context's link.
#pragma once

#include "velmara/abi.h"
#include "velmara/reader_context.h"

#ifdef __cplusplus
extern "C" {
#endif
// Reads the image file whole, then enters the loader, announces the image, sends it in
// 128-byte blocks (offset 0 last) and its byte sum, every step through the executor with
// t1 = 2000 and t2 = 3000 ms (left so in the context). 0 on success; an executor code; -38
// the file cannot be opened; -10 it cannot be sized or read whole, or it is larger than the
// loader takes (nothing is sent for either); the status byte (1..255) of the page-count
// answer or of a block answer before the one at offset 0.
VELMARA_EXPORT int VELMARA_CDECL VLM_UpdateReaderFirmware(ReaderContext* context, const char* path);
#ifdef __cplusplus
}  // extern "C"
#endif
