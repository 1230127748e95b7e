/*
 * Exercises the socket layer over loopback inside one thread, with both ends of each exchange held
 * by the same test. Failures are checked in two steps: the call returns -1 or false, then
 * LastError names the cause, so it has to be read before another socket call. Ports are picked by
 * the system and read back, so no fixed number can collide.
 */
#include "platform/net.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "platform/time.h"

namespace {

using namespace platform::net;

const std::uint32_t kLoopback = MakeIPv4(127, 0, 0, 1);

// Binding to port 0 lets the system choose, and LocalName reports the choice. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
Socket BoundUdp(std::uint16_t* port) {
  Socket s = UdpSocket();
  EXPECT_NE(kInvalidSocket, s);
  EXPECT_TRUE(Bind(s, kLoopback, 0));
  EXPECT_TRUE(LocalName(s, nullptr, port));
  return s;
}

TEST(Net, AddressText) {
  std::uint32_t a = 0;
  EXPECT_TRUE(ParseIPv4("127.0.0.1", &a));
  EXPECT_EQ(kLoopback, a);
  // The broadcast address is well formed but is refused just like text that is no address.
  EXPECT_FALSE(ParseIPv4("255.255.255.255", &a));
  EXPECT_FALSE(ParseIPv4("not an address", &a));
  EXPECT_FALSE(ParseIPv4(nullptr, &a));
  char text[16];
  FormatIPv4(MakeIPv4(192, 168, 1, 20), text);
  EXPECT_STREQ("192.168.1.20", text);
}

TEST(Net, DescriptorZeroIsNeverASocket) {
  // POSIX hands out the lowest free descriptor, so with 0 closed a plain socket call would return
  // 0. The duplicate lets standard input be put back afterwards.
  int saved = ::dup(0);
  ::close(0);
  Socket s = UdpSocket();
  EXPECT_GT(s, 0);
  Close(s);
  ::dup2(saved, 0);
  ::close(saved);
}

TEST(Net, DatagramsCarryTheirSender) {
  std::uint16_t pa = 0, pb = 0;
  Socket a = BoundUdp(&pa), b = BoundUdp(&pb);
  const char msg[] = "hello";
  ASSERT_EQ(5, SendTo(a, msg, 5, kLoopback, pb));
  ASSERT_TRUE(SetReceiveTimeout(b, 1000));
  char buf[16];
  std::uint32_t from = 0;
  std::uint16_t fromPort = 0;
  ASSERT_EQ(5, ReceiveFrom(b, buf, sizeof buf, &from, &fromPort));
  EXPECT_EQ(kLoopback, from);
  EXPECT_EQ(pa, fromPort);
  // A datagram larger than the buffer is a failed receive, not a cut one.
  ASSERT_EQ(5, SendTo(a, msg, 5, kLoopback, pb));
  EXPECT_EQ(-1, ReceiveFrom(b, buf, 3, &from, &fromPort));
  EXPECT_EQ(kMessageTooLong, LastError());
  Close(a);
  Close(b);
}

TEST(Net, ReceiveTimeoutIsTimedOutAndPendingDataIsDropped) {
  std::uint16_t pa = 0, pb = 0;
  Socket a = BoundUdp(&pa), b = BoundUdp(&pb);
  ASSERT_TRUE(SetReceiveTimeout(b, 20));
  char buf[16];
  EXPECT_EQ(-1, ReceiveFrom(b, buf, sizeof buf, nullptr, nullptr));
  EXPECT_EQ(kTimedOut, LastError());
  SendTo(a, "x", 1, kLoopback, pb);
  SendTo(a, "yz", 2, kLoopback, pb);
  // Gives both datagrams time to be queued before the discard.
  platform::SleepMs(20);
  // The result is the number of bytes dropped, 1 + 2, not the number of datagrams.
  EXPECT_EQ(3u, DiscardPending(b));
  EXPECT_EQ(-1, ReceiveFrom(b, buf, sizeof buf, nullptr, nullptr));
  ASSERT_TRUE(SetNonBlocking(b, true));
  // The same empty queue now reports kWouldBlock instead of kTimedOut.
  EXPECT_EQ(-1, ReceiveFrom(b, buf, sizeof buf, nullptr, nullptr));
  EXPECT_EQ(kWouldBlock, LastError());
  Close(a);
  Close(b);
}

TEST(Net, TcpConnectAndLostConnection) {
  Socket listener = TcpSocket();
  ASSERT_TRUE(Bind(listener, kLoopback, 0));
  ASSERT_TRUE(Listen(listener, 4));
  std::uint16_t port = 0;
  LocalName(listener, nullptr, &port);

  Socket c = TcpSocket();
  // The connection completes in the listener's backlog, so this returns before Accept is called
  // and one thread is enough.
  ASSERT_TRUE(ConnectWithin(c, kLoopback, port, 1000));
  Socket server = Accept(listener, nullptr, nullptr);
  ASSERT_NE(kInvalidSocket, server);
  std::uint32_t peer = 0;
  EXPECT_TRUE(PeerName(c, &peer, nullptr));
  EXPECT_EQ(kLoopback, peer);
  ASSERT_EQ(3, Send(c, "abc", 3));
  char buf[8];
  ASSERT_EQ(1, WaitReadable(server, 1000));
  // Peek leaves the bytes queued, so the Receive after it gets the same three.
  EXPECT_EQ(3, Peek(server, buf, sizeof buf));
  EXPECT_EQ(3, Receive(server, buf, sizeof buf));

  // Linger 0 resets the connection at close; the next send or receive sees it lost.
  SetLinger(server, true, 0);
  Close(server);
  platform::SleepMs(50);
  // Bounds the receive, so the test cannot hang if the reset never comes.
  ASSERT_TRUE(SetReceiveTimeout(c, 100));
  int r = Receive(c, buf, sizeof buf);
  EXPECT_EQ(-1, r);
  EXPECT_TRUE(IsConnectionLost(LastError())) << LastError();
  Close(c);

  // Nothing listens any more: refused, and reported at once.
  Close(listener);
  Socket d = TcpSocket();
  EXPECT_FALSE(ConnectWithin(d, kLoopback, port, 1000));
  EXPECT_EQ(kConnectionRefused, LastError());
  Close(d);
}

TEST(Net, SendToAClosedPeerRaisesNoSignal) {
  Socket listener = TcpSocket();
  ASSERT_TRUE(Bind(listener, kLoopback, 0));
  ASSERT_TRUE(Listen(listener, 1));
  std::uint16_t port = 0;
  LocalName(listener, nullptr, &port);
  Socket c = TcpSocket();
  ASSERT_TRUE(Connect(c, kLoopback, port));
  Socket server = Accept(listener, nullptr, nullptr);
  SetLinger(server, true, 0);
  Close(server);
  platform::SleepMs(50);
  char block[4096] = {};
  int r = 0;
  // Stops at the first failed send; the limit of 10 keeps a peer that never looks lost from
  // looping forever. An unsuppressed SIGPIPE would end the whole test program here.
  for (int i = 0; i < 10 && r >= 0; ++i) r = Send(c, block, sizeof block);
  EXPECT_EQ(-1, r);
  EXPECT_TRUE(IsConnectionLost(LastError()));
  Close(c);
  Close(listener);
}

TEST(Net, LocalAddressesIncludeLoopback) {
  std::uint32_t list[32];
  std::size_t n = ListLocalAddresses(list, 32);
  ASSERT_GT(n, 0u);
  EXPECT_NE(std::find(list, list + n, kLoopback), list + n);
}

}  // namespace
