#include "krelvo/memory_cards.h"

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

// Each call builds its request in one frame buffer that also takes the answer; the reads and
// writes hand the exchange all of it, the short commands the smaller capacity.
constexpr int kLargeFrame = 256;
constexpr int kSmallFrame = 128;
// Log lines of these calls are cut here.
constexpr int kLogLineLimit = 1020;
// The longest PSC and address field of the two cards.
constexpr int kMaxPscSize = SLE4442_PSC_SIZE;
constexpr int kMaxAddressBytes = 2;
// Request data: sub-command, PSC, address, length, data.
constexpr int kMaxRequestData = 1 + kMaxPscSize + kMaxAddressBytes + 1 + MEMCARD_MAX_WRITE;
// Pairs the SLE4442's PSC size with the SLE4428's two address bytes, so one bound serves the
// requests of both cards. Raising MEMCARD_MAX_WRITE too far stops the build here instead of
// overrunning the frame in Run.
static_assert(kMaxRequestData + FRAME_OVERHEAD <= kLargeFrame);

// Reader status values that have codes of their own.
constexpr std::uint8_t kStatusPscRefused = 2;
constexpr std::uint8_t kStatusReadRefused = 4;

// A sub-command and what its exchange takes, the same on both cards.
struct SubCommand {
  std::uint8_t sub;
  int capacity;
  bool mapsStatus4;  // -18
  bool mapsStatus2;  // -19
  bool secret;       // the request carries a PSC: the answer may echo it
};
constexpr SubCommand kRead{'1', kLargeFrame, true, false, false};
constexpr SubCommand kReadProtect{'2', kLargeFrame, true, false, false};
// The SLE4442's protection read: a fixed-size answer, in the small frame.
constexpr SubCommand kReadProtectFixed{'2', kSmallFrame, true, false, false};
constexpr SubCommand kCheckPsc{'3', kSmallFrame, true, true, true};
constexpr SubCommand kWrite{'4', kLargeFrame, false, true, true};
constexpr SubCommand kWriteProtect{'5', kLargeFrame, false, true, true};
constexpr SubCommand kChangePsc{'6', kSmallFrame, false, true, true};

// What tells the two cards apart: their command, PSC and address field. The address goes
// high byte first, the bits of addressMask of it (12 on the SLE4428, 8 on the SLE4442).
struct MemoryCard {
  std::uint8_t command;
  int pscSize;
  int addressBytes;
  int addressMask;
};
constexpr MemoryCard kSle4428{CMD_SLE4428, SLE4428_PSC_SIZE, 2, 0x0FFF};
constexpr MemoryCard kSle4442{CMD_SLE4442, SLE4442_PSC_SIZE, 1, 0xFF};
static_assert(kSle4428.pscSize <= kMaxPscSize && kSle4442.pscSize <= kMaxPscSize);
static_assert(kSle4428.addressBytes <= kMaxAddressBytes && kSle4442.addressBytes <= kMaxAddressBytes);

// One operation of one card, under the name its log lines show.
struct Operation {
  const char* name;
  const MemoryCard& card;
  const SubCommand& sub;
};

void LogCut(const Communicator* comm, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The cut keeps the message under LOG_MESSAGE_LIMIT; LogFile::Write leaves a longer one out of its
// line altogether. The line is flushed, since it goes through LogFailure.
void LogCut(const Communicator* comm, const char* format, ...) {
  char line[kLogLineLimit + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  LogFailure(comm, "%s", line);
}

// The answer data as hex; behind the two echo bytes each byte is masked when it may hold a PSC.
std::string AnswerText(const std::uint8_t* data, int length, bool secret) {
  // Two bytes or fewer can only be the echo, so they are shown even for a secret call. A secret
  // answer of 5 bytes shows the first two and then six asterisks.
  if (!secret || length <= 2) return HexText(data, length);
  return HexText(data, 2) + std::string(static_cast<std::size_t>(length - 2) * 2, '*');
}

int CheckHandle(const Communicator* comm, int macNo) {
  if (comm == nullptr || comm->kind == COMM_KIND_NONE) return -2;
  // Run narrows the number to one byte, so 256 would go out as 0 without this check.
  if (macNo < 1 || macNo > 255) return -3;
  return 0;
}

// One exchange. accept(data, length) looks at the answer data behind a status 0 and both
// echoes, and copies out what it returns; it is called only with data inside the frame.
template <typename Accept>
int Run(Communicator& comm, const Operation& op, int macNo, const std::uint8_t* request, int requestLength,
        Accept accept) {
  std::uint8_t frame[kLargeFrame];
  const AnswerView answer = RunCommand(comm, Low(macNo), op.card.command, request, requestLength, frame,
                                       op.sub.capacity, comm.responseTimeout);
  if (!answer.whole()) {
    LogCut(&comm, "{%s error,ret=%d}{timeout=%d}", op.name, answer.reply, comm.responseTimeout);
    return answer.Outcome(-4);
  }

  const std::uint8_t status = answer.status;
  const std::uint8_t* data = answer.data;
  const int length = answer.length;
  if (status == MARK_OK && length >= 2 && data[0] == op.card.command && data[1] == op.sub.sub && accept(data, length))
    return 0;

  LogCut(&comm, "{%s error,Mark:%d,data:%s}", op.name, status, AnswerText(data, length, op.sub.secret).c_str());
  if (op.sub.mapsStatus4 && status == kStatusReadRefused) return -18;
  if (op.sub.mapsStatus2 && status == kStatusPscRefused) return -19;
  return -4;
}

// A read whose answer carries a count at data byte countAt and the bytes behind it. When
// expected is not negative the count must equal it. The count must lie within the answer.
int CountedRead(Communicator* comm, const Operation& op, int macNo, const std::uint8_t* request, int requestLength,
                int countAt, int expected, unsigned char* buffer) {
  return Run(*comm, op, macNo, request, requestLength, [&](const std::uint8_t* data, int length) {
    // The count byte itself must be present before it is read.
    if (length < countAt + 1) return false;
    const int count = data[countAt];
    // The memory reads pass the length they asked for, so a reader that returns more cannot write
    // past the caller's buffer, and one that returns less is not taken for a full read.
    if (expected >= 0 && count != expected) return false;
    // With countAt 4 and a count of 16 the answer needs at least 21 data bytes. Bytes behind the
    // counted ones are ignored.
    if (length < countAt + 1 + count) return false;
    // A memory read of length 0 may come with a null buffer, so memcpy is skipped for a count of
    // 0.
    if (count > 0) std::memcpy(buffer, data + countAt + 1, static_cast<std::size_t>(count));
    return true;
  });
}

// A fixed-length answer: exactly 2 + size data bytes, the size bytes returned to buffer.
int FixedRead(Communicator* comm, const Operation& op, int macNo, const std::uint8_t* request, int requestLength,
              int size, unsigned char* buffer) {
  return Run(*comm, op, macNo, request, requestLength, [&](const std::uint8_t* data, int length) {
    // An exact match: unlike CountedRead, this refuses an answer with extra bytes too.
    if (length != 2 + size) return false;
    std::memcpy(buffer, data + 2, static_cast<std::size_t>(size));
    return true;
  });
}

// Status 0 and the two echoes alone decide success; further answer data is ignored.
int NoData(Communicator* comm, const Operation& op, int macNo, const std::uint8_t* request, int requestLength) {
  return Run(*comm, op, macNo, request, requestLength, [](const std::uint8_t*, int) { return true; });
}

int PutAddress(const MemoryCard& card, std::uint8_t* out, int address) {
  const int field = address & card.addressMask;
  for (int i = 0; i < card.addressBytes; ++i)
    out[i] = static_cast<std::uint8_t>(field >> (8 * (card.addressBytes - 1 - i)));
  return card.addressBytes;
}

// The shared bodies below are all that their exports run, so each keeps what is thrown in
// it from leaving the export.

// A memory read: [sub, address, length]; the answer echoes them and carries the count behind
// the address. ReadMem wants exactly length bytes and a buffer when length is not 0;
// ReadMemProtect takes as many as the card gives and always wants a buffer.
int ReadMemory(Communicator* comm, const Operation& op, int address, unsigned char length, unsigned char* buffer,
               int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int r = CheckHandle(comm, macNo)) return r;
    const bool exact = op.sub.sub == kRead.sub;
    if (buffer == nullptr && (length > 0 || !exact)) return -4;
    std::uint8_t request[1 + kMaxAddressBytes + 1] = {op.sub.sub};
    int n = 1;
    n += PutAddress(op.card, request + n, address);
    request[n++] = length;
    return CountedRead(comm, op, macNo, request, n, n, exact ? length : -1, buffer);
  });
}

int Write(Communicator* comm, const Operation& op, const unsigned char* psc, int address, unsigned char length,
          const unsigned char* data, int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int r = CheckHandle(comm, macNo)) return r;
    if (length > MEMCARD_MAX_WRITE) return -4;
    if (psc == nullptr || (length > 0 && data == nullptr)) return -4;
    std::uint8_t request[kMaxRequestData];
    int n = 0;
    request[n++] = op.sub.sub;
    std::memcpy(request + n, psc, static_cast<std::size_t>(op.card.pscSize));
    n += op.card.pscSize;
    n += PutAddress(op.card, request + n, address);
    request[n++] = length;
    if (length > 0) std::memcpy(request + n, data, length);
    n += length;
    return NoData(comm, op, macNo, request, n);
  });
}

int ChangePsc(Communicator* comm, const Operation& op, const unsigned char* oldPsc, const unsigned char* newPsc,
              int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int r = CheckHandle(comm, macNo)) return r;
    if (oldPsc == nullptr || newPsc == nullptr) return -4;
    const int pscSize = op.card.pscSize;
    std::uint8_t request[1 + 2 * kMaxPscSize];

    request[0] = op.sub.sub;
    std::memcpy(request + 1, oldPsc, static_cast<std::size_t>(pscSize));
    std::memcpy(request + 1 + pscSize, newPsc, static_cast<std::size_t>(pscSize));
    return NoData(comm, op, macNo, request, 1 + 2 * pscSize);
  });
}

}  // namespace

int ReadMem_SLE4428(Communicator* comm, int address, unsigned char length, unsigned char* buffer, int MacNo) {
  return ReadMemory(comm, {"ReadMem_SLE4428", kSle4428, kRead}, address, length, buffer, MacNo);
}

int ReadMemProtect_SLE4428(Communicator* comm, int address, unsigned char length, unsigned char* buffer,
                           int MacNo) {
  return ReadMemory(comm, {"ReadMemProtect_SLE4428", kSle4428, kReadProtect}, address, length, buffer, MacNo);
}

int WriteMem_SLE4428(Communicator* comm, unsigned char* psc, int address, unsigned char length,
                     unsigned char* data, int MacNo) {
  return Write(comm, {"WriteMem_SLE4428", kSle4428, kWrite}, psc, address, length, data, MacNo);
}

int WriteMemProtect_SLE4428(Communicator* comm, unsigned char* psc, int address, unsigned char length,
                            unsigned char* data, int MacNo) {
  return Write(comm, {"WriteMemProtect_SLE4428", kSle4428, kWriteProtect}, psc, address, length, data, MacNo);
}

int ChangePWD_SLE4428(Communicator* comm, unsigned char* oldPsc, unsigned char* newPsc, int MacNo) {
  return ChangePsc(comm, {"ChangePWD_SLE4428", kSle4428, kChangePsc}, oldPsc, newPsc, MacNo);
}

int ReadMem_SLE4442(Communicator* comm, int address, unsigned char length, unsigned char* buffer, int MacNo) {
  return ReadMemory(comm, {"ReadMem_SLE4442", kSle4442, kRead}, address, length, buffer, MacNo);
}

int ReadMemProtect_SLE4442(Communicator* comm, unsigned char* buffer, int MacNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    const Operation op{"ReadMemProtect_SLE4442", kSle4442, kReadProtectFixed};
    if (int r = CheckHandle(comm, MacNo)) return r;
    if (buffer == nullptr) return -4;
    const std::uint8_t request[1] = {op.sub.sub};
    return FixedRead(comm, op, MacNo, request, 1, SLE4442_PROTECT_SIZE, buffer);
  });
}

int ReadPSC_SLE4442(Communicator* comm, unsigned char* psc, unsigned char* buffer, int MacNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    const Operation op{"ReadPSC_SLE4442", kSle4442, kCheckPsc};
    if (int r = CheckHandle(comm, MacNo)) return r;
    if (psc == nullptr || buffer == nullptr) return -4;
    std::uint8_t request[1 + SLE4442_PSC_SIZE] = {op.sub.sub};
    std::memcpy(request + 1, psc, SLE4442_PSC_SIZE);
    return FixedRead(comm, op, MacNo, request, sizeof request, SLE4442_PSC_ANSWER_SIZE, buffer);
  });
}

int WriteMem_SLE4442(Communicator* comm, unsigned char* psc, int address, unsigned char length,
                     unsigned char* data, int MacNo) {
  return Write(comm, {"WriteMem_SLE4442", kSle4442, kWrite}, psc, address, length, data, MacNo);
}

int WriteMemProtect_SLE4442(Communicator* comm, unsigned char* psc, int address, unsigned char length,
                            unsigned char* data, int MacNo) {
  return Write(comm, {"WriteMemProtect_SLE4442", kSle4442, kWriteProtect}, psc, address, length, data, MacNo);
}

int ChangePWD_SLE4442(Communicator* comm, unsigned char* oldPsc, unsigned char* newPsc, int MacNo) {
  return ChangePsc(comm, {"ChangePWD_SLE4442", kSle4442, kChangePsc}, oldPsc, newPsc, MacNo);
}
