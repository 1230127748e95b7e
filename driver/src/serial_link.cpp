// The serial link: ports by number in ComHandleTable, a send that waits for the line to
// drain, and readers that poll one byte per read call.
#include "velmara/serial_link.h"

#include <cstring>

#include "common/com_table.h"
#include "common/frame.h"
#include "links.h"
#include "platform/time.h"

namespace velmara {
namespace {

constexpr std::uint32_t kQueueSize = 1024;
// Reads return at once with what the input queue holds.
constexpr platform::SerialTimeouts kPortTimeouts{platform::kReadReturnsAtOnce, 0, 0, 5, 50};
// A write call that keeps writing nothing would hold the send for ever.
constexpr int kMaxEmptyWrites = 20;

constexpr int kHeaderAfterStart = FRAME_HEADER_SIZE - 1;

platform::SerialHandle HandleOf(int port) {
  return ComNumberInTable(port) ? ComHandleTable[port] : platform::kInvalidSerial;
}

bool OpenPort(int port, int baud) {
  // The port is opened exclusively: a handle still open would make the new open fail.
  CloseCom(port);
  platform::SerialHandle h = platform::SerialOpen(port);
  ComHandleTable[port] = h;
  if (h == platform::kInvalidSerial) return false;
  // Failures of the settings leave the port as it was; the open still counts.
  platform::SerialSetQueueSizes(h, kQueueSize, kQueueSize);
  platform::SerialSetLine(h, baud);
  platform::SerialSetTimeouts(h, kPortTimeouts);
  platform::SerialSetDtr(h, true);
  platform::SerialPurge(h, platform::kPurgeAbortWrite);
  platform::SerialPurge(h, platform::kPurgeAbortRead);
  platform::SerialPurge(h, platform::kPurgeClearOutput);
  platform::SerialPurge(h, platform::kPurgeClearInput);
  return true;
}

enum ReadResult : int { kTimedOut = -1, kReadFailed = -2, kTooLong = -3 };

// One read call for one byte: 1, 0 when nothing was there, kReadFailed.
int ReadOne(platform::SerialHandle h, std::uint8_t* into) {
  std::uint32_t got = 0;
  if (!platform::SerialRead(h, into, 1, &got)) return kReadFailed;
  return got == 1 ? 1 : 0;
}

// Reads count bytes one per call; the limit is checked after every call.
int ReadPhase(platform::SerialHandle h, std::uint8_t* into, int count, std::uint32_t limit) {
  const std::uint32_t start = platform::TickCount();
  int have = 0;
  while (have < count) {
    int r = ReadOne(h, into + have);
    if (r < 0) return r;
    have += r;
    if (platform::TickCount() - start > limit) return kTimedOut;
  }
  return 0;
}

// One frame into buffer: the start byte 0xC2 within t1 (bytes before it are skipped), the
// header and then the rest each within t2. Its length, or a ReadResult; a frame longer
// than room is refused once its header is known, before anything of it lands beyond room.
int ReadFrame(platform::SerialHandle h, std::uint8_t* buffer, int room, std::uint32_t t1,
              std::uint32_t t2) {
  const std::uint32_t start = platform::TickCount();
  do {
    buffer[0] = 0;
    if (ReadOne(h, buffer) < 0) return kReadFailed;
    if (platform::TickCount() - start > t1) return kTimedOut;
  } while (buffer[0] != FRAME_REPLY_START);
  int r = ReadPhase(h, buffer + 1, kHeaderAfterStart, t2);
  if (r < 0) return r;
  const int length = FrameLengthFromHeader(buffer);
  if (length > room) return kTooLong;
  r = ReadPhase(h, buffer + FRAME_HEADER_SIZE, length - FRAME_HEADER_SIZE, t2);
  if (r < 0) return r;
  return length;
}

bool FrameIsWhole(const std::uint8_t* frame, int length) {
  return frame[length - 1] == FRAME_REPLY_END && FrameCrcMatches(frame, length);
}

}  // namespace

int ComSendBytes(int port, const std::uint8_t* bytes, std::uint16_t count) {
  const platform::SerialHandle h = HandleOf(port);
  std::uint32_t done = 0;
  int empty = 0;
  do {
    std::uint32_t written = 0;
    if (!platform::SerialWrite(h, bytes + done, count - done, &written)) return -3;
    if (written == 0 && count > 0 && ++empty >= kMaxEmptyWrites) return -3;
    done += written;
  } while (done < count);
  platform::SerialWaitTransmitEmpty(h);
  return 0;
}

int ComRecvReply(ReaderContext* context) {
  const platform::SerialHandle h = HandleOf(context->link);
  const std::uint32_t t1 = LimitMs(context->t1);
  const std::uint32_t t2 = LimitMs(context->t2);
  std::uint8_t* reply = context->reply;
  int length = ReadFrame(h, reply, VLM_REPLY_SIZE, t1, t2);
  if (length == kReadFailed) return -2;
  if (length == kTimedOut) return ERR_NO_REPLY;
  if (length == kTooLong) return ERR_BAD_REPLY;
  if (reply[VLM_REPLY_STATUS] != MARK_ACK) return FrameIsWhole(reply, length) ? length : ERR_BAD_REPLY;

  // The acknowledgement is known by its status alone; the answer lies behind it.
  SetState(context, VLM_STATE_ACKNOWLEDGED);
  std::uint8_t* answer = reply + VLM_REPLY_ANSWER;
  length = ReadFrame(h, answer, VLM_ANSWER_ROOM, t2, t2);
  if (length == kReadFailed) return -2;
  if (length == kTimedOut) return ERR_ANSWER_TIMEOUT;
  if (length == kTooLong || !FrameIsWhole(answer, length)) return ERR_BAD_ANSWER;
  SetState(context, VLM_STATE_ANSWERED);
  return length;
}

int ComSendAndRecv(int port, const std::uint8_t* request, std::uint16_t length, std::uint8_t* buffer,
                   std::int32_t t1, std::int32_t t2) {
  if (ComSendBytes(port, request, length) != 0) return ERR_SEND_FAILED;
  const int got = ReadFrame(HandleOf(port), buffer, VLM_REPLY_SIZE, LimitMs(t1), LimitMs(t2));
  if (got == kReadFailed) return -2;
  if (got == kTimedOut) return ERR_ANSWER_TIMEOUT;
  if (got == kTooLong || !FrameIsWhole(buffer, got) || CalcCrc16(got - 1, buffer) != 0)
    return ERR_BAD_ANSWER;
  return got;
}

}  // namespace velmara

extern "C" int PLATFORM_CDECL InitCom(int port, int baud) {
  if (!ComNumberInTable(port)) return -7;
  return velmara::OpenPort(port, baud) ? 0 : -7;
}

extern "C" platform::SerialHandle* PLATFORM_CDECL KV_GetCOMCommunicator(unsigned char* ports,
                                                                        int* count, int baud) {
  int numbers[COM_TABLE_SIZE];
  const std::size_t listed = platform::SerialListPorts(numbers, COM_TABLE_SIZE);
  int n = 0;
  for (std::size_t i = 0; i < listed && n < COM_TABLE_SIZE; ++i) {
    if (!ComNumberInTable(numbers[i])) continue;
    velmara::OpenPort(numbers[i], baud);
    if (ports != nullptr) ports[n] = static_cast<unsigned char>(numbers[i]);
    ++n;
  }
  if (count != nullptr) *count = n;
  return ComHandleTable.data();
}
