#include "krelvo/contactless.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/commands.h"
#include "common/frame.h"
#include "common/hex.h"
#include "exchange.h"
#include "export_guard.h"
#include "log_file.h"

namespace {

// Every call builds its request in this buffer and takes the answer frame into it; the
// exchange refuses an answer that does not fit (more than 56 data bytes).
constexpr int kFrameSize = 64;
// The longest request: block, key type and the two key slots.
constexpr int kAuthRequestSize = 2 + 2 * RF_KEY_SIZE;
// The build stops if a request outgrows the buffer. A number byte and a 16-byte block with 8 bytes
// of framing need 25 of the 64.
static_assert(1 + RF_BLOCK_SIZE + FRAME_OVERHEAD <= kFrameSize);
static_assert(kAuthRequestSize + FRAME_OVERHEAD <= kFrameSize);

// Log lines are cut at these lengths.
constexpr int kIdLineLimit = 1020;
constexpr int kShortLineLimit = 120;
constexpr int kLineLimit = 250;

// An identification answer starts like an answer-to-reset.
constexpr std::uint8_t kAtrMark = 0x3B;
// Compared with the second byte of an identification answer, where it selects the shorter layout
// in GetUID.
constexpr std::uint8_t kKindTypeB = 0xBB;
// The key slot that the key type does not select carries this.
constexpr std::uint8_t kKeyFiller = 0x00;
// ActiveCard_RF accepts answers of this many data bytes.
constexpr int kActiveMin = 7;
constexpr int kActiveMax = 13;
// LoadCodeConfirm_RF accepts answers of this many data bytes.
constexpr int kAuthAnswerMin = 4;
constexpr int kAuthAnswerMax = 13;

// Shared by every handle and thread; a plain byte in effect, atomic only so that two threads
// that fail at once do not race in the language's sense.
std::atomic<unsigned char> g_LastRfError{0};

// Relaxed order is enough because no other data is published together with this byte.
void SetLastRfError(unsigned char value) { g_LastRfError.store(value, std::memory_order_relaxed); }

// The attribute lets the compiler check literal formats against their arguments: parameter 3 is
// the format and the values start at 4.
void LogCut(const Communicator* comm, int limit, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogCut(const Communicator* comm, int limit, const char* format, ...) {
  char line[kIdLineLimit + 1];
  // Room for the terminator is added after the limit is capped, so a limit of 120 keeps 120
  // characters and a larger one than 1020 cannot run past line.
  const int size = (limit < kIdLineLimit ? limit : kIdLineLimit) + 1;
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, static_cast<std::size_t>(size), format, args);
  va_end(args);
  // The finished line is passed as an argument, not as the format, so a percent sign inside it is
  // printed as it is.
  LogFailure(comm, "%s", line);
}

// The range matches the single byte the frame has for the number; Exchange::Run casts to that byte
// without a check of its own.
bool MacNoValid(int macNo) { return macNo >= 1 && macNo <= 255; }

// The identification calls take any handle: one that is not connected fails in the exchange.
int CheckIdHandle(const Communicator* comm, int macNo) {
  if (comm == nullptr) return -2;
  if (!MacNoValid(macNo)) return -3;
  return 0;
}

// A null handle and one that was never connected give the same -2, before anything is sent.
int CheckHandle(const Communicator* comm, int macNo) {
  if (comm == nullptr || comm->kind == COMM_KIND_NONE) return -2;
  if (!MacNoValid(macNo)) return -3;
  return 0;
}

// An export that checks its handle and runs body on it, with nothing thrown out of it.
template <typename Body>
int Checked(Communicator* comm, int macNo, int (*check)(const Communicator*, int), Body body) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int r = check(comm, macNo)) return r;
    return body(*comm);
  });
}

// These kinds share one layout: ATQA in bytes 2 and 3, SAK in byte 4, the UID length in byte 5 and
// the UID from byte 6.
bool IsTypeA(std::uint8_t kind) { return kind == 0xA0 || kind == 0xA1 || kind == 0xA2 || kind == 0xAA; }

// Every call's exchange, into the call's frame buffer with the handle's response time-out.
// A frame that did not come whole is -1, like one that did not come at all.
AnswerView Run(Communicator& comm, int macNo, std::uint8_t command, const std::uint8_t* request, int requestLength,
               std::uint8_t (&frame)[kFrameSize]) {
  AnswerView answer =
      RunCommand(comm, Low(macNo), command, request, requestLength, frame, kFrameSize, comm.responseTimeout);
  answer.reply = answer.Outcome(LINK_ERR_TIMEOUT);
  return answer;
}

std::string Hex(const AnswerView& answer) { return HexText(answer.data, answer.length); }
std::string Hex(const AnswerView& answer, int from, int count) { return HexText(answer.data + from, count); }

// Answer data of a call whose request carries a key: the reader may echo it, so the log
// shows only how many bytes came.
std::string MaskedHex(int count) { return std::string(static_cast<std::size_t>(count) * 2, '*'); }

// ---- identification --------------------------------------------------------------------

// The identification calls' exchange: the text is emptied first, and an exchange that fails
// is logged under the call's name.
AnswerView Identify(Communicator& comm, Krelvo::string& text, int macNo, std::uint8_t command, const char* name,
                    std::uint8_t (&frame)[kFrameSize]) {
  text = "";
  const AnswerView ex = Run(comm, macNo, command, nullptr, 0, frame);
  if (!ex.whole()) LogCut(&comm, kIdLineLimit, "{%s error,ret=%d}{timeout=%d}", name, ex.reply, comm.responseTimeout);
  return ex;
}

// An answer that does not start like an answer-to-reset, with its data in the line.
int RefuseAtr(Communicator& comm, const char* name, const AnswerView& ex) {
  LogCut(&comm, kIdLineLimit, "%s error,ATR=%s", name, Hex(ex).c_str());
  return -4;
}

int GetUID(Communicator& comm, Krelvo::string& text, int macNo) {
  std::uint8_t frame[kFrameSize];
  const AnswerView ex = Identify(comm, text, macNo, CMD_RF_CARD_INFO, "GetUID", frame);
  if (!ex.whole()) return ex.reply;
  if (!ex.Has(1) || ex.data[0] != kAtrMark) return RefuseAtr(comm, "GetUID", ex);
  auto refuse = [&] {
    LogCut(&comm, kIdLineLimit, "GetUID error,Resp=%s", Hex(ex).c_str());
    return -4;
  };
  if (!ex.Has(2)) return refuse();
  const std::uint8_t kind = ex.data[1];
  int lengthAt = 5;
  bool emptyRefused = true;
  if (kind == kKindTypeB) {
    lengthAt = 2;
  } else if (!IsTypeA(kind)) {
    const int tail = ex.length < 4 ? ex.length : 4;
    LogCut(&comm, kIdLineLimit, "GetUID WARN,Resp=%s", Hex(ex, ex.length - tail, tail).c_str());
    emptyRefused = false;
  }
  // A UID length that reaches past the answer's data is refused, never followed.
  if (!ex.Has(lengthAt + 1)) return refuse();
  const int uidLength = ex.data[lengthAt];
  if (uidLength == 0 && emptyRefused) return refuse();
  if (!ex.Has(lengthAt + 1 + uidLength)) return refuse();
  text += Hex(ex, lengthAt + 1, uidLength).c_str();
  return 0;
}

// ATQA and SAK: fields of a type A identification answer.
int TypeAField(Communicator& comm, Krelvo::string& text, int macNo, const char* name, int from, int count) {
  std::uint8_t frame[kFrameSize];
  const AnswerView ex = Identify(comm, text, macNo, CMD_RF_CARD_INFO, name, frame);
  if (!ex.whole()) return ex.reply;
  if (!ex.Has(1)) {
    LogCut(&comm, kIdLineLimit, "{%s error,len=%d}", name, ex.length);
    return -4;
  }
  if (ex.data[0] != kAtrMark) {
    LogCut(&comm, kIdLineLimit, "{%s error,ATR=%02X}", name, ex.data[0]);
    return -4;
  }
  if (ex.Has(2) && !IsTypeA(ex.data[1])) return -4;  // no such field: not worth a line
  if (!ex.Has(from + count)) {
    LogCut(&comm, kIdLineLimit, "{%s error,len=%d}", name, ex.length);
    return -4;
  }
  text += Hex(ex, from, count).c_str();
  return 0;
}

int GetCardType(Communicator& comm, Krelvo::string& text, int macNo) {
  std::uint8_t frame[kFrameSize];
  const AnswerView ex = Identify(comm, text, macNo, CMD_RF_CARD_INFO, "GetCardType", frame);
  if (!ex.whole()) return ex.reply;
  if (ex.Has(1) && ex.data[0] != kAtrMark) {
    LogCut(&comm, kIdLineLimit, "{GetCardType error,ATR=%02X}", ex.data[0]);
    return -4;
  }
  if (!ex.Has(2)) {
    LogCut(&comm, kIdLineLimit, "{GetCardType error,len=%d}", ex.length);
    return -4;
  }
  text += Hex(ex, 1, 1).c_str();
  return 0;
}

int GetATS(Communicator& comm, Krelvo::string& text, int macNo) {
  std::uint8_t frame[kFrameSize];
  const AnswerView ex = Identify(comm, text, macNo, CMD_RF_RESET, "GetATS", frame);
  if (!ex.whole()) return ex.reply;
  if (!ex.Has(1) || ex.data[0] != kAtrMark) return RefuseAtr(comm, "GetATS", ex);
  // Bytes 1..3 are the answer's own header and the last byte its check: neither is the ATS.
  if (ex.length > 5) text += Hex(ex, 4, ex.length - 5).c_str();
  return 0;
}

// ---- operations that answer with a status alone ------------------------------------------

struct StatusOp {
  std::uint8_t command;
  // Must take an int and then a string, in that order. The compiler cannot check this, because the
  // format reaches LogCut through a variable.
  const char* format;  // status in decimal, data as hex
  int limit;
  bool secret;         // the request carries a key
};

int StatusOnly(Communicator& comm, int macNo, const StatusOp& op, const std::uint8_t* request, int requestLength) {
  std::uint8_t frame[kFrameSize];
  const AnswerView ex = Run(comm, macNo, op.command, request, requestLength, frame);
  if (!ex.whole()) return ex.reply;
  if (ex.status == MARK_OK && ex.length == 0) return 0;
  SetLastRfError(ex.length == 1 ? ex.data[0] : RF_ERR_NO_DETAIL);
  const std::string data = op.secret ? MaskedHex(ex.length) : Hex(ex);
  LogCut(&comm, op.limit, op.format, ex.status, data.c_str());
  return -4;
}

const StatusOp kSleep{CMD_APDU_B, "CardSleep error,Mark:%d,Data:%s", kShortLineLimit, false};
const StatusOp kShutdown{CMD_ICC_POWER_DOWN, "ShutdownRF error,Mark:%d,Data:%s", kShortLineLimit, false};
// The command constants do not name the operation here: CMD_RF_CARD_INFO goes out empty to
// identify a card, and with a block number and 16 bytes to write a block. Look at the request data
// as well before changing one of these values.
const StatusOp kWriteBlock{CMD_RF_CARD_INFO, "WriteBlockData_RF error,Mark:%d,Data:%s", kLineLimit, false};
const StatusOp kInitBlock{CMD_RF_RESET, "InitBlockData_RF error,Mark:%d,Data:%s", kLineLimit, false};
const StatusOp kPurse{CMD_RF_APDU, "EPurseCount_RF error,Mark:%d,Data:%s", kLineLimit, false};
const StatusOp kModifyCode{CMD_RF_MODIFY_CODE, "ModifyCode_RF error,Mark:%d,Data:%s", kLineLimit, true};
const StatusOp kRegister0{CMD_RF_MEM_REG_0, "Transmit_Men_Reg_RF error,Mark:%d,Data:%s", kLineLimit, false};
const StatusOp kRegister1{CMD_RF_MEM_REG_1, "Transmit_Men_Reg_RF error,Mark:%d,Data:%s", kLineLimit, false};
const StatusOp kWritePage{CMD_UL_WRITE_PAGE, "WriteUltralightPage_RF error,Mark:%d,Data:%s", kLineLimit, false};

// The number byte and count bytes from data behind it; the whole of its exports, so nothing
// thrown in it leaves them.
int NumberAndBytes(Communicator* comm, int macNo, const StatusOp& op, unsigned char number,
                   const unsigned char* data, int count) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int r = CheckHandle(comm, macNo)) return r;
    if (data == nullptr) return -10;
    std::uint8_t request[1 + RF_BLOCK_SIZE];
    request[0] = number;
    std::memcpy(request + 1, data, static_cast<std::size_t>(count));
    return StatusOnly(*comm, macNo, op, request, 1 + count);
  });
}

// ---- sixteen-byte reads --------------------------------------------------------------------

int ReadSixteen(Communicator& comm, int macNo, std::uint8_t command, unsigned char number, unsigned char* buffer,
                const char* format) {
  std::uint8_t frame[kFrameSize];
  const AnswerView ex = Run(comm, macNo, command, &number, 1, frame);
  if (!ex.whole()) return ex.reply;
  if (ex.length == RF_BLOCK_SIZE) {
    std::memcpy(buffer, ex.data, RF_BLOCK_SIZE);
    return 0;
  }
  SetLastRfError(RF_ERR_NO_DETAIL);
  LogCut(&comm, kLineLimit, format, ex.status, Hex(ex).c_str());
  return -4;
}

}  // namespace

PLATFORM_EXPORT int PLATFORM_CDECL GetCommUID(Communicator* comm, Krelvo::string& text, int MacNo) {
  return Checked(comm, MacNo, CheckIdHandle, [&](Communicator& c) { return GetUID(c, text, MacNo); });
}

PLATFORM_EXPORT int PLATFORM_CDECL GetCommATQA(Communicator* comm, Krelvo::string& text, int MacNo) {
  return Checked(comm, MacNo, CheckIdHandle,
                 [&](Communicator& c) { return TypeAField(c, text, MacNo, "GetATQA", 2, 2); });
}

PLATFORM_EXPORT int PLATFORM_CDECL GetCommSAK(Communicator* comm, Krelvo::string& text, int MacNo) {
  return Checked(comm, MacNo, CheckIdHandle,
                 [&](Communicator& c) { return TypeAField(c, text, MacNo, "GetSAK", 4, 1); });
}

PLATFORM_EXPORT int PLATFORM_CDECL GetCommCardType(Communicator* comm, Krelvo::string& text, int MacNo) {
  return Checked(comm, MacNo, CheckIdHandle, [&](Communicator& c) { return GetCardType(c, text, MacNo); });
}

PLATFORM_EXPORT int PLATFORM_CDECL GetCommATS(Communicator* comm, Krelvo::string& text, int MacNo) {
  return Checked(comm, MacNo, CheckIdHandle, [&](Communicator& c) { return GetATS(c, text, MacNo); });
}

PLATFORM_EXPORT int PLATFORM_CDECL ActiveCard_RF(Communicator* comm, Krelvo::string& text, int MacNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int r = CheckHandle(comm, MacNo)) return r;
    std::uint8_t frame[kFrameSize];
    const AnswerView ex = Run(*comm, MacNo, CMD_CARD_DETECT, nullptr, 0, frame);
    if (!ex.whole()) return ex.reply;
    text = "";
    text += Hex(ex).c_str();
    if (ex.length >= kActiveMin && ex.length <= kActiveMax) return 0;
    SetLastRfError(ex.status);
    LogCut(comm, kShortLineLimit, "ActiveCard error,mark:%d,data:%s", ex.status, text.c_str());
    return -4;
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL CardSleep_RF(Communicator* comm, int MacNo) {
  return Checked(comm, MacNo, CheckHandle, [&](Communicator& c) { return StatusOnly(c, MacNo, kSleep, nullptr, 0); });
}

PLATFORM_EXPORT int PLATFORM_CDECL Shutdown_RF(Communicator* comm, int MacNo) {
  return Checked(comm, MacNo, CheckHandle,
                 [&](Communicator& c) { return StatusOnly(c, MacNo, kShutdown, nullptr, 0); });
}

PLATFORM_EXPORT int PLATFORM_CDECL LoadCodeConfirm_RF(Communicator* comm, unsigned char block, unsigned char keyType,
                                                      const unsigned char* key, Krelvo::string& text, int MacNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int r = CheckHandle(comm, MacNo)) return r;
    if (keyType != RF_KEY_A && keyType != RF_KEY_B) return -10;
    if (key == nullptr) return -10;
    std::uint8_t request[kAuthRequestSize];
    request[0] = block;
    request[1] = keyType;
    std::uint8_t* keyA = request + 2;
    std::uint8_t* keyB = keyA + RF_KEY_SIZE;
    std::memset(keyA, kKeyFiller, 2 * RF_KEY_SIZE);
    std::memcpy(keyType == RF_KEY_A ? keyA : keyB, key, RF_KEY_SIZE);

    std::uint8_t frame[kFrameSize];
    const AnswerView ex = Run(*comm, MacNo, CMD_RF_AUTH, request, kAuthRequestSize, frame);
    if (!ex.whole()) return ex.reply;
    if (ex.length < kAuthAnswerMin || ex.length > kAuthAnswerMax) {
      // An answer without data has no byte of its own to report.
      SetLastRfError(ex.length > 0 ? ex.data[0] : RF_ERR_NO_DETAIL);
      LogCut(comm, kLineLimit, "LoadCodeConfirm_RF error,Mark:%d,Data:%s", ex.status, MaskedHex(ex.length).c_str());
      return -4;
    }
    if (ex.status == MARK_OK) {
      text = "";
      text += Hex(ex).c_str();
      return 0;
    }
    text += Hex(ex).c_str();
    return -4;
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL ReadBlockData_RF(Communicator* comm, unsigned char block, unsigned char* buffer,
                                                    int MacNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int r = CheckHandle(comm, MacNo)) return r;
    if (buffer == nullptr) return -10;
    return ReadSixteen(*comm, MacNo, CMD_RF_READ_BLOCK, block, buffer, "ReadBlockData_RF error,Mark:%d,Data:%s");
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL WriteBlockData_RF(Communicator* comm, unsigned char block, unsigned char* data,
                                                     int MacNo) {
  return NumberAndBytes(comm, MacNo, kWriteBlock, block, data, RF_BLOCK_SIZE);
}

PLATFORM_EXPORT int PLATFORM_CDECL InitBlockData_RF(Communicator* comm, unsigned char block, unsigned char* value,
                                                    int MacNo) {
  return NumberAndBytes(comm, MacNo, kInitBlock, block, value, RF_VALUE_SIZE);
}

PLATFORM_EXPORT int PLATFORM_CDECL EPurseCount_RF(Communicator* comm, unsigned char first, unsigned char second,
                                                  unsigned char* value, int MacNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int r = CheckHandle(comm, MacNo)) return r;
    if (value == nullptr) return -10;
    std::uint8_t request[2 + RF_VALUE_SIZE];
    request[0] = first;
    request[1] = second;
    std::memcpy(request + 2, value, RF_VALUE_SIZE);
    return StatusOnly(*comm, MacNo, kPurse, request, sizeof request);
  });
}

// Goes out like a block write, but its operation is marked secret, so a refused answer is logged
// as asterisks.
PLATFORM_EXPORT int PLATFORM_CDECL ModifyCode_RF(Communicator* comm, unsigned char block, unsigned char* data,
                                                 int MacNo) {
  return NumberAndBytes(comm, MacNo, kModifyCode, block, data, RF_BLOCK_SIZE);
}

PLATFORM_EXPORT int PLATFORM_CDECL Transmit_Men_Reg_RF(Communicator* comm, unsigned char block, int mode, int MacNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int r = CheckHandle(comm, MacNo)) return r;
    if (mode != 0 && mode != 1) return -10;
    return StatusOnly(*comm, MacNo, mode == 0 ? kRegister0 : kRegister1, &block, 1);
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL ReadUltralightPage_RF(Communicator* comm, unsigned char page,
                                                         unsigned char* buffer, int MacNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int r = CheckHandle(comm, MacNo)) return r;
    if (page > UL_LAST_PAGE || buffer == nullptr) return -10;
    return ReadSixteen(*comm, MacNo, CMD_UL_READ_PAGE, page, buffer, "ReadUltralightPage_RF error,Mark:%d,Data:%s");
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL WriteUltralightPage_RF(Communicator* comm, unsigned char page,
                                                          unsigned char* data, int MacNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int r = CheckHandle(comm, MacNo)) return r;
    if (page > UL_LAST_PAGE) return -10;
    return NumberAndBytes(comm, MacNo, kWritePage, page, data, UL_PAGE_SIZE);
  });
}

// Reading does not clear the value, and a successful call does not reset it, so it means something
// only right after a call that failed.
PLATFORM_EXPORT unsigned char PLATFORM_CDECL GetLastErr_RF() { return g_LastRfError.load(std::memory_order_relaxed); }
