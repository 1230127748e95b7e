/*
 * Turns calls for SLE4428 and SLE4442 memory cards into request frames for the reader and the
 * answers into result codes and copied bytes. Each public call describes itself in a constant
 * Operation, and the request is built there or in Write or ChangePsc. All paths meet in Run, which
 * does the exchange, checks status and echoes, and logs failures. The handle and reader number are
 * checked first, because Run dereferences the handle without a test of its own.
 */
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
#include "log_file.h"

namespace {

// Each call builds its request in one frame buffer that also takes the answer; the reads and
// writes hand the exchange all of it, the short commands the smaller capacity.
constexpr int kLargeFrame = 256;
constexpr int kSmallFrame = 128;
// Log lines of these calls are cut here.
constexpr int kLogLineLimit = 1020;
// Request data: sub-command, PSC, address, length, data.
constexpr int kMaxRequestData = 1 + SLE4442_PSC_SIZE + 2 + 1 + MEMCARD_MAX_WRITE;
// Pairs the SLE4442's PSC size with the SLE4428's two address bytes, so one bound serves the
// requests of both cards. Raising MEMCARD_MAX_WRITE too far stops the build here instead of
// overrunning the frame in Run.
static_assert(kMaxRequestData + FRAME_OVERHEAD <= kLargeFrame);

constexpr std::uint8_t kRead = '1';
constexpr std::uint8_t kReadProtect = '2';
constexpr std::uint8_t kCheckPsc = '3';
constexpr std::uint8_t kWrite = '4';
constexpr std::uint8_t kWriteProtect = '5';
constexpr std::uint8_t kChangePsc = '6';

// Reader status values that have codes of their own.
constexpr std::uint8_t kStatusPscRefused = 2;
constexpr std::uint8_t kStatusReadRefused = 4;

// What Run must know about one call. The command and sub-command are sent and then expected back
// as the first two answer bytes. A status whose maps flag is off ends as the general -4.
struct Operation {
  const char* name;
  std::uint8_t command;
  std::uint8_t sub;
  int capacity;
  bool mapsStatus4;  // -18
  bool mapsStatus2;  // -19
  bool secret;       // the request carries a PSC: the answer may echo it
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
  const int frameLength = PrepareBytes(static_cast<std::uint8_t>(macNo), op.command, request, &requestLength, frame);
  int sendResult = 0;
  int reply = -1;
  ExchangeFrame(comm, frame, op.capacity, frameLength, sendResult, reply, comm.responseTimeout);
  if (reply < FRAME_OVERHEAD) {
    LogCut(&comm, "{%s error,ret=%d}{timeout=%d}", op.name, reply, comm.responseTimeout);
    // A negative result of the exchange goes to the caller unchanged. A count from 0 up to one
    // below FRAME_OVERHEAD cannot hold even an empty frame and becomes -4.
    return reply < 0 ? reply : -4;
  }

  const std::uint8_t status = frame[2];
  // High byte first: the bytes 1 and 4 give 1 * 256 + 4 = 260.
  int length = frame[3] * 256 + frame[4];
  // The frame readers have checked the header against the frame; stay inside it regardless.
  const bool whole = length + FRAME_OVERHEAD <= reply;
  // Only the log line below uses the shortened length, as an answer that is not whole can no
  // longer succeed.
  if (!whole) length = reply - FRAME_OVERHEAD;
  const std::uint8_t* data = frame + FRAME_HEADER_SIZE;
  // The order matters: the length test guards the two echo bytes, and accept comes last because it
  // writes to the caller's buffer. A refused answer therefore leaves that buffer untouched.
  if (whole && status == MARK_OK && length >= 2 && data[0] == op.command && data[1] == op.sub &&
      accept(data, length))
    return 0;

  LogCut(&comm, "{%s error,Mark:%d,data:%s}", op.name, status, AnswerText(data, length, op.secret).c_str());
  // A write that gets status 4 returns -4, because its mapsStatus4 is off; a memory read with the
  // same status returns -18.
  if (op.mapsStatus4 && status == kStatusReadRefused) return -18;
  if (op.mapsStatus2 && status == kStatusPscRefused) return -19;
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

// Address fields of the two cards.
int PutAddress4428(std::uint8_t* out, int address) {
  // High byte first, and only 12 bits are kept: 0x0123 goes out as 01 23, while 0x1234 goes out as
  // 02 34 without an error.
  out[0] = static_cast<std::uint8_t>((address >> 8) & 0x0F);
  out[1] = static_cast<std::uint8_t>(address & 0xFF);
  return 2;
}
int PutAddress4442(std::uint8_t* out, int address) {
  // Only the low byte is kept, so address 256 becomes 0.
  out[0] = static_cast<std::uint8_t>(address & 0xFF);
  return 1;
}

// Shared by the data and protection writes of both cards; op, pscSize and putAddress carry the
// differences. The request is sub-command, PSC, address, length, data. psc must point to at least
// pscSize bytes.
int Write(Communicator* comm, const Operation& op, int pscSize, int (*putAddress)(std::uint8_t*, int),
          const unsigned char* psc, int address, unsigned char length, const unsigned char* data, int macNo) {
  if (int r = CheckHandle(comm, macNo)) return r;
  // Must come before the copying below, since request has room for MEMCARD_MAX_WRITE data bytes
  // and no more.
  if (length > MEMCARD_MAX_WRITE) return -4;
  if (psc == nullptr || (length > 0 && data == nullptr)) return -4;
  std::uint8_t request[kMaxRequestData];
  int n = 0;
  request[n++] = op.sub;
  std::memcpy(request + n, psc, static_cast<std::size_t>(pscSize));
  n += pscSize;
  // The address writer returns its own width, two bytes for the SLE4428 and one for the SLE4442,
  // so the length byte follows directly for either card.
  n += putAddress(request + n, address);
  request[n++] = length;
  if (length > 0) std::memcpy(request + n, data, length);
  n += length;
  return NoData(comm, op, macNo, request, n);
}

// Sends the sub-command, the old PSC and then the new one. Both pointers must give at least
// pscSize bytes.
int ChangePsc(Communicator* comm, const Operation& op, int pscSize, const unsigned char* oldPsc,
              const unsigned char* newPsc, int macNo) {
  if (int r = CheckHandle(comm, macNo)) return r;
  if (oldPsc == nullptr || newPsc == nullptr) return -4;
  std::uint8_t request[1 + 2 * SLE4442_PSC_SIZE];
  request[0] = op.sub;
  std::memcpy(request + 1, oldPsc, static_cast<std::size_t>(pscSize));
  std::memcpy(request + 1 + pscSize, newPsc, static_cast<std::size_t>(pscSize));
  // Sends only the part that was filled: a pscSize of 2 gives 5 bytes, whatever the array could
  // hold.
  return NoData(comm, op, macNo, request, 1 + 2 * pscSize);
}

}  // namespace

// Succeeds only when the answer's count equals length, so buffer needs exactly that much room. The
// count is expected at data byte 4, one place later than for the SLE4442.
int ReadMem_SLE4428(Communicator* comm, int address, unsigned char length, unsigned char* buffer, int MacNo) {
  static constexpr Operation op{"ReadMem_SLE4428", CMD_SLE4428, kRead, kLargeFrame, true, false, false};
  if (int r = CheckHandle(comm, MacNo)) return r;
  if (buffer == nullptr && length > 0) return -4;
  std::uint8_t request[4] = {op.sub};
  PutAddress4428(request + 1, address);
  request[3] = length;
  return CountedRead(comm, op, MacNo, request, 4, 4, length, buffer);
}

// Passes -1 as the expected count, so the answer's own count, not length, sets how many bytes
// reach buffer. That is why buffer is required even for a length of 0.
int ReadMemProtect_SLE4428(Communicator* comm, int address, unsigned char length, unsigned char* buffer,
                           int MacNo) {
  static constexpr Operation op{"ReadMemProtect_SLE4428", CMD_SLE4428, kReadProtect, kLargeFrame, true, false, false};
  if (int r = CheckHandle(comm, MacNo)) return r;
  if (buffer == nullptr) return -4;
  std::uint8_t request[4] = {op.sub};
  PutAddress4428(request + 1, address);
  request[3] = length;
  return CountedRead(comm, op, MacNo, request, 4, 4, -1, buffer);
}

// A refused PSC comes back as -19, and the answer is masked in the log.
int WriteMem_SLE4428(Communicator* comm, unsigned char* psc, int address, unsigned char length,
                     unsigned char* data, int MacNo) {
  static constexpr Operation op{"WriteMem_SLE4428", CMD_SLE4428, kWrite, kLargeFrame, false, true, true};
  return Write(comm, op, SLE4428_PSC_SIZE, PutAddress4428, psc, address, length, data, MacNo);
}

// The same request layout as WriteMem_SLE4428; the sub-command alone tells the reader which write
// is meant.
int WriteMemProtect_SLE4428(Communicator* comm, unsigned char* psc, int address, unsigned char length,
                            unsigned char* data, int MacNo) {
  static constexpr Operation op{"WriteMemProtect_SLE4428", CMD_SLE4428, kWriteProtect, kLargeFrame, false, true, true};
  return Write(comm, op, SLE4428_PSC_SIZE, PutAddress4428, psc, address, length, data, MacNo);
}

// Its request is short and carries no card data, so the small frame capacity is enough.
int ChangePWD_SLE4428(Communicator* comm, unsigned char* oldPsc, unsigned char* newPsc, int MacNo) {
  static constexpr Operation op{"ChangePWD_SLE4428", CMD_SLE4428, kChangePsc, kSmallFrame, false, true, true};
  return ChangePsc(comm, op, SLE4428_PSC_SIZE, oldPsc, newPsc, MacNo);
}

// The address takes one byte here, which moves both the length in the request and the count in the
// answer to index 3.
int ReadMem_SLE4442(Communicator* comm, int address, unsigned char length, unsigned char* buffer, int MacNo) {
  static constexpr Operation op{"ReadMem_SLE4442", CMD_SLE4442, kRead, kLargeFrame, true, false, false};
  if (int r = CheckHandle(comm, MacNo)) return r;
  if (buffer == nullptr && length > 0) return -4;
  std::uint8_t request[3] = {op.sub};
  PutAddress4442(request + 1, address);
  request[2] = length;
  return CountedRead(comm, op, MacNo, request, 3, 3, length, buffer);
}

// The request is the sub-command alone, with no address or length; buffer must hold
// SLE4442_PROTECT_SIZE bytes.
int ReadMemProtect_SLE4442(Communicator* comm, unsigned char* buffer, int MacNo) {
  static constexpr Operation op{"ReadMemProtect_SLE4442", CMD_SLE4442, kReadProtect, kSmallFrame, true, false, false};
  if (int r = CheckHandle(comm, MacNo)) return r;
  if (buffer == nullptr) return -4;
  const std::uint8_t request[1] = {op.sub};
  return FixedRead(comm, op, MacNo, request, 1, SLE4442_PROTECT_SIZE, buffer);
}

// Sends the PSC and returns a fixed SLE4442_PSC_ANSWER_SIZE bytes. It is the one call here that
// can give both -18 and -19.
int ReadPSC_SLE4442(Communicator* comm, unsigned char* psc, unsigned char* buffer, int MacNo) {
  static constexpr Operation op{"ReadPSC_SLE4442", CMD_SLE4442, kCheckPsc, kSmallFrame, true, true, true};
  if (int r = CheckHandle(comm, MacNo)) return r;
  if (psc == nullptr || buffer == nullptr) return -4;
  std::uint8_t request[1 + SLE4442_PSC_SIZE] = {op.sub};
  std::memcpy(request + 1, psc, SLE4442_PSC_SIZE);
  return FixedRead(comm, op, MacNo, request, sizeof request, SLE4442_PSC_ANSWER_SIZE, buffer);
}

// address is cut to one byte by PutAddress4442, with no range error.
int WriteMem_SLE4442(Communicator* comm, unsigned char* psc, int address, unsigned char length,
                     unsigned char* data, int MacNo) {
  static constexpr Operation op{"WriteMem_SLE4442", CMD_SLE4442, kWrite, kLargeFrame, false, true, true};
  return Write(comm, op, SLE4442_PSC_SIZE, PutAddress4442, psc, address, length, data, MacNo);
}

// Differs from WriteMem_SLE4442 only in its sub-command and logged name.
int WriteMemProtect_SLE4442(Communicator* comm, unsigned char* psc, int address, unsigned char length,
                            unsigned char* data, int MacNo) {
  static constexpr Operation op{"WriteMemProtect_SLE4442", CMD_SLE4442, kWriteProtect, kLargeFrame, false, true, true};
  return Write(comm, op, SLE4442_PSC_SIZE, PutAddress4442, psc, address, length, data, MacNo);
}

// Both PSCs have SLE4442_PSC_SIZE bytes, which fills the request array of ChangePsc completely.
int ChangePWD_SLE4442(Communicator* comm, unsigned char* oldPsc, unsigned char* newPsc, int MacNo) {
  static constexpr Operation op{"ChangePWD_SLE4442", CMD_SLE4442, kChangePsc, kSmallFrame, false, true, true};
  return ChangePsc(comm, op, SLE4442_PSC_SIZE, oldPsc, newPsc, MacNo);
}
