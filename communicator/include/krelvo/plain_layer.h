// The plain layer: standard-call functions with undecorated names for hosts that can call
// nothing else. Each one calls a reader operation with machine number 255 (any reader) and,
// where the operation takes one, card interface A (B for the contactless reset).
//
// Text results go into a caller buffer: on entry *length is its size, terminator included.
// When the text and its terminator fit, they are copied and *length becomes the text's
// length; otherwise the function returns -12 and leaves buffer and *length as they were.
// A null buffer or length pointer is taken as a buffer with no room: -12 before anything is
// sent, whatever the handle.
//
// A null handle is taken as one that is not connected: the same codes, and the same (empty)
// text copied out.
//
// Plain C and C++. To a C host the handle is opaque: it keeps the pointer the layer returns
// and passes it back. In C++ it is the library's Communicator.
#pragma once
#include "krelvo/abi.h"

#ifdef __cplusplus
#include "krelvo/communicator.h"
#else
typedef struct Communicator Communicator;
#endif

// The caller's buffer cannot take the text.
KRELVO_CONSTANT(int, PLAIN_ERR_BUFFER, -12);
// The machine number of every request of this layer.
KRELVO_CONSTANT(int, PLAIN_MAC_NO, 255);
// The time limit of KV_CardApdu, whatever the handle's own.
KRELVO_CONSTANT(unsigned int, PLAIN_APDU_TIMEOUT_MS, 7000);

#ifdef __cplusplus
extern "C" {
#endif

// A handle on a serial port or a UDP address (see GetCOMCommunicator), or null.
KRELVO_EXPORT Communicator* KRELVO_STDCALL KV_GetCOMCommunicator(int port, int baud, int t1, int t2);
KRELVO_EXPORT Communicator* KRELVO_STDCALL KV_GetUDPCommunicator(const char* ip, int port, int t1, int t2);

// Reset of the contact or contactless card: the ATR as hex text. The text is copied out
// whatever the reset gave; -12 replaces the reset's result when it does not fit.
KRELVO_EXPORT int KRELVO_STDCALL KV_ResetCard(Communicator* comm, char* atr, int* atrLength);
KRELVO_EXPORT int KRELVO_STDCALL KV_ResetCard_RF(Communicator* comm, char* atr, int* atrLength);
// One contact APDU (hex text) with 7000 ms for the answer: response data and status word.
KRELVO_EXPORT int KRELVO_STDCALL KV_CardApdu(Communicator* comm, const char* apdu, char* response,
                                             int* responseLength);
KRELVO_EXPORT int KRELVO_STDCALL KV_ShutdownCard(Communicator* comm);
// Releases and, when the library made it, deletes the handle: -2 for null.
KRELVO_EXPORT int KRELVO_STDCALL KV_ReleaseReader(Communicator* comm);
// Reads and compiles the script file whole, then erases the script area and downloads the
// script into it; a file that cannot be used leaves the area untouched.
KRELVO_EXPORT int KRELVO_STDCALL KV_LoadScript(Communicator* comm, const char* path);
// Runs the script area's batch, waiting up to limitMs: the result number with the status
// words as text. A negative code leaves the buffer and *resultLength untouched.
KRELVO_EXPORT int KRELVO_STDCALL KV_StartBatch(Communicator* comm, char* result, int* resultLength,
                                               int batchParameter, unsigned int limitMs);
KRELVO_EXPORT int KRELVO_STDCALL KV_CardPPs(Communicator* comm, int pps);
KRELVO_EXPORT int KRELVO_STDCALL KV_EraseTableC(Communicator* comm, int table);
KRELVO_EXPORT int KRELVO_STDCALL KV_LoadTableScriptFileC(Communicator* comm, int table, const char* path);
// The batch of a table, as KV_StartBatch.
KRELVO_EXPORT int KRELVO_STDCALL KV_TableBatchExC(Communicator* comm, char* result, int* resultLength, int table,
                                                  unsigned int limitMs, int batchParameter);

#ifdef __cplusplus
}  // extern "C"
#endif
