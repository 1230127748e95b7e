/*
 * Checks waiting receives over a pseudo-terminal serial line, a UDP datagram and loopback TCP
 * streams, by the outcome, the byte count and the time each call took. Serial tests run on a port
 * opened fresh by their fixture, while stream tests connect both ends inside one process. Where a
 * wait must be ended by arriving data, a second thread sleeps briefly and then writes. Elapsed
 * times are checked against bounds with slack: the lower ones catch a wait that gives up early,
 * the upper ones a wait that overstays.
 */
#include "platform/receive.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/serial.h"
#include "sim/pty.h"

namespace {

namespace net = platform::net;
using platform::Endpoint;
using platform::Outcome;

class SerialReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(line.ok());
    h = platform::SerialOpen(7);
    ASSERT_NE(platform::kInvalidSerial, h);
    ASSERT_TRUE(platform::SerialSetTimeouts(h, kOwn));
  }
  void TearDown() override { platform::SerialClose(h); }

  // The non-zero 5 and 50 make a wait that zeroes or replaces the port's time-outs show up when
  // they are read back.
  static constexpr platform::SerialTimeouts kOwn{platform::kReadReturnsAtOnce, 0, 0, 5, 50};
  // Declaration order matters: dir and line are built from folder's path, and destruction in
  // reverse order removes the folder last.
  sim::TempFolder folder{"receive"};
  sim::ComPortDir dir{folder.path()};
  sim::PseudoTerminal line{folder.path(), 7};
  platform::SerialHandle h = platform::kInvalidSerial;
};

TEST_F(SerialReceiveTest, QueuedBytesComeInOneBlockAndTheWaitEndsWithTheFirstBytes) {
  const std::vector<std::uint8_t> sent{1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(line.Write(sent));
  // A receive may end with the first bytes it finds, so all eight must be queued before it starts;
  // otherwise it could return fewer.
  platform::SleepMs(100);
  std::uint8_t buffer[32] = {};
  platform::Arrival a = platform::ReceiveWithin(Endpoint::kSerial, h, buffer, sizeof buffer, 1000);
  ASSERT_EQ(Outcome::kBytes, a.outcome);
  EXPECT_EQ(sent, std::vector<std::uint8_t>(buffer, buffer + a.count));

  // Nothing there: the wait lasts until bytes come, and not longer.
  std::thread later([&] {
    platform::SleepMs(200);
    // Written about 200 ms into a 3000 ms wait. At least 150 ms spent shows the call really
    // waited, and under 1500 shows it did not sit out the rest.
    line.Write({9});
  });
  const std::uint32_t start = platform::TickCount();
  a = platform::ReceiveWithin(Endpoint::kSerial, h, buffer, sizeof buffer, 3000);
  // Unsigned subtraction stays right even if the tick counter wraps between the two readings.
  const std::uint32_t spent = platform::TickCount() - start;
  // Joined before the next ASSERT, because a fatal failure returns from the test and destroying a
  // joinable thread ends the program.
  later.join();
  ASSERT_EQ(Outcome::kBytes, a.outcome);
  EXPECT_EQ(1, a.count);
  EXPECT_EQ(9, buffer[0]);
  EXPECT_GE(spent, 150u);
  EXPECT_LT(spent, 1500u);

  // A wait leaves the port's own read time-outs as they were.
  platform::SerialTimeouts now{};
  ASSERT_TRUE(platform::SerialGetTimeouts(h, &now));
  EXPECT_EQ(kOwn.readInterval, now.readInterval);
  EXPECT_EQ(kOwn.readTotalConstant, now.readTotalConstant);
  EXPECT_EQ(kOwn.writeTotalMultiplier, now.writeTotalMultiplier);
  EXPECT_EQ(kOwn.writeTotalConstant, now.writeTotalConstant);
}

TEST_F(SerialReceiveTest, SilenceWaitsTheWholeWait) {
  std::uint8_t buffer[8];
  // A wait of 0 must come back at once with a time-out; a wait of 300 passes when 295 to 499 ms
  // were spent.
  for (std::uint32_t wait : {0u, 300u}) {
    const std::uint32_t start = platform::TickCount();
    const platform::Arrival a = platform::ReceiveWithin(Endpoint::kSerial, h, buffer, sizeof buffer, wait);
    const std::uint32_t spent = platform::TickCount() - start;
    EXPECT_EQ(Outcome::kTimedOut, a.outcome) << wait;
    // Allows 5 ms of clock granularity. It is added to spent rather than taken from wait, which
    // would underflow at 0.
    EXPECT_GE(spent + 5, wait);
    EXPECT_LT(spent, wait + 200);
  }
  // A bad handle must be told apart from silence: it fails, it does not time out.
  EXPECT_EQ(Outcome::kFailed,
            platform::ReceiveWithin(Endpoint::kSerial, platform::kInvalidSerial, buffer, sizeof buffer, 10).outcome);
}

TEST(SocketReceive, DatagramWithItsSenderAndAStreamThatCloses) {
  const std::uint32_t loopback = net::MakeIPv4(127, 0, 0, 1);
  net::Socket receiver = net::UdpSocket();
  net::Socket sender = net::UdpSocket();
  std::uint16_t port = 0;
  // Port 0 lets the system pick a free port, which LocalName then reads back for the sender.
  ASSERT_TRUE(net::Bind(receiver, loopback, 0));
  ASSERT_TRUE(net::LocalName(receiver, nullptr, &port));
  const std::uint8_t datagram[] = {0xC2, 0x01, 0x02};
  ASSERT_EQ(3, net::SendTo(sender, datagram, 3, loopback, port));
  std::uint8_t buffer[64];
  platform::Arrival a = platform::ReceiveWithin(Endpoint::kDatagram, receiver, buffer, sizeof buffer, 1000);
  ASSERT_EQ(Outcome::kBytes, a.outcome);
  EXPECT_EQ(3, a.count);
  EXPECT_EQ(loopback, a.from);
  // Too long for the room: dropped, not cut to fit.
  ASSERT_EQ(3, net::SendTo(sender, datagram, 3, loopback, port));
  a = platform::ReceiveWithin(Endpoint::kDatagram, receiver, buffer, 2, 1000);
  EXPECT_EQ(Outcome::kFailed, a.outcome);
  EXPECT_EQ(net::kMessageTooLong, a.error);
  net::Close(sender);
  net::Close(receiver);

  net::Socket listener = net::TcpSocket();
  ASSERT_TRUE(net::Bind(listener, loopback, 0));
  ASSERT_TRUE(net::Listen(listener, 1));
  ASSERT_TRUE(net::LocalName(listener, nullptr, &port));
  net::Socket client = net::TcpSocket();
  ASSERT_TRUE(net::ConnectWithin(client, loopback, port, 2000));
  net::Socket server = net::Accept(listener, nullptr, nullptr);
  ASSERT_NE(net::kInvalidSocket, server);
  const std::uint32_t start = platform::TickCount();
  // Nothing has been sent yet, so an open but silent stream must time out and not count as closed.
  EXPECT_EQ(Outcome::kTimedOut, platform::ReceiveWithin(Endpoint::kStream, client, buffer, sizeof buffer, 200).outcome);
  EXPECT_GE(platform::TickCount() - start + 5, 200u);
  ASSERT_EQ(2, net::Send(server, datagram, 2));
  a = platform::ReceiveWithin(Endpoint::kStream, client, buffer, sizeof buffer, 1000);
  EXPECT_EQ(Outcome::kBytes, a.outcome);
  EXPECT_EQ(2, a.count);
  net::ShutdownBoth(server);
  EXPECT_EQ(Outcome::kClosed, platform::ReceiveWithin(Endpoint::kStream, client, buffer, sizeof buffer, 1000).outcome);
  net::Close(server);
  net::Close(client);
  net::Close(listener);
}

// A connected pair of TCP sockets on the loopback.
struct StreamPair {
  // Each step needs the one before it, so the chain stops at the first failure and ok stays false.
  // Connecting before accepting works on one thread because the system completes the handshake
  // into the listen queue.
  StreamPair() {
    const std::uint32_t loopback = net::MakeIPv4(127, 0, 0, 1);
    std::uint16_t port = 0;
    ok = net::Bind(listener, loopback, 0) && net::Listen(listener, 1) && net::LocalName(listener, nullptr, &port) &&
         net::ConnectWithin(client, loopback, port, 2000);
    // Accept could block for good without a connected client, so it is called only after the
    // connect succeeded.
    server = ok ? net::Accept(listener, nullptr, nullptr) : net::kInvalidSocket;
    ok = ok && server != net::kInvalidSocket;
  }
  ~StreamPair() {
    if (server != net::kInvalidSocket) net::Close(server);
    net::Close(client);
    net::Close(listener);
  }
  net::Socket listener = net::TcpSocket();
  net::Socket client = net::TcpSocket();
  net::Socket server = net::kInvalidSocket;
  bool ok = false;
};

TEST(SocketReceive, ALookLeavesTheBytesForTheNextReceive) {
  StreamPair pair;
  ASSERT_TRUE(pair.ok);
  std::uint8_t buffer[16] = {};
  const std::uint32_t start = platform::TickCount();
  EXPECT_EQ(Outcome::kTimedOut, platform::PeekWithin(pair.client, buffer, sizeof buffer, 150).outcome);
  EXPECT_GE(platform::TickCount() - start + 5, 150u);  // the look waits as a receive does

  const std::uint8_t sent[] = {1, 2, 3, 4, 5};
  std::thread later([&] {
    platform::SleepMs(50);
    net::Send(pair.server, sent, sizeof sent);
  });
  platform::Arrival a = platform::PeekWithin(pair.client, buffer, sizeof buffer, 2000);
  later.join();
  ASSERT_EQ(Outcome::kBytes, a.outcome);
  // The first look may have ended with only part of the five bytes; this gives the rest time to
  // arrive before they are counted.
  platform::SleepMs(20);
  // Still finding all five shows that the earlier look consumed none of them.
  a = platform::PeekWithin(pair.client, buffer, sizeof buffer, 0);
  ASSERT_EQ(Outcome::kBytes, a.outcome);
  EXPECT_EQ(5, a.count);
  // Room for 3 of the 5 bytes takes 1, 2, 3 and leaves 4, 5 for the next receive; a stream keeps
  // what does not fit, unlike the datagram above.
  a = platform::ReceiveWithin(Endpoint::kStream, pair.client, buffer, 3, 0);
  ASSERT_EQ(3, a.count);
  EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3}), std::vector<std::uint8_t>(buffer, buffer + 3));
  a = platform::ReceiveWithin(Endpoint::kStream, pair.client, buffer, sizeof buffer, 0);
  EXPECT_EQ((std::vector<std::uint8_t>{4, 5}), std::vector<std::uint8_t>(buffer, buffer + a.count));
  net::ShutdownBoth(pair.server);
  EXPECT_EQ(Outcome::kClosed, platform::PeekWithin(pair.client, buffer, sizeof buffer, 1000).outcome);
}

// A receive that waits in the socket's own time-out ends with the first bytes, or by that
// time-out; a socket that does not block still waits out the wait.
TEST(SocketReceive, OwnWaitEndsWithTheFirstBytesOrTheSocketsTimeout) {
  StreamPair pair;
  ASSERT_TRUE(pair.ok);
  // Equal to the wait passed below, so the socket's own time-out covers the whole wait.
  ASSERT_TRUE(net::SetReceiveTimeout(pair.client, 200));
  std::uint8_t buffer[16] = {};
  std::uint32_t start = platform::TickCount();
  EXPECT_EQ(Outcome::kTimedOut, platform::ReceiveWithin(Endpoint::kStream, pair.client, buffer, sizeof buffer, 200,
                                                        platform::OnFailure::kReport, platform::Expect::kOwnWait)
                                    .outcome);
  std::uint32_t spent = platform::TickCount() - start;
  EXPECT_GE(spent + 5, 200u);
  EXPECT_LT(spent, 1000u);

  const std::uint8_t sent[] = {9, 8};
  std::thread later([&] {
    platform::SleepMs(50);
    net::Send(pair.server, sent, sizeof sent);
  });
  start = platform::TickCount();
  platform::Arrival a = platform::ReceiveWithin(Endpoint::kStream, pair.client, buffer, sizeof buffer, 200,
                                                platform::OnFailure::kReport, platform::Expect::kOwnWait);
  spent = platform::TickCount() - start;
  later.join();
  ASSERT_EQ(Outcome::kBytes, a.outcome);
  EXPECT_EQ(2, a.count);
  // Sent after about 50 ms, the bytes must end the receive clearly before the 200 ms time-out
  // would.
  EXPECT_LT(spent, 190u);

  // A non-blocking socket returns at once when empty, so its own time-out cannot provide the wait;
  // the call must still spend the 150 ms before it reports a time-out.
  ASSERT_TRUE(net::SetNonBlocking(pair.client, true));
  start = platform::TickCount();
  EXPECT_EQ(Outcome::kTimedOut, platform::ReceiveWithin(Endpoint::kStream, pair.client, buffer, sizeof buffer, 150,
                                                        platform::OnFailure::kReport, platform::Expect::kOwnWait)
                                    .outcome);
  EXPECT_GE(platform::TickCount() - start + 5, 150u);
}

}  // namespace
