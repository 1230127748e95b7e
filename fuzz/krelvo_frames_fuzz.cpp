// Fuzz target over Krelvo's frame readers: the serial reader and its acknowledgement form,
// the TCP reader, and the UDP readers through a connection's buffer and straight from the
// socket. The first byte picks the reader and how many frames it reads in a row on the same
// link, the second the buffer's room (one the library gives it) and the time limits; the
// rest is what the link delivers (link_bytes.h). The buffer is exactly the room the reader
// is told of, on the heap, so the sanitizers catch a write past it.
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/com_table.h"
#include "common/frame.h"
#include "fake_link.h"
#include "fuzz_check.h"
#include "link_bytes.h"
#include "network_link.h"
#include "reader_replies.h"
#include "serial_for_input.h"
#include "serial_port.h"
#include "udp_conn.h"

namespace {

namespace net = platform::net;

constexpr int kCom = 3;
constexpr char kReaderIp[] = "10.1.2.3";

// The rooms the library's exchanges give a reader: its commands' buffers, the batch and
// drain scratch buffers, and the frame of a single command.
constexpr int kRooms[] = {32, 64, 128, 150, SERIAL_MAX_REPLY, 300, 512};
constexpr std::uint32_t kLimits[] = {0, 1, 250, 1500};

enum Reader { kSerial, kSerialAck, kTcp, kUdpConn, kUdp, kReaders };

bool Known(int r, Reader reader) {
  switch (reader) {
    case kSerial: case kSerialAck:
      return r == LINK_ERR_TIMEOUT || r == LINK_ERR_DAMAGED || r == LINK_ERR_TOO_LONG || r == LINK_ERR_IO ||
             r == LINK_ERR_RESEND;
    case kTcp:
      return r == LINK_ERR_TIMEOUT || r == LINK_ERR_DAMAGED || r == LINK_ERR_CLOSED || r == LINK_ERR_TOO_LONG ||
             r == LINK_ERR_IO;
    default:
      return r == LINK_ERR_TIMEOUT || r == LINK_ERR_DAMAGED || r == LINK_ERR_TOO_LONG || r == LINK_ERR_RESEND;
  }
}

// A frame handed back is whole: as long as its header says, within the room and the link's
// limit, its CRC right; the acknowledgement reader and the direct UDP reader check no more.
void CheckFrame(int r, Reader reader, const std::uint8_t* frame, int room) {
  if (r <= 0) {
    FUZZ_CHECK(Known(r, reader));
    return;
  }
  FUZZ_CHECK(r >= FRAME_OVERHEAD && r <= room);
  FUZZ_CHECK(r <= (reader == kTcp ? TCP_MAX_REPLY : SERIAL_MAX_REPLY));
  FUZZ_CHECK(FrameLengthFromHeader(frame) == r);
  FUZZ_CHECK(FrameCrcMatches(frame, r));
  FUZZ_CHECK(frame[2] != MARK_RESEND);
  if (reader != kSerialAck && reader != kUdp) FUZZ_CHECK(frame[0] == FRAME_REPLY_START && frame[r - 1] == FRAME_REPLY_END);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  serial_for_input::Ready(InitCom, kCom);
  reader_replies::Input in(data, size);
  const std::uint8_t pick = in.Byte();
  const std::uint8_t params = in.Byte();
  const auto reader = static_cast<Reader>(pick % kReaders);
  const int reads = 1 + (pick >> 4) % 3;
  const int room = kRooms[params % std::size(kRooms)];
  const std::uint32_t t1 = kLimits[(params >> 4) & 3];
  const std::uint32_t t2 = kLimits[(params >> 6) & 3];

  std::uint32_t reader_address = 0;
  FUZZ_CHECK(net::ParseIPv4(kReaderIp, &reader_address));
  link_bytes::FuzzSource source(in, reader_address, net::MakeIPv4(10, 1, 2, 4));
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[room]);
  auto conn = std::make_unique<UdpConn>();
  conn->socket = fake_link::kSocket;
  std::memcpy(conn->ip, kReaderIp, sizeof kReaderIp);
  conn->port = 5000;
  source.Allow(buffer.get(), static_cast<std::size_t>(room));
  source.Allow(conn->rx.data, sizeof conn->rx.data);
  link_bytes::SourceInPlace inPlace(source);

  for (int i = 0; i < reads; ++i) {
    // The buffer held the request before the reply comes into it.
    std::memset(buffer.get(), FRAME_REQUEST_START, static_cast<std::size_t>(room));
    int r = 0;
    switch (reader) {
      case kSerial: r = ComReadFrame(kCom, t1, t2, buffer.get(), room); break;
      case kSerialAck: r = ComReadAckFrame(kCom, t1, t2, buffer.get(), room); break;
      case kTcp: r = TcpReadFrame(fake_link::kSocket, t1, t2, buffer.get(), room); break;
      case kUdpConn: r = UdpConnReadFrame(*conn, t1, t2, buffer.get(), room); break;
      default: r = UdpReadFrame(fake_link::kSocket, kReaderIp, t1, t2, buffer.get(), room); break;
    }
    CheckFrame(r, reader, buffer.get(), room);
    // What the connection still holds of a datagram lies inside its buffer.
    FUZZ_CHECK(conn->rx.count >= 0 && conn->rx.offset >= 0);
    FUZZ_CHECK(conn->rx.offset + conn->rx.count <= UDP_RX_CAPACITY);
  }
  return 0;
}
