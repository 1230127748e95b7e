// The serial link: ports opened by COM number, their handles in ComHandleTable.
#include "krelvo/serial_link.h"

#include <algorithm>

#include "common/frame.h"
#include "common/hex.h"
#include "log_file.h"
#include "platform/time.h"
#include "serial_port.h"

namespace {

// A write that keeps reporting no progress would hold the caller forever.
constexpr int kMaxEmptyWrites = 100;
constexpr int kAckFrameLength = 9;

platform::SerialHandle HandleOf(int com) {
  return ComNumberInTable(com) ? ComHandleTable[com] : platform::kInvalidSerial;
}

std::string Dump(const std::uint8_t* bytes, int count) {
  return HexText(bytes, std::min(count, LOG_DUMP_LIMIT));
}

// Both frame readers; ack selects the acknowledgement reader's three differences.
int ReadFrame(int com, std::uint32_t t1, std::uint32_t t2, std::uint8_t* buffer, int capacity, bool ack) {
  const std::uint32_t limit = t1 + t2;
  const std::uint32_t start = platform::TickCount();
  platform::SerialHandle h = HandleOf(com);
  if (buffer == nullptr || capacity < FRAME_HEADER_SIZE) return LINK_ERR_TOO_LONG;
  auto late = [&] { return platform::TickCount() - start > limit; };

  // Header. The acknowledgement reader asks for a whole AckFrame at once.
  const int headerAsk = std::min(ack ? kAckFrameLength : FRAME_HEADER_SIZE, capacity);
  int held = 0;
  while (held < FRAME_HEADER_SIZE) {
    std::uint32_t got = 0;
    if (!platform::SerialRead(h, buffer + held, static_cast<std::uint32_t>(headerAsk - held), &got)) return LINK_ERR_IO;
    held += static_cast<int>(got);
    if (held >= FRAME_HEADER_SIZE) break;
    if (late()) {
      if (!ack && held > 0) LogFailure(nullptr, "COM:%d recInvalid=%s", com, HexText(buffer, held).c_str());
      return LINK_ERR_TIMEOUT;
    }
    platform::SleepMs(1);
  }

  const int length = FrameLengthFromHeader(buffer);
  if (length > SERIAL_MAX_REPLY || length > capacity) {
    // Take what still comes within one read time-out, so the log shows the reader's bytes.
    const int want = std::min(LOG_DUMP_LIMIT, capacity);
    if (held < want) {
      std::uint32_t got = 0;
      if (platform::SerialRead(h, buffer + held, static_cast<std::uint32_t>(want - held), &got))
        held += static_cast<int>(got);
    }
    // Only bytes from the reader: the rest of the buffer may still hold the caller's request.
    LogFailure(nullptr, "COM:%d recTooMuch:%s", com, Dump(buffer, held).c_str());
    return LINK_ERR_TOO_LONG;
  }

  while (held < length) {
    std::uint32_t got = 0;
    if (!platform::SerialRead(h, buffer + held, static_cast<std::uint32_t>(length - held), &got)) return LINK_ERR_IO;
    held += static_cast<int>(got);
    if (held >= length) break;
    if (late()) {
      if (!ack) LogFailure(nullptr, "COM:%d recInvalid=%s", com, HexText(buffer, held).c_str());
      return LINK_ERR_TIMEOUT;
    }
    platform::SleepMs(1);
  }

  bool valid = FrameCrcMatches(buffer, length);
  if (!ack) valid = valid && buffer[length - 1] == FRAME_REPLY_END && buffer[0] == FRAME_REPLY_START;
  if (!valid) {
    LogFailure(nullptr, "COM:%d recInvalid:%s", com, Dump(buffer, length).c_str());
    return LINK_ERR_DAMAGED;
  }
  if (buffer[2] == MARK_RESEND) {
    LogFailure(nullptr, "COM:%d recCE:%s", com, Dump(buffer, length).c_str());
    return LINK_ERR_RESEND;
  }
  return length;
}

}  // namespace

PLATFORM_EXPORT platform::SerialHandle PLATFORM_CDECL GetCOMHandle(int com) { return HandleOf(com); }

int SerialBaudFor(int baud) {
  switch (baud) {
    case 1200: case 2400: case 4800: case 9600: case 19200: case 28800: case 57600: case 115200:
    case 921600:
      return baud;
    default:
      return 19200;
  }
}

int InitCom(int com, int baud) {
  if (!ComNumberInTable(com)) return LINK_ERR_NO_PORT;
  const int rate = SerialBaudFor(baud);
  platform::SerialHandle h = platform::SerialOpen(com);
  ComHandleTable[com] = h;
  if (h == platform::kInvalidSerial) return LINK_ERR_NO_PORT;
  if (!platform::SerialSetQueueSizes(h, COM_QUEUE_SIZE, COM_QUEUE_SIZE))
    LogFailure(nullptr, "COM%d,SetupComm error-------------", com);
  platform::SerialSetLine(h, rate);
  platform::SerialSetTimeouts(h, SERIAL_PORT_TIMEOUTS);
  platform::SerialPurge(h, platform::kPurgeAbortWrite);
  platform::SerialPurge(h, platform::kPurgeAbortRead);
  platform::SerialPurge(h, platform::kPurgeClearOutput);
  platform::SerialPurge(h, platform::kPurgeClearInput);
  return 0;
}

int ComSendBytes(int com, const std::uint8_t* bytes, int count) {
  platform::SerialHandle h = HandleOf(com);
  if (count < 0 || (count > 0 && bytes == nullptr)) return LINK_ERR_SEND;
  platform::SerialPurge(h, platform::kPurgeClearOutput | platform::kPurgeClearInput);
  int sent = 0;
  int empty = 0;
  do {
    std::uint32_t written = 0;
    if (!platform::SerialWrite(h, bytes + sent, static_cast<std::uint32_t>(count - sent), &written))
      return LINK_ERR_SEND;
    if (written == 0 && count > 0 && ++empty >= kMaxEmptyWrites) return LINK_ERR_SEND;
    sent += static_cast<int>(written);
  } while (sent < count);
  return 0;
}

int ComReadFrame(int com, std::uint32_t t1, std::uint32_t t2, std::uint8_t* buffer, int capacity) {
  return ReadFrame(com, t1, t2, buffer, capacity, false);
}

int ComReadAckFrame(int com, std::uint32_t t1, std::uint32_t t2, std::uint8_t* buffer, int capacity) {
  return ReadFrame(com, t1, t2, buffer, capacity, true);
}
