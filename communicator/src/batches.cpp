// Batches: start, the wait while the reader runs the script, and the result.
#include "krelvo/batches.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "batches_internal.h"
#include "card_answer.h"
#include "com_port_slot.h"
#include "common/commands.h"
#include "common/frame.h"
#include "common/hex.h"
#include "downloads_internal.h"
#include "exchange.h"
#include "export_guard.h"
#include "log_file.h"
#include "network_link.h"
#include "platform/time.h"
#include "serial_port.h"
#include "settings.h"
#include "udp_conn.h"

namespace {

// Frame buffers, which also take the answer: their sizes bound the answers taken.
constexpr int kStartCapacity = 32;
constexpr int kQueryCapacity = 64;
constexpr int kResultTimeoutMs = 1000;
// What a finished batch answers the state query with.
constexpr std::uint8_t kBatchDone = 'T';
// A running batch does not answer: the exchange times out, with or without acknowledgement.
constexpr int kNoAnswer = LINK_ERR_TIMEOUT;
constexpr int kNoAckAfterTimeouts = NoAckResult(kNoAnswer);

// Result number, then at least one status byte.
constexpr int kResultMinLength = 3;
constexpr int kMsPerSecond = 1000;

// BatchTimeout in ms, for comparison with an unsigned tick difference.
long long BatchLimitMs() { return static_cast<long long>(g_Settings.BatchTimeout) * kMsPerSecond; }

// Depends on batchStartTick having been set when the batch was started. The limit itself is still
// in time: with BatchTimeout 60, an elapsed 60000 ms passes and 60001 ms is a time-out.
bool BatchTimedOut(const Communicator& comm) {
  // Unsigned subtraction stays right when the tick counter wraps: start 0xFFFFFF00 and now 0x100
  // give 0x200, that is 512 ms.
  const std::uint32_t elapsed = platform::TickCount() - comm.batchStartTick;
  // Compared as signed 64-bit values, so a negative BatchTimeout counts as passed at once instead
  // of turning into a huge limit.
  return static_cast<long long>(elapsed) > BatchLimitMs();
}

// A limit below zero becomes a large unsigned number: -1 turns into 4294967295, which no tick
// difference exceeds, so the wait then ends only through an answer or an error.
bool WaitLimitPassed(std::uint32_t since, int waitLimitMs) {
  return platform::TickCount() - since > static_cast<std::uint32_t>(waitLimitMs);
}

// A status word that starts 6x or 9x reads as a card's answer; anything else is worth a line.
bool LastWordLooksLikeStatus(const std::string& text) {
  if (text.size() < 4) return false;
  // Four hex digits make one status word, so this is its first digit: '9' for a text ending in
  // 9000.
  const char c = text[text.size() - 4];
  return c == '6' || c == '9';
}

int TableBatchStart(Communicator& comm, int table, int batchParameter, int cardAB, int macNo) {
  if (int check = CheckCardLink(comm, macNo)) return check;
  const std::uint8_t data[] = {Low(cardAB), Low(table), Low(batchParameter >> 8), Low(batchParameter)};
  std::uint8_t buffer[kStartCapacity];
  const AnswerView answer = RunCommand(comm, Low(macNo), CMD_TABLE_BATCH_START, data, sizeof data, buffer,
                                       sizeof buffer, comm.responseTimeout);
  const int r = answer.Outcome(DOWNLOAD_ERR_REFUSED);
  if (r < 0) return r;
  if (answer.status != MARK_OK) return DOWNLOAD_ERR_REFUSED;
  comm.batchStartTick = platform::TickCount();
  return 0;
}

// Polls the state until the batch ends (any result but -1): false when the wait limit passed.
bool WaitForBatch(Communicator& comm, std::uint32_t since, int waitLimitMs, int macNo) {
  // The state is asked before the limit is looked at, so even a limit of 0 gets one query, and the
  // wait can overrun by the length of the last exchange.
  while (QueryBatchState(comm, macNo) == BATCH_STILL_RUNNING)
    if (WaitLimitPassed(since, waitLimitMs)) return false;
  // True also covers a refused or failed state query; the callers then let CheckBatchResult give
  // the final code.
  return true;
}

}  // namespace

int ExcuteMulAPDUFrame(Communicator& comm, int batchParameter, int cardAB, int macNo) {
  if (int check = CheckCardLink(comm, macNo)) return check;
  const std::uint8_t data[] = {Low(cardAB), Low(batchParameter >> 8), Low(batchParameter)};
  std::uint8_t buffer[kStartCapacity];
  const AnswerView answer =
      RunCommand(comm, Low(macNo), CMD_BATCH_START, data, sizeof data, buffer, sizeof buffer, comm.responseTimeout);
  const int r = answer.Outcome(DOWNLOAD_ERR_REFUSED);
  if (r < 0) return r;
  return answer.status != MARK_OK ? DOWNLOAD_ERR_REFUSED : 0;
}

int QueryBatchState(Communicator& comm, int macNo) {
  if (int check = CheckCardLink(comm, macNo)) return check;
  std::uint8_t buffer[kQueryCapacity];
  const AnswerView answer =
      RunCommand(comm, Low(macNo), CMD_BATCH_STATE, nullptr, 0, buffer, sizeof buffer, comm.responseTimeout);
  const int r = answer.Outcome(DOWNLOAD_ERR_REFUSED);
  if (r == kNoAnswer || r == kNoAckAfterTimeouts) return BATCH_STILL_RUNNING;
  if (r < 0) return r;
  return answer.length >= 1 && answer.data[0] == kBatchDone ? 0 : DOWNLOAD_ERR_REFUSED;
}

PLATFORM_EXPORT int PLATFORM_CDECL ExcuteMulAPDU(Communicator& comm, int batchParameter, int cardAB, int macNo) {
  return Guarded<int>(DOWNLOAD_ERR_TOO_LONG, [&]() -> int {
    const int r = ExcuteMulAPDUFrame(comm, batchParameter, cardAB, macNo);
    if (r == 0) comm.batchStartTick = platform::TickCount();
    return r;
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL ExcuteMulAPDU(Communicator* comm, int batchParameter, CARD_AB cardAB, int macNo) {
  if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
  return ExcuteMulAPDU(*comm, batchParameter, static_cast<int>(cardAB), macNo);
}

PLATFORM_EXPORT int PLATFORM_CDECL ExcuteMulAPDUSyn(Communicator& comm, int batchParameter, int cardAB, int macNo) {
  return Guarded<int>(DOWNLOAD_ERR_TOO_LONG, [&]() -> int {
    LinkTurn turn(comm);  // the frame that ends the batch belongs to this exchange
    const int r = ExcuteMulAPDUFrame(comm, batchParameter, cardAB, macNo);
    if (r < 0) return r;
    // The reader sends one more frame when the batch ends. Waiting for it longer than a batch
    // may run (after which its result is refused anyway) would only hang the caller.
    const long long limit = std::clamp<long long>(BatchLimitMs(), 0, 0x7FFFFFFF);
    const auto wait = static_cast<std::uint32_t>(limit);
    std::uint8_t buffer[kQueryCapacity];
    int read = 0;
    if (comm.kind == COMM_KIND_SERIAL && comm.comSlot != nullptr) {
      read = ComReadFrame(comm.comSlot->com, wait, 0, buffer, sizeof buffer);
    } else if (comm.kind == COMM_KIND_UDP && comm.udpConn != nullptr) {
      read = UdpConnReadFrame(*comm.udpConn, wait, 0, buffer, sizeof buffer);
    } else {
      return DOWNLOAD_ERR_NOT_CONNECTED;
    }
    // Only the frame tells that the batch has run; a wait that ran out is no success.
    if (read == kNoAnswer) return BATCH_ERR_TIMEOUT;
    return read < 0 ? read : 0;
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL ExcuteMulAPDUSyn(Communicator* comm, int batchParameter, CARD_AB cardAB,
                                                    int macNo) {
  if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
  return ExcuteMulAPDUSyn(*comm, batchParameter, static_cast<int>(cardAB), macNo);
}

PLATFORM_EXPORT int PLATFORM_CDECL CheckBatchResult(Communicator& comm, Krelvo::string& statusWords, int macNo) {
  return Guarded<int>(BATCH_STILL_RUNNING, [&]() -> int {
    statusWords = "";
    if (int check = CheckCardLink(comm, macNo)) return check;
    if (BatchTimedOut(comm)) return BATCH_ERR_TIMEOUT;
    std::uint8_t buffer[kQueryCapacity];
    const AnswerView answer = RunCommand(comm, Low(macNo), CMD_BATCH_RESULT, nullptr, 0, buffer, sizeof buffer,
                                         kResultTimeoutMs, ExchangeMode::FastAck);
    const int r = answer.Outcome(DOWNLOAD_ERR_REFUSED);
    if (r < 0) return BATCH_STILL_RUNNING;
    if (answer.length >= kResultMinLength) {
      const std::string text = HexText(answer.data + 2, answer.length - 2);
      statusWords = text.c_str();
      const int result = answer.data[0] * 256 + answer.data[1];
      if (!LastWordLooksLikeStatus(text)) LogFailure(&comm, "{batch error,ret=%d,sw=%s}", result, text.c_str());
      return result;
    }
    const std::string text = HexText(answer.data, answer.length);
    statusWords = text.c_str();
    LogFailure(&comm, "{batch error,sw=%s}", text.c_str());
    return BATCH_NO_RESULT_NUMBER;
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL CheckBatchResult(Communicator* comm, Krelvo::string& statusWords, int macNo) {
  if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
  return CheckBatchResult(*comm, statusWords, macNo);
}

PLATFORM_EXPORT int PLATFORM_CDECL StartBatch(Communicator* comm, Krelvo::string& statusWords, int batchParameter,
                                              CARD_AB cardAB, int macNo) {
  return Guarded<int>(BATCH_STILL_RUNNING, [&]() -> int {
    if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
    const int r = ExcuteMulAPDU(*comm, batchParameter, static_cast<int>(cardAB), macNo);
    if (r < 0) return r;
    // A reader that never answers again must not hold the caller for ever: past BatchTimeout
    // the result query refuses anyway.
    while (QueryBatchState(*comm, macNo) == BATCH_STILL_RUNNING)
      if (BatchTimedOut(*comm)) break;
    return CheckBatchResult(*comm, statusWords, macNo);
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL StartBatchEx(Communicator* comm, Krelvo::string& statusWords, int waitLimitMs,
                                                int batchParameter, CARD_AB cardAB, int macNo) {
  return Guarded<int>(BATCH_STILL_RUNNING, [&]() -> int {
    if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
    const int r = ExcuteMulAPDU(*comm, batchParameter, static_cast<int>(cardAB), macNo);
    if (r < 0) return r;
    if (!WaitForBatch(*comm, platform::TickCount(), waitLimitMs, macNo)) return BATCH_STILL_RUNNING;
    return CheckBatchResult(*comm, statusWords, macNo);
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL KV_TableBatch(Communicator* comm, Krelvo::string& statusWords, int table,
                                                 int batchParameter, CARD_AB cardAB, int macNo) {
  return Guarded<int>(BATCH_STILL_RUNNING, [&]() -> int {
    if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
    const int r = TableBatchStart(*comm, table, batchParameter, static_cast<int>(cardAB), macNo);
    if (r < 0) return r;
    // BatchTimeout ends this loop: past it the result query gives -20 without sending.
    while (CheckBatchResult(*comm, statusWords, macNo) == BATCH_STILL_RUNNING) {
    }
    return CheckBatchResult(*comm, statusWords, macNo);
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL KV_TableBatchEx(Communicator* comm, Krelvo::string& statusWords, int table,
                                                   int waitLimitMs, int batchParameter, CARD_AB cardAB,
                                                   int macNo) {
  return Guarded<int>(BATCH_STILL_RUNNING, [&]() -> int {
    if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
    const int r = TableBatchStart(*comm, table, batchParameter, static_cast<int>(cardAB), macNo);
    if (r < 0) return r;
    if (!WaitForBatch(*comm, comm->batchStartTick, waitLimitMs, macNo)) return BATCH_STILL_RUNNING;
    return CheckBatchResult(*comm, statusWords, macNo);
  });
}
