// The serial link: ports by number in ComHandleTable, a send that waits for the line to
// drain, and readers that wait on the port and take what it delivers.
#include "velmara/serial_link.h"

#include <algorithm>
#include <cstring>

#include "common/com_table.h"
#include "common/frame.h"
#include "common/guarded.h"
#include "common/read_ahead.h"
#include "common/serial_open.h"
#include "common/serial_send.h"
#include "links.h"
#include "platform/receive.h"
#include "result_codes.h"

namespace velmara {
namespace {

constexpr std::uint32_t kQueueSize = 1024;
// Reads return at once with what the input queue holds; a write may take 50 ms and 5 ms
// more for each byte.
constexpr std::uint32_t kWriteMsPerByte = 5;
constexpr std::uint32_t kWriteMsBase = 50;
constexpr platform::SerialTimeouts kPortTimeouts{.readInterval = platform::kReadReturnsAtOnce,
                                                 .readTotalMultiplier = 0,
                                                 .readTotalConstant = 0,
                                                 .writeTotalMultiplier = kWriteMsPerByte,
                                                 .writeTotalConstant = kWriteMsBase};
constexpr SerialPortSetup kPortSetup{kQueueSize, kPortTimeouts, true};
// A write call that keeps writing nothing would hold the send for ever.
constexpr int kMaxEmptyWrites = 20;

platform::SerialHandle HandleOf(int port) {
  return ComNumberInTable(port) ? ComHandleTable[port] : platform::kInvalidSerial;
}

bool OpenPort(int port, int baud) {
  // The port is opened exclusively: a handle still open would make the new open fail.
  CloseCom(port);
  // Failures of the settings leave the port as it was; the open still counts.
  return OpenComPort(port, baud, kPortSetup).opened;
}

// What the frame reader gives besides a length; the callers turn it into their codes.
enum ReadResult : int { kTimedOut = -1, kReadFailed = -2, kTooLong = -3 };

// One read within waitMs: the bytes taken (0 when none came), or kReadFailed.
int PortTake(int port, std::uint8_t* into, int count, std::uint32_t waitMs,
             platform::Expect expect = platform::Expect::kAny) {
  const platform::Arrival a = ComReceive(port, into, count, waitMs, platform::OnFailure::kReport, expect);
  return a.outcome == platform::Outcome::kFailed ? static_cast<int>(kReadFailed) : a.count;
}

// Takes what the port delivers into into[have..count), asking for the bytes still missing;
// the limit is checked after every read, whether or not it brought bytes.
int ReadPhase(int port, std::uint8_t* into, int have, int count, std::uint32_t limitMs) {
  const platform::Deadline limit(limitMs);
  while (have < count) {
    const int got = PortTake(port, into + have, count - have, limit.Left());
    if (got < 0) return got;
    have += got;
    if (limit.Passed()) return kTimedOut;
  }
  return 0;
}

// One frame into buffer: the start byte 0xC2 within t1 (bytes before it are skipped), the
// header and then the rest each within t2. Its length, or a ReadResult; a frame longer
// than room is refused once its header is known, before anything of it lands beyond room.
// expect: of the first read (platform::Expect::kLater for the reply to a request just sent).
int ReadFrame(int port, std::uint8_t* buffer, int room, std::uint32_t t1, std::uint32_t t2,
              platform::Expect expect) {
  const auto take = [port](std::uint8_t* into, int count, std::uint32_t waitMs, platform::Expect e) {
    return PortTake(port, into, count, waitMs, e);
  };
  const int have = SeekFrameStart(take, buffer, platform::Deadline(t1), kTimedOut, expect);  // its start byte first
  if (have < 0) return have;
  int r = ReadPhase(port, buffer, have, FRAME_HEADER_SIZE, t2);
  if (r < 0) return r;
  const int length = FrameLengthFromHeader(buffer);
  if (length > room) return kTooLong;
  r = ReadPhase(port, buffer, FRAME_HEADER_SIZE, length, t2);
  if (r < 0) return r;
  return length;
}

}  // namespace

int ComSendBytes(int port, const std::uint8_t* bytes, std::uint16_t count) {
  return SerialSendWithin(HandleOf(port), bytes, count, kMaxEmptyWrites, true) ? 0 : kLinkSendFailed;
}

int ComRecvReply(ReaderContext* context, ReplySpan* span) {
  const int port = context->link;
  const std::uint32_t t1 = LimitMs(context->t1);
  const std::uint32_t t2 = LimitMs(context->t2);
  std::uint8_t* reply = context->reply;
  int length = ReadFrame(port, reply, VLM_REPLY_SIZE, t1, t2, platform::Expect::kLater);
  if (length == kReadFailed) return kLinkReadFailed;
  if (length == kTimedOut) return ERR_NO_REPLY;
  if (length == kTooLong) return ERR_BAD_REPLY;
  if (reply[VLM_REPLY_STATUS] != MARK_ACK)
    return FrameIsWhole(reply, length) ? ReadInto(span, 0, length, length) : ERR_BAD_REPLY;

  // The acknowledgement is known by its status alone; the answer lies behind it.
  SetState(context, VLM_STATE_ACKNOWLEDGED);
  std::uint8_t* answer = reply + VLM_REPLY_ANSWER;
  length = ReadFrame(port, answer, VLM_ANSWER_ROOM, t2, t2, platform::Expect::kAny);
  if (length == kReadFailed) return kLinkReadFailed;
  if (length == kTimedOut) return ERR_ANSWER_TIMEOUT;
  if (length == kTooLong || !FrameIsWhole(answer, length)) return ERR_BAD_ANSWER;
  SetState(context, VLM_STATE_ANSWERED);
  return ReadInto(span, VLM_REPLY_ANSWER, length, length);
}

int ComSendAndRecv(int port, const std::uint8_t* request, std::uint16_t length, std::uint8_t* buffer,
                   std::int32_t t1, std::int32_t t2) {
  if (ComSendBytes(port, request, length) != 0) return ERR_SEND_FAILED;
  const int got = ReadFrame(port, buffer, VLM_REPLY_SIZE, LimitMs(t1), LimitMs(t2), platform::Expect::kLater);
  if (got == kReadFailed) return kLinkReadFailed;
  if (got == kTimedOut) return ERR_ANSWER_TIMEOUT;
  if (got == kTooLong || !FrameIsWhole(buffer, got)) return ERR_BAD_ANSWER;
  return got;
}

}  // namespace velmara

using namespace velmara;

// Naming a device and listing the ports take memory: a failure there is a port that does
// not open, or the end of the list.
extern "C" int PLATFORM_CDECL InitCom(int port, int baud) {
  if (!ComNumberInTable(port)) return kComOpenFailed;
  return Guarded(kComOpenFailed, [port, baud] { return OpenPort(port, baud) ? 0 : kComOpenFailed; });
}

extern "C" platform::SerialHandle* PLATFORM_CDECL KV_GetCOMCommunicator(unsigned char* ports,
                                                                        int* count, int baud) {
  int n = 0;  // the ports listed so far, also when the listing stops early
  Guarded(false, [&] {
    int numbers[COM_TABLE_SIZE];
    const std::size_t listed = platform::SerialListPorts(numbers, COM_TABLE_SIZE);
    for (std::size_t i = 0; i < listed && n < COM_TABLE_SIZE; ++i) {
      if (!ComNumberInTable(numbers[i])) continue;
      OpenPort(numbers[i], baud);
      if (ports != nullptr) ports[n] = static_cast<unsigned char>(numbers[i]);
      ++n;
    }
    return true;
  });
  if (count != nullptr) *count = n;
  return ComHandleTable.data();
}
