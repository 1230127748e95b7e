// The plain layer: thin standard-call wrappers over the reader operations, with text results
// passed through the handle's scratch text into the caller's buffer.
#include "krelvo/plain_layer.h"

#include <cstring>

#include "common/commands.h"
#include "downloads_internal.h"
#include "export_guard.h"
#include "krelvo/batches.h"
#include "krelvo/card_params.h"
#include "krelvo/card_slots.h"
#include "krelvo/downloads.h"
#include "krelvo/kstring.h"
#include "krelvo/registries.h"
#include "platform/abi.h"

namespace {

// Copies text and terminator into the caller's buffer when they fit: result, else -12 with
// buffer and *length untouched.
int CopyOut(const Krelvo::string& text, int result, char* buffer, int* length) {
  const int n = text.length();
  if (*length < 1 || n > *length - 1) return PLAIN_ERR_BUFFER;
  std::memcpy(buffer, text.c_str(), static_cast<std::size_t>(n) + 1);
  *length = n;
  return result;
}

// Clears the scratch text, runs the operation on it and copies it out. A batch's negative
// code leaves the caller's buffer alone. Without a handle an empty text stands in. No buffer
// or no size is no room, found before the operation sends anything.
template <typename Operation>
int WithText(Communicator* comm, char* buffer, int* length, bool keepOnFailure, Operation operation) {
  if (buffer == nullptr || length == nullptr) return PLAIN_ERR_BUFFER;
  Krelvo::string none;
  Krelvo::string& text = comm != nullptr ? comm->text : none;
  text = "";
  const int r = operation(text);
  if (keepOnFailure && r < 0) return r;
  return CopyOut(text, r, buffer, length);
}

int Reset(Communicator* comm, char* atr, int* atrLength, int cardAB) {
  return WithText(comm, atr, atrLength, false, [&](Krelvo::string& text) {
    if (comm == nullptr) return CARD_ERR_NOT_CONNECTED;
    return ResetCardEx(*comm, text, 0, cardAB, PLAIN_MAC_NO, CMD_ICC_RESET);
  });
}

}  // namespace

extern "C" {

PLATFORM_EXPORT Communicator* PLATFORM_STDCALL KV_GetCOMCommunicator(int port, int baud, int t1, int t2) {
  return GetCOMCommunicator(port, baud, t1, t2);
}

PLATFORM_EXPORT Communicator* PLATFORM_STDCALL KV_GetUDPCommunicator(const char* ip, int port, int t1, int t2) {
  return GetUDPCommunicator(ip, port, t1, t2);
}

PLATFORM_EXPORT int PLATFORM_STDCALL KV_ResetCard(Communicator* comm, char* atr, int* atrLength) {
  return Reset(comm, atr, atrLength, CARD_A);
}

PLATFORM_EXPORT int PLATFORM_STDCALL KV_ResetCard_RF(Communicator* comm, char* atr, int* atrLength) {
  return Reset(comm, atr, atrLength, CARD_B);
}

PLATFORM_EXPORT int PLATFORM_STDCALL KV_CardApdu(Communicator* comm, const char* apdu, char* response,
                                                 int* responseLength) {
  return WithText(comm, response, responseLength, false, [&](Krelvo::string& text) {
    // What an exchange on a handle that is not connected gives.
    if (comm == nullptr) return CARD_ERR_NO_LINK;
    return CardApduEx(*comm, apdu, text, PLAIN_APDU_TIMEOUT_MS, CARD_A, PLAIN_MAC_NO, CMD_ICC_APDU);
  });
}

PLATFORM_EXPORT int PLATFORM_STDCALL KV_ShutdownCard(Communicator* comm) { return ShutdownCard(comm, PLAIN_MAC_NO); }

PLATFORM_EXPORT int PLATFORM_STDCALL KV_ReleaseReader(Communicator* comm) { return ReleaseCommunicator(comm); }

PLATFORM_EXPORT int PLATFORM_STDCALL KV_LoadScript(Communicator* comm, const char* path) {
  return Guarded<int>(DOWNLOAD_ERR_TOO_LONG, [&]() -> int {
    // The erase comes only with a whole script in hand: a file that cannot be used must not
    // leave the reader without the one it had.
    if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
    return EraseAndLoadScriptFile(*comm, path);
  });
}

PLATFORM_EXPORT int PLATFORM_STDCALL KV_StartBatch(Communicator* comm, char* result, int* resultLength,
                                                   int batchParameter, unsigned int limitMs) {
  return WithText(comm, result, resultLength, true, [&](Krelvo::string& text) {
    return StartBatchEx(comm, text, static_cast<int>(limitMs), batchParameter, CARD_A, PLAIN_MAC_NO);
  });
}

PLATFORM_EXPORT int PLATFORM_STDCALL KV_CardPPs(Communicator* comm, int pps) {
  return KV_CardPPS(comm, pps, PLAIN_MAC_NO);
}

PLATFORM_EXPORT int PLATFORM_STDCALL KV_EraseTableC(Communicator* comm, int table) {
  return KV_EraseTable(comm, table, PLAIN_MAC_NO);
}

PLATFORM_EXPORT int PLATFORM_STDCALL KV_LoadTableScriptFileC(Communicator* comm, int table, const char* path) {
  return KV_LoadTableScriptFile(comm, table, path, PLAIN_MAC_NO);
}

PLATFORM_EXPORT int PLATFORM_STDCALL KV_TableBatchExC(Communicator* comm, char* result, int* resultLength, int table,
                                                      unsigned int limitMs, int batchParameter) {
  return WithText(comm, result, resultLength, true, [&](Krelvo::string& text) {
    return KV_TableBatchEx(comm, text, table, static_cast<int>(limitMs), batchParameter, CARD_A, PLAIN_MAC_NO);
  });
}

}  // extern "C"
