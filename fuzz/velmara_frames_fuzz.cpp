// Fuzz target over Velmara's frame readers: the serial, TCP and UDP readers of a reply and
// the answer behind its acknowledgement, the re-reads' receives on each link, and the whole
// exchange with its resends and re-reads. The first byte picks the reader and how many
// times it reads in a row on the same link, the second the time limits and the exchange's
// transport; the rest is what the link delivers (link_bytes.h). The context is on the heap
// with guard values behind its reply, the other buffers have exactly the room the library
// gives them, so a write past any of them is caught.
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/frame.h"
#include "fake_link.h"
#include "fuzz_check.h"
#include "link_bytes.h"
#include "links.h"
#include "reader_replies.h"
#include "serial_for_input.h"
#include "velmara/executor.h"
#include "velmara/reader_context.h"
#include "velmara/serial_link.h"

namespace {

namespace net = platform::net;

constexpr int kPort = 3;
using fake_link::kSocket;
constexpr std::uint8_t kReaderIp[4] = {10, 1, 2, 3};
// The re-reads' scratch buffer.
constexpr int kScratchSize = 512;
constexpr std::int16_t kGuard = 0x5A5A;
constexpr std::int32_t kLimits[] = {-1, 0, 300, 3000};
constexpr std::uint8_t kTransports[] = {VLM_TRANSPORT_SERIAL, VLM_TRANSPORT_SERIAL_ALT, VLM_TRANSPORT_TCP,
                                        VLM_TRANSPORT_UDP};

enum Reader { kSerial, kTcp, kUdp, kTcpReread, kUdpReread, kSerialReread, kExchange, kReaders };

bool WholeFrame(const std::uint8_t* frame, int length, int room) {
  return length >= FRAME_OVERHEAD && length <= room && FrameLengthFromHeader(frame) == length &&
         frame[length - 1] == FRAME_REPLY_END && FrameCrcMatches(frame, length);
}

// A reply handed back by the serial or TCP reader: the answer behind the acknowledgement
// (its length returned) when the first frame was one, else the first frame whole. The
// serial reader knows the acknowledgement by its status, the TCP reader by all its bytes.
void CheckReply(int r, const std::uint8_t* reply, bool serial) {
  const bool acknowledged =
      serial ? reply[VLM_REPLY_STATUS] == MARK_ACK : std::memcmp(reply, AckFrame, sizeof AckFrame) == 0;
  if (acknowledged) {
    FUZZ_CHECK(WholeFrame(reply + VLM_REPLY_ANSWER, r, VLM_ANSWER_ROOM));
  } else {
    FUZZ_CHECK(WholeFrame(reply, r, VLM_REPLY_SIZE));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  serial_for_input::Ready(InitCom, kPort);
  fake_link::Reset();
  reader_replies::Input in(data, size);
  const std::uint8_t pick = in.Byte();
  const std::uint8_t params = in.Byte();
  const auto reader = static_cast<Reader>(pick % kReaders);
  const int reads = 1 + (pick >> 5) % 3;
  const std::int32_t t1 = kLimits[params & 3];
  const std::int32_t t2 = kLimits[(params >> 2) & 3];
  const std::uint8_t transport = kTransports[(params >> 4) & 3];
  const std::uint32_t readerAddress = net::MakeIPv4(kReaderIp[0], kReaderIp[1], kReaderIp[2], kReaderIp[3]);

  link_bytes::FuzzSource source(in, readerAddress, net::MakeIPv4(10, 1, 2, 4));
  auto context = std::make_unique<ReaderContext>();
  std::unique_ptr<std::uint8_t[]> tcpReply(new std::uint8_t[VLM_REPLY_SIZE]);
  std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[kScratchSize]);
  source.Allow(context->reply, sizeof context->reply);
  source.Allow(tcpReply.get(), VLM_REPLY_SIZE);
  source.Allow(scratch.get(), kScratchSize);
  // The exchange's re-reads take their frames into a buffer on its stack.
  if (reader == kExchange) source.AllowAny();
  link_bytes::SourceInPlace inPlace(source);

  ReaderContext& c = *context;
  c.transport = reader == kExchange ? transport
                : reader == kSerial ? VLM_TRANSPORT_SERIAL
                : reader == kTcp ? VLM_TRANSPORT_TCP
                                 : VLM_TRANSPORT_UDP;
  c.link = c.transport == VLM_TRANSPORT_SERIAL || c.transport == VLM_TRANSPORT_SERIAL_ALT
               ? kPort
               : static_cast<std::int32_t>(kSocket);
  std::memcpy(c.readerIp, kReaderIp, sizeof kReaderIp);
  c.readerPort = 5000;
  c.command = 0x12;
  c.t1 = t1;
  c.t2 = t2;
  const std::uint32_t limit = velmara::LimitMs(t1) + velmara::LimitMs(t2);

  for (int i = 0; i < reads; ++i) {
    std::memset(c.reply, 0xEE, sizeof c.reply);
    std::memset(scratch.get(), 0xEE, kScratchSize);
    c.resultLength = kGuard;
    c.state = VLM_STATE_READING;
    int r = 0;
    switch (reader) {
      case kSerial:
        r = velmara::ComRecvReply(&c);
        if (r > 0) CheckReply(r, c.reply, true);
        else FUZZ_CHECK(r == -2 || r == ERR_NO_REPLY || r == ERR_BAD_REPLY || r == ERR_ANSWER_TIMEOUT ||
                        r == ERR_BAD_ANSWER);
        break;
      case kTcp:
        r = velmara::TcpRecvReply(kSocket, t1, t2, tcpReply.get());
        if (r > 0) CheckReply(r, tcpReply.get(), false);
        else FUZZ_CHECK(r == -4 || r == -6 || r == -9 || r == -10 || r == -15 || r == -16);
        break;
      case kUdp:
        r = velmara::UdpRecvReply(&c);
        if (r > 0 && std::memcmp(c.reply, AckFrame, sizeof AckFrame) == 0) {
          // The answer came whole behind the acknowledgement, and within the reply.
          FUZZ_CHECK(r <= VLM_REPLY_SIZE);
          FUZZ_CHECK(FrameLengthFromHeader(c.reply + VLM_REPLY_ANSWER) + VLM_REPLY_ANSWER <= r);
        } else if (r > 0) {
          FUZZ_CHECK(r <= VLM_REPLY_SIZE && FrameLengthFromHeader(c.reply) == r);
        } else {
          FUZZ_CHECK(r == ERR_NO_REPLY || r == ERR_BAD_REPLY || r == ERR_ANSWER_TIMEOUT || r == ERR_BAD_ANSWER);
        }
        break;
      case kTcpReread:
        r = velmara::ReceiveFromStream(kSocket, scratch.get(), kScratchSize, limit);
        FUZZ_CHECK(r >= -1 && r <= kScratchSize);
        break;
      case kUdpReread:
        r = velmara::ReceiveFromReader(kSocket, readerAddress, scratch.get(), kScratchSize, limit > 0 ? limit : 1);
        FUZZ_CHECK(r >= -1 && r <= kScratchSize);
        break;
      case kSerialReread: {
        r = velmara::ComSendAndRecv(kPort, RereadRequest, sizeof RereadRequest, scratch.get(), t1, t2);
        if (r > 0) FUZZ_CHECK(WholeFrame(scratch.get(), r, VLM_REPLY_SIZE));
        else FUZZ_CHECK(r == -2 || r == ERR_SEND_FAILED || r == ERR_ANSWER_TIMEOUT || r == ERR_BAD_ANSWER);
        // The frame is read into the first VLM_REPLY_SIZE bytes of the scratch buffer only.
        for (int at = VLM_REPLY_SIZE; at < kScratchSize; ++at) FUZZ_CHECK(scratch[at] == 0xEE);
        break;
      }
      default: {
        r = VLM_PubCommandsThread(&c);
        if (r == 0) {
          FUZZ_CHECK(c.state == VLM_STATE_DONE);
          // The answer's length is the one its own header announces, where the status byte
          // sends the callers, and the answer lies within its room: a length from bytes not
          // read in this exchange would be the reply's fill.
          const bool acknowledged = c.reply[VLM_REPLY_STATUS] == MARK_ACK;
          const int at = acknowledged ? VLM_REPLY_ANSWER : 0;
          const int room = acknowledged ? VLM_ANSWER_ROOM : VLM_REPLY_SIZE;
          FUZZ_CHECK(c.resultLength >= 0 && c.resultLength + FRAME_OVERHEAD <= room);
          FUZZ_CHECK(FrameLengthFromHeader(c.reply + at) == c.resultLength + FRAME_OVERHEAD);
        }
        fake_link::Reset();
        continue;
      }
    }
    // Nothing was written behind the reply.
    FUZZ_CHECK(c.resultLength == kGuard);
    FUZZ_CHECK(c.state >= VLM_STATE_STARTED && c.state <= VLM_STATE_DONE);
  }
  return 0;
}
