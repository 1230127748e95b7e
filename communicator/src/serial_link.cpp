// The serial link: ports opened by COM number, their handles in ComHandleTable.
#include "krelvo/serial_link.h"

#include <algorithm>

#include "common/frame.h"
#include "common/hex.h"
#include "common/read_ahead.h"
#include "common/serial_open.h"
#include "common/serial_send.h"
#include "log_file.h"
#include "platform/receive.h"
#include "platform/time.h"
#include "serial_port.h"

namespace {

// A write that keeps reporting no progress would hold the caller forever.
constexpr int kMaxEmptyWrites = 100;
constexpr int kAckFrameLength = static_cast<int>(sizeof AckFrame);
constexpr SerialPortSetup kPortSetup{COM_QUEUE_SIZE, SERIAL_PORT_TIMEOUTS, false};

// A number outside the table gives the invalid handle, so callers need no range check before using
// the table.
platform::SerialHandle HandleOf(int com) {
  return ComNumberInTable(com) ? ComHandleTable[com] : platform::kInvalidSerial;
}

std::string Dump(const std::uint8_t* bytes, int count) {
  return HexText(bytes, std::min(count, LOG_DUMP_LIMIT));
}

// Takes what the port delivers, asking each time for the bytes missing to ask, until need
// bytes are held or the limit has passed. false when a read fails. expect: of the first read.
bool Fill(int com, std::uint8_t* buffer, int* held, int need, int ask, const platform::Deadline& limit,
          platform::Expect expect = platform::Expect::kAny) {
  while (*held < need) {
    const platform::Arrival a =
        ComReceive(com, buffer + *held, ask - *held, limit.Left(), platform::OnFailure::kReport, expect);
    expect = platform::Expect::kAny;
    if (a.outcome == platform::Outcome::kFailed) return false;
    *held += a.count;
    if (*held < need && limit.Passed()) break;
  }
  return true;
}

// Both frame readers; ack selects the acknowledgement reader's three differences.
int ReadFrame(int com, std::uint32_t t1, std::uint32_t t2, std::uint8_t* buffer, int capacity, bool ack,
              platform::Expect expect) {
  const platform::Deadline limit(t1 + t2);
  if (buffer == nullptr || capacity < FRAME_HEADER_SIZE) return LINK_ERR_TOO_LONG;

  // Header. The acknowledgement reader asks for a whole AckFrame at once.
  const int headerAsk = std::min(ack ? kAckFrameLength : FRAME_HEADER_SIZE, capacity);
  int held = 0;
  if (!Fill(com, buffer, &held, FRAME_HEADER_SIZE, headerAsk, limit, expect)) return LINK_ERR_IO;
  if (held < FRAME_HEADER_SIZE) {
    if (!ack && held > 0) LogFailure(nullptr, "COM:%d recInvalid=%s", com, HexText(buffer, held).c_str());
    return LINK_ERR_TIMEOUT;
  }

  const int length = FrameLengthFromHeader(buffer);
  if (length > SERIAL_MAX_REPLY || length > capacity) {
    // Take what still comes within one read time-out, so the log shows the reader's bytes.
    const int want = std::min(LOG_DUMP_LIMIT, capacity);
    Fill(com, buffer, &held, want, want, platform::Deadline(SERIAL_READ_TIMEOUT_MS));
    // Only bytes from the reader: the rest of the buffer may still hold the caller's request.
    LogFailure(nullptr, "COM:%d recTooMuch:%s", com, Dump(buffer, held).c_str());
    return LINK_ERR_TOO_LONG;
  }

  if (!Fill(com, buffer, &held, length, length, limit)) return LINK_ERR_IO;
  if (held < length) {
    if (!ack) LogFailure(nullptr, "COM:%d recInvalid=%s", com, HexText(buffer, held).c_str());
    return LINK_ERR_TIMEOUT;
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

// An unlisted rate is replaced, not refused: 38400 opens the port at 19200.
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
  const SerialPortOpened port = OpenComPort(com, SerialBaudFor(baud), kPortSetup);
  if (!port.opened) return LINK_ERR_NO_PORT;
  // The line, time-outs and purges report nothing; a port that keeps its default queues
  // works all the same, and only the log says so.
  if (!port.queueSizesSet) LogFailure(nullptr, "COM%d,SetupComm error-------------", com);
  return 0;
}

int ComSendBytes(int com, const std::uint8_t* bytes, int count) {
  platform::SerialHandle h = HandleOf(com);
  if (count < 0 || (count > 0 && bytes == nullptr)) return LINK_ERR_SEND;
  // Unchecked: stale bytes that a failed purge leaves are the frame reader's to refuse, and
  // the send's result is the write's.
  ComPurge(com, platform::kPurgeClearOutput | platform::kPurgeClearInput);
  return SerialSendWithin(h, bytes, static_cast<std::uint32_t>(count), kMaxEmptyWrites, false) ? 0 : LINK_ERR_SEND;
}

int ComReadFrame(int com, std::uint32_t t1, std::uint32_t t2, std::uint8_t* buffer, int capacity,
                 platform::Expect expect) {
  return ReadFrame(com, t1, t2, buffer, capacity, false, expect);
}

int ComReadAckFrame(int com, std::uint32_t t1, std::uint32_t t2, std::uint8_t* buffer, int capacity) {
  return ReadFrame(com, t1, t2, buffer, capacity, true, platform::Expect::kLater);
}
