// The command executor and the exports that send caller-framed requests.
#pragma once
#include <stdint.h>

#include "velmara/abi.h"
#include "velmara/reader_context.h"

// A null context is refused with ERR_NULL_CONTEXT (reader_context.h) before anything is sent.
#ifdef __cplusplus
extern "C" {
#endif
// Builds the request from command, data and dataLength, exchanges it with resends and
// re-reads; 0 with the answer in reply, its data length in resultLength and state 6.
VELMARA_EXPORT int VELMARA_CDECL VLM_PubCommandsThread(ReaderContext* context);
// The same, shaped as a thread routine.
VELMARA_EXPORT int VELMARA_STDCALL GenericThread(ReaderContext* context);
// Exchanges the complete request in data (dataLength bytes) with resends, no re-reads;
// resultLength = the reply reader's byte count.
VELMARA_EXPORT int VELMARA_STDCALL VLM_Transceiver_Thread(ReaderContext* context);
// One send of the complete request in data and one read; the reply's byte count.
VELMARA_EXPORT int VELMARA_CDECL DirectTransmit(ReaderContext* context);
// A request frame to address 255: data length + 8, or -1 when the data exceed 261 bytes;
// ERR_NULL_OUT for a null out, ERR_NULL_DATA for null data with a length above 0.
VELMARA_EXPORT int VELMARA_CDECL PrepareBytes(uint8_t command, const uint8_t* data,
                                              uint16_t length, uint8_t* out);
#ifdef __cplusplus
}  // extern "C"
#endif
