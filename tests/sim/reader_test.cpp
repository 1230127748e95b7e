// The simulated reader against plain platform calls: it must decode what a host sends and
// answer exactly what the test queued, on each link.
#include "sim/reader.h"

#include <gtest/gtest.h>

#include "common/frame.h"
#include "platform/net.h"
#include "platform/serial.h"
#include "platform/time.h"
#include "sim/pty.h"

namespace {

namespace net = platform::net;

// A frame with no payload is eight bytes long, which is why eight are compared here, while the
// acknowledgement is nine.
TEST(SimReader, FramesAndCrcAgreeWithTheLibraryCode) {
  EXPECT_EQ(sim::Bytes(AckFrame, AckFrame + 9), sim::AckBytes());
  EXPECT_EQ(sim::Bytes(RereadRequest, RereadRequest + 8), sim::RequestFrame(0xFF, 0xE8, {}));
  auto bad = sim::WithBadCrc(sim::AckBytes());
  EXPECT_FALSE(FrameCrcMatches(bad.data(), 9));
}

TEST(SimReader, SerialRequestAckAndAnswer) {
  sim::TempFolder folder{"simser"};
  sim::ComPortDir dir{folder.path()};
  auto reader = sim::Reader::OnSerial(folder.path(), 4);
  ASSERT_TRUE(reader->ok());
  reader->Queue(sim::AckThenAnswer(0, {0x3B, 0x00}));
  auto h = platform::SerialOpen(4);
  ASSERT_NE(platform::kInvalidSerial, h);
  platform::SerialSetTimeouts(h, {0, 0, 1000, 5, 50});
  // A stray byte first: kept apart as garbage, the frame behind it still decoded.
  std::uint8_t request[16];
  // This one byte does two jobs: it is the stray byte sent ahead of the frame, and it is the
  // one-byte payload that PrepareBytes reads. The frame is built from request + 1 onwards so the
  // byte stays in place, and length + 1 bytes go out in one write. That is why 0x55 is expected
  // both in the request's data and in the garbage.
  request[0] = 0x55;
  int n = 1;
  int length = PrepareBytes(0x01, 0x03, request, &n, request + 1);
  std::uint32_t done = 0;
  ASSERT_TRUE(platform::SerialWrite(h, request, static_cast<std::uint32_t>(length + 1), &done));
  std::uint8_t answer[32];
  std::uint32_t got = 0;
  // Nineteen bytes are the 9-byte acknowledgement followed by a 10-byte answer, which is 8 bytes
  // of framing and 2 of data.
  platform::SerialRead(h, answer, 19, &got);
  ASSERT_EQ(19u, got);
  EXPECT_EQ(sim::AckBytes(), sim::Bytes(answer, answer + 9));
  EXPECT_EQ(sim::ReplyFrame(0, {0x3B, 0x00}), sim::Bytes(answer + 9, answer + 19));
  ASSERT_EQ(1u, reader->RequestCount());
  EXPECT_EQ(0x03, reader->Requests()[0].command);
  EXPECT_EQ(sim::Bytes({0x55}), reader->Requests()[0].data);
  EXPECT_EQ(sim::Bytes({0x55}), reader->Garbage());
  platform::SerialClose(h);
}

TEST(SimReader, UdpAnswersTheSenderAndCanLieAboutItsAddress) {
  auto reader = sim::Reader::OnUdp();
  ASSERT_TRUE(reader->ok());
  reader->Queue({sim::Send{sim::ReplyFrame(0, {1}), 0, 0, 0, true}, sim::Send{sim::ReplyFrame(0, {2}), 0, 4}});
  net::Socket s = net::UdpSocket();
  // Port 0 lets the system pick a free port, so the reader can only answer by using the sender's
  // address of the request.
  ASSERT_TRUE(net::Bind(s, 0, 0));
  net::SetReceiveTimeout(s, 1000);
  auto request = sim::RequestFrame(1, 0x21, {});
  net::SendTo(s, request.data(), static_cast<int>(request.size()), net::MakeIPv4(127, 0, 0, 1), reader->port());
  std::uint8_t buf[64];
  std::uint32_t from = 0;
  ASSERT_EQ(9, net::ReceiveFrom(s, buf, sizeof buf, &from, nullptr));
  EXPECT_EQ(net::MakeIPv4(127, 0, 0, 2), from);
  // The second answer comes in datagrams of four bytes.
  ASSERT_EQ(4, net::ReceiveFrom(s, buf, sizeof buf, &from, nullptr));
  EXPECT_EQ(net::MakeIPv4(127, 0, 0, 1), from);
  net::Close(s);
}

TEST(SimReader, TcpAnswersAndClosesMidFrame) {
  auto reader = sim::Reader::OnTcp();
  ASSERT_TRUE(reader->ok());
  auto answer = sim::ReplyFrame(0, {1, 2, 3});
  // Only the first 4 of the 11 frame bytes are queued, and the last flag has the reader close the
  // connection after them.
  reader->Queue({sim::Send{sim::Bytes(answer.begin(), answer.begin() + 4), 0, 0, 0, false, true}});
  net::Socket s = net::TcpSocket();
  ASSERT_TRUE(net::ConnectWithin(s, net::MakeIPv4(127, 0, 0, 1), reader->port(), 1000));
  auto request = sim::RequestFrame(1, 0x21, {});
  net::Send(s, request.data(), static_cast<int>(request.size()));
  ASSERT_TRUE(reader->WaitForRequests(1, 2000));
  net::SetReceiveTimeout(s, 2000);
  std::uint8_t buf[64];
  // TCP may hand over the four bytes in several pieces, so they are summed until a receive gives
  // zero or a negative result.
  int got = 0, n;
  while ((n = net::Receive(s, buf + got, static_cast<int>(sizeof buf) - got)) > 0) got += n;
  EXPECT_EQ(4, got);
  net::Close(s);
}

}  // namespace
