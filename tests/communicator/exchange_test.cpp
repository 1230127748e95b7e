// The frame exchange over each link against the simulated reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "clocks.h"
#include "common/commands.h"
#include "common/frame.h"
#include "common/hex.h"
#include "exchange.h"
#include "link_rig.h"
#include "log_capture.h"
#include "settings.h"

namespace {

using Clock = std::chrono::steady_clock;
using testlib::MsSince;

// A request frame in a 300-byte buffer, as the commands build it.
struct Request {
  // The exchange writes the answer over the request in this same buffer, and the tests read it
  // from there.
  std::uint8_t buffer[300] = {};
  int length = 0;
  // PrepareBytes takes the data length by pointer, hence the local n, and returns the length of
  // the finished frame. Data and framing together must fit in the 300 bytes.
  Request(std::uint8_t command, const sim::Bytes& data, std::uint8_t address = 1) {
    int n = static_cast<int>(data.size());
    length = PrepareBytes(address, command, data.data(), &n, buffer);
  }
  // Take this copy before the exchange runs: afterwards the buffer holds the answer, while length
  // is still that of the request.
  sim::Bytes Frame() const { return sim::Bytes(buffer, buffer + length); }
};

class ExchangeTest : public testing::TestWithParam<Link> {
 protected:
  // A failed ASSERT in SetUp keeps Google Test from running the test body, so the tests can use
  // rig.reader without checking the rig again.
  void SetUp() override { ASSERT_TRUE(rig.ok()); }
  LinkRig rig{GetParam()};
  LogCapture log;
};

INSTANTIATE_TEST_SUITE_P(Links, ExchangeTest, testing::Values(Link::Serial, Link::Udp, Link::Tcp), LinkParamName);

// A reply frame is 8 bytes plus its data, so three data bytes give 11. sent starts at 99 to show
// that the exchange sets it to 0, and the second, empty reaction is there for a repeated request,
// which the count of 1 rules out.
TEST_P(ExchangeTest, AcknowledgedAnswerIsSentOnceAndReturned) {
  auto answer = sim::ReplyFrame(0, {0x3B, 0x8F, 0x80}, 0x01);
  rig.reader->Queue(sim::AckThenAnswer(0, {0x3B, 0x8F, 0x80}));
  rig.reader->Queue({});
  Request request(CMD_ICC_RESET, {0x01, 0x00, 0x00});
  int sent = 99, reply = 0;
  ExchangeFrame(rig.comm, request.buffer, sizeof request.buffer, request.length, sent, reply, 7000);
  EXPECT_EQ(0, sent);
  ASSERT_EQ(11, reply);
  EXPECT_EQ(sim::ReplyFrame(0, {0x3B, 0x8F, 0x80}), sim::Bytes(request.buffer, request.buffer + 11));
  ASSERT_EQ(1u, rig.reader->RequestCount());
  EXPECT_EQ(sim::RequestFrame(1, CMD_ICC_RESET, {0x01, 0x00, 0x00}), rig.reader->Requests()[0].raw);
  EXPECT_TRUE(log.Lines().empty());
  (void)answer;
}

// Over TCP there is one attempt and -10. Over serial and UDP the same frame is sent three times,
// and the result stays negative although a whole answer came: 10 - 1000 = -990, from which the
// received length can still be read.
TEST_P(ExchangeTest, AnswerWithoutAcknowledgement) {
  rig.reader->SetResponder([](const sim::Request&) { return sim::AnswerOnly(0, {0x90, 0x00}); });
  Request request(CMD_GET_CHIP_ID, {});
  const sim::Bytes frame = request.Frame();
  int sent = 0, reply = 0;
  ExchangeFrame(rig.comm, request.buffer, sizeof request.buffer, request.length, sent, reply, 7000);
  if (GetParam() == Link::Tcp) {
    EXPECT_EQ(-10, reply);
    EXPECT_EQ(1u, rig.reader->RequestCount());
    EXPECT_TRUE(log.Lines().empty());
    return;
  }
  EXPECT_EQ(10 - 1000, reply);  // the last frame's length minus 1000
  // The call may return before the reader has recorded the last request, so the test waits for the
  // third before it counts.
  ASSERT_TRUE(rig.reader->WaitForRequests(3, 1000));
  EXPECT_EQ(3u, rig.reader->RequestCount());
  for (const auto& r : rig.reader->Requests()) EXPECT_EQ(frame, r.raw);
  const std::string p = rig.Prefix();
  // The first two tries are logged with the number of the try that follows, 2 and 3; the last one
  // ends in the No Ack line.
  EXPECT_EQ((std::vector<std::string>{p + "i=0,j=2,recLen=10", p + "i=0,j=3,recLen=10", p + "No Ack"}),
            log.Lines());
}

TEST_P(ExchangeTest, DirectAndFastAckExchanges) {
  // ExchangeFrameDirect takes an answer that has no acknowledgement before it, also over TCP,
  // where ExchangeFrame gives -10 for the same reaction.
  rig.reader->Queue(sim::AnswerOnly(0, {0x20, 0x26}));
  Request direct(CMD_GET_APP_VER, {}, 0xFF);
  int sent = 5, reply = 0;
  ExchangeFrameDirect(rig.comm, direct.buffer, sizeof direct.buffer, direct.length, sent, reply);
  EXPECT_EQ(0, sent);
  ASSERT_EQ(10, reply);
  EXPECT_EQ(sim::ReplyFrame(0, {0x20, 0x26}), sim::Bytes(direct.buffer, direct.buffer + 10));

  // Here the reader acknowledges first, and the caller still gets just the answer frame, 8 + 4 =
  // 12 bytes.
  rig.reader->Queue(sim::AckThenAnswer(0, {0x00, 0x01, 0x90, 0x00}));
  Request fast(CMD_BATCH_RESULT, {});
  ExchangeFrameFastAck(rig.comm, fast.buffer, sizeof fast.buffer, fast.length, sent, reply, 1000);
  ASSERT_EQ(12, reply);
  EXPECT_EQ(sim::ReplyFrame(0, {0x00, 0x01, 0x90, 0x00}), sim::Bytes(fast.buffer, fast.buffer + 12));
  EXPECT_EQ(2u, rig.reader->RequestCount());
  EXPECT_TRUE(log.Lines().empty());
}

// With nothing received the last length is -1, so serial and UDP give -1 - 1000 = -1001. At least
// 9 seconds for three tries means an average wait of 3 seconds or more per try, longer than the
// 2000 ms passed for the answer.
TEST_P(ExchangeTest, Slow_NoAnswer) {
  Request request(CMD_GET_CHIP_ID, {});
  int sent = 0, reply = 0;
  auto start = Clock::now();
  ExchangeFrame(rig.comm, request.buffer, sizeof request.buffer, request.length, sent, reply, 2000);
  long ms = MsSince(start);
  const std::string p = rig.Prefix();
  if (GetParam() == Link::Tcp) {
    EXPECT_EQ(-1, reply);  // one attempt, the answer's limit
    EXPECT_GE(ms, 1000);
    EXPECT_EQ(1u, rig.reader->RequestCount());
    EXPECT_TRUE(log.Lines().empty());
    return;
  }
  EXPECT_EQ(-1001, reply);
  EXPECT_GE(ms, 9000);
  EXPECT_LT(ms, 20000);
  EXPECT_EQ(3u, rig.reader->RequestCount());
  std::vector<std::string> expected = {p + "i=0,j=2,recLen=-1", p + "i=0,j=3,recLen=-1", p + "No Ack"};
  if (GetParam() == Link::Udp) {
    // The UDP reader logs each time-out itself, with nothing held.
    const std::string t = "ip:127.0.0.1,port:" + std::to_string(rig.udp.port) + ",recInvalid=";
    // Each time-out leaves two lines, first the one of the UDP reader and then the one of the
    // exchange, so the two sequences interleave.
    expected = {t, expected[0], t, expected[1], t, expected[2]};
  }
  EXPECT_EQ(expected, log.Lines());
}

// A late answer to a request that timed out must not be taken for the next one's.
// (The serial send clears the input queue itself.)
class NetworkExchangeTest : public ExchangeTest {};
INSTANTIATE_TEST_SUITE_P(Links, NetworkExchangeTest, testing::Values(Link::Udp, Link::Tcp), LinkParamName);

TEST_P(NetworkExchangeTest, Slow_LateAnswerIsNotTakenForTheNextRequest) {
  // The acknowledgement comes at once but the answer 1500 ms later, past the limit of 1000 ms.
  // After the further second of sleep it is waiting in the socket when the second request goes
  // out; unless old input is dropped, that call would return 0x01 instead of 0x02.
  rig.reader->Queue({sim::Send{sim::AckBytes()}, sim::Send{sim::ReplyFrame(0, {0x01}), 1500}});
  rig.reader->Queue(sim::AckThenAnswer(0, {0x02}));
  Request first(CMD_GET_CHIP_ID, {});
  int sent = 0, reply = 0;
  ExchangeFrame(rig.comm, first.buffer, sizeof first.buffer, first.length, sent, reply, 1000);
  EXPECT_EQ(-1, reply);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the late answer is in by now
  Request second(CMD_GET_CHIP_ID, {});
  ExchangeFrame(rig.comm, second.buffer, sizeof second.buffer, second.length, sent, reply, 2000);
  ASSERT_EQ(9, reply);
  EXPECT_EQ(sim::ReplyFrame(0, {0x02}), sim::Bytes(second.buffer, second.buffer + 9));
  EXPECT_EQ(2u, rig.reader->RequestCount());
}

// A receive waits at most the socket's own second; a reply that comes after it, within the
// exchange's limit, is taken at the first attempt all the same.
TEST_P(NetworkExchangeTest, Slow_ReplyAfterTheSocketsOwnTimeoutIsTaken) {
  rig.reader->Queue({sim::Send{sim::AckBytes(), 1200}, sim::Send{sim::ReplyFrame(0, {0x05})}});
  Request request(CMD_GET_CHIP_ID, {});
  int sent = 0, reply = 0;
  const auto start = Clock::now();
  ExchangeFrame(rig.comm, request.buffer, sizeof request.buffer, request.length, sent, reply, 4000);
  ASSERT_EQ(9, reply);
  EXPECT_EQ(sim::ReplyFrame(0, {0x05}), sim::Bytes(request.buffer, request.buffer + 9));
  EXPECT_GE(MsSince(start), 1150);
  EXPECT_EQ(1u, rig.reader->RequestCount());
  EXPECT_TRUE(log.Lines().empty());
}

// The serial reader takes what has arrived in one read; a frame that came behind an answer
// is input like any other, and the next send clears it.
TEST(ExchangeSerial, FrameArrivedBehindAnAnswerIsNotTakenForTheNextRequest) {
  LogCapture log;
  LinkRig rig(Link::Serial);
  ASSERT_TRUE(rig.ok());
  sim::Bytes together = sim::AckBytes();
  for (const sim::Bytes& frame : {sim::ReplyFrame(0, {0x01}), sim::ReplyFrame(0, {0x7F})})
    together.insert(together.end(), frame.begin(), frame.end());
  rig.reader->Queue({sim::Send{together}});
  rig.reader->Queue(sim::AckThenAnswer(0, {0x02}, 50));
  for (const std::uint8_t expected : {0x01, 0x02}) {
    Request request(CMD_GET_CHIP_ID, {});
    int sent = 0, reply = 0;
    ExchangeFrame(rig.comm, request.buffer, sizeof request.buffer, request.length, sent, reply, 2000);
    ASSERT_EQ(9, reply);
    EXPECT_EQ(sim::ReplyFrame(0, {expected}), sim::Bytes(request.buffer, request.buffer + 9));
  }
  EXPECT_EQ(2u, rig.reader->RequestCount());  // no attempt was spent on the stray frame
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ExchangeNoLink, SendsNothingAndLeavesTheSendResult) {
  OpenWinSocketEnv();
  TcpConn noSocket;
  // Without a usable link reply becomes -1 and sent keeps the caller's 77. A caller that looks at
  // sent alone would therefore see its own old value, not an error.
  const struct { const char* name; int kind; TcpConn* tcp; } cases[] = {
      {"not connected", COMM_KIND_NONE, nullptr}, {"kind 1", 1, nullptr}, {"kind 6", 6, nullptr},
      {"tcp without socket", COMM_KIND_TCP, &noSocket}, {"kind 4 without socket", COMM_KIND_TCP_ALT, &noSocket},
  };
  for (const auto& c : cases) {
    Communicator comm;
    comm.kind = c.kind;
    comm.tcpConn = c.tcp;
    Request request(CMD_ICC_RESET, {});
    int sent = 77, reply = 0;
    ExchangeFrame(comm, request.buffer, sizeof request.buffer, request.length, sent, reply, 7000);
    EXPECT_EQ(-1, reply) << c.name;
    EXPECT_EQ(77, sent) << c.name;
    // Reset, so that the -1 of the call before cannot pass for the result of this one.
    reply = 0;
    ExchangeFrameFastAck(comm, request.buffer, sizeof request.buffer, request.length, sent, reply, 1000);
    EXPECT_EQ(-1, reply) << c.name;
    EXPECT_EQ(77, sent) << c.name;
    if (c.kind != COMM_KIND_TCP && c.kind != COMM_KIND_TCP_ALT) {
      reply = 0;
      ExchangeFrameDirect(comm, request.buffer, sizeof request.buffer, request.length, sent, reply);
      EXPECT_EQ(-1, reply) << c.name;
      EXPECT_EQ(77, sent) << c.name;
    }
  }
}

// The TCP-only rules: a resend request is a damaged frame, a reader that closes mid-frame.
TEST(ExchangeTcp, ResendRequestAndClosedConnection) {
  LinkRig rig(Link::Tcp);
  ASSERT_TRUE(rig.ok());
  // Over TCP this mark gives -10; the UDP frame reader has a code of its own for it, -14.
  rig.reader->Queue({sim::Send{sim::ReplyFrame(MARK_RESEND, {0x01})}});
  Request request(CMD_GET_CHIP_ID, {});
  int sent = 0, reply = 0;
  ExchangeFrame(rig.comm, request.buffer, sizeof request.buffer, request.length, sent, reply, 2000);
  EXPECT_EQ(-10, reply);

  // Closed in the middle of the answer: an orderly close is -11, a reset a failed read.
  auto answer = sim::ReplyFrame(0, {1, 2, 3});
  // Four of the 11 bytes: enough to begin a frame, not to finish it. The queue gets a copy of
  // part, so both flags must be set before it is queued.
  sim::Send part{sim::Bytes(answer.begin(), answer.begin() + 4)};
  part.closeAfter = true;
  part.closeGraceful = true;
  rig.reader->Queue({sim::Send{sim::AckBytes()}, part});
  Request again(CMD_GET_CHIP_ID, {});
  ExchangeFrame(rig.comm, again.buffer, sizeof again.buffer, again.length, sent, reply, 2000);
  EXPECT_EQ(-11, reply);
}

TEST(ExchangeTcp, ConnectionResetMidFrame) {
  LinkRig rig(Link::Tcp);
  ASSERT_TRUE(rig.ok());
  auto answer = sim::ReplyFrame(0, {1, 2, 3});
  sim::Send part{sim::Bytes(answer.begin(), answer.begin() + 4)};
  part.closeAfter = true;
  // closeGraceful stays unset, so the connection is reset instead of closed in order, and the read
  // fails with -13 where the orderly close gives -11.
  rig.reader->Queue({sim::Send{sim::AckBytes()}, part});
  Request request(CMD_GET_CHIP_ID, {});
  int sent = 0, reply = 0;
  ExchangeFrame(rig.comm, request.buffer, sizeof request.buffer, request.length, sent, reply, 2000);
  EXPECT_EQ(-13, reply);
  // The next request finds the connection gone.
  ExchangeFrame(rig.comm, request.buffer, sizeof request.buffer, request.length, sent, reply, 2000);
  // The exchange before noticed the loss while reading; this one already fails to send, so sent
  // holds an error code as well.
  EXPECT_EQ(-16, sent);
  EXPECT_EQ(-13, reply);
}

TEST(ExchangeTcp, ConnectRefusals) {
  OpenWinSocketEnv();
  platform::net::Socket s = 0;
  // Text that is no address and the broadcast address both give -13. The good address without a
  // listener below gives -7, so a caller can tell the two situations apart.
  EXPECT_EQ(-13, TcpConnect("not an address", 5000, 3, &s));
  EXPECT_EQ(-13, TcpConnect("255.255.255.255", 5000, 3, &s));
  // A port where nothing listens: refused, reported at once.
  auto reader = sim::Reader::OnTcp();
  std::uint16_t port = reader->port();
  reader.reset();
  EXPECT_EQ(-7, TcpConnect("127.0.0.1", port, 3, &s));
  // The failed connects leave the caller's socket at 0.
  EXPECT_EQ(0, s);
}

class UdpExchangeTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.ok()); }
  // Lets the reader learn our address, so that it can push datagrams to us.
  void Hello() {
    // The frame is sent without reading an answer, so what the reader sends back stays in the
    // socket for the test to pick up. A failed ASSERT in here leaves Hello, not the test that
    // called it.
    Request hello(CMD_GET_CHIP_ID, {});
    ASSERT_EQ(0, UdpSendBytes(rig.udp.socket, rig.udp.ip, rig.udp.port, hello.buffer, hello.length));
    ASSERT_TRUE(rig.reader->WaitForRequests(1, 2000));
  }
  LinkRig rig{Link::Udp};
  LogCapture log;
};

TEST_F(UdpExchangeTest, DatagramFromAnotherHostIsDiscarded) {
  // The frame with 0x99 comes from another sender, is well formed and arrives first; the real
  // answer follows 20 ms later. If the sender were not compared, the exchange would return 0x99.
  rig.reader->Queue({sim::Send{sim::AckBytes()}, sim::Send{sim::ReplyFrame(0, {0x99}), 0, 0, 0, true},
                     sim::Send{sim::ReplyFrame(0, {0x01}), 20}});
  Request request(CMD_GET_CHIP_ID, {});
  int sent = 0, reply = 0;
  ExchangeFrame(rig.comm, request.buffer, sizeof request.buffer, request.length, sent, reply, 3000);
  ASSERT_EQ(9, reply);
  EXPECT_EQ(sim::ReplyFrame(0, {0x01}), sim::Bytes(request.buffer, request.buffer + 9));
}

TEST_F(UdpExchangeTest, DatagramIsHandedOutInPiecesNeverJoined) {
  // Queued before Hello, so both datagrams are the reader's reaction to it. They are 20 and 9
  // bytes long.
  rig.reader->Queue({sim::Send{sim::ReplyFrame(0, sim::Bytes(12, 0xAA))}, sim::Send{sim::ReplyFrame(0, {0x55})}});
  Hello();
  ASSERT_TRUE(platform::net::WaitReadable(rig.udp.socket, 2000) == 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both datagrams are in
  std::uint8_t got[64] = {};
  // This takes 5 of the 20 bytes; the other 15 stay in rx and are handed out before the next
  // datagram.
  EXPECT_EQ(5, UdpRxRead(rig.udp, got, 5));
  EXPECT_EQ(15, rig.udp.rx.count);
  EXPECT_EQ(15, UdpRxRead(rig.udp, got + 5, 15));
  EXPECT_EQ(sim::ReplyFrame(0, sim::Bytes(12, 0xAA)), sim::Bytes(got, got + 20));
  // The next datagram comes whole, however much is asked for.
  EXPECT_EQ(9, UdpRxRead(rig.udp, got, 30));
  EXPECT_EQ(sim::ReplyFrame(0, {0x55}), sim::Bytes(got, got + 9));
  EXPECT_EQ(0, UdpSendBytes(rig.udp.socket, rig.udp.ip, rig.udp.port, got, 0));
}

TEST_F(UdpExchangeTest, ResendRequestAndAnswerInPieces) {
  Hello();
  const std::string at = "ip:127.0.0.1,port:" + std::to_string(rig.udp.port);
  auto resend = sim::ReplyFrame(MARK_RESEND, {0x01});
  // The resend mark gives -14 here, and the 9 bytes of the frame are logged in hex.
  rig.reader->Push({resend});
  std::uint8_t buffer[300];
  EXPECT_EQ(-14, UdpConnReadFrame(rig.udp, 1000, 1000, buffer, sizeof buffer));
  EXPECT_EQ(std::vector<std::string>{at + " recCE:" + HexText(resend.data(), 9)}, log.Lines());
  // 290 bytes in datagrams of 100: assembled.
  auto longest = sim::ReplyFrame(0, sim::Bytes(282, 0x33));
  // 282 data bytes and 8 of framing arrive as 100, 100 and 90. UdpRxRead does not join datagrams,
  // so the frame reader has to go on reading until the frame is complete.
  rig.reader->Push({longest, 0, 100});
  ASSERT_EQ(290, UdpConnReadFrame(rig.udp, 1000, 1000, buffer, sizeof buffer));
  EXPECT_EQ(longest, sim::Bytes(buffer, buffer + 290));
}

TEST_F(UdpExchangeTest, Slow_CommRetryAsksForTheAnswerAgain) {
  // With CommRetry on, a command that was acknowledged but not answered is not sent again; the 8
  // bytes of RereadRequest ask for the answer instead. Two unanswered re-reads end in
  // ERR_ANSWER_TIMEOUT after three requests. With it off, the first time-out is final and gives
  // -1.
  const struct {
    const char* name;
    int commRetry;
    std::vector<sim::Reaction> reactions;
    int reply;
    std::size_t requests;
  } cases[] = {
      {"re-read answered", 1, {{sim::Send{sim::AckBytes()}}, sim::AnswerOnly(0, {0x11})}, 9, 2},
      {"re-reads unanswered", 1, {{sim::Send{sim::AckBytes()}}, {}, {}}, ERR_ANSWER_TIMEOUT, 3},
      {"retry off", 0, {{sim::Send{sim::AckBytes()}}}, -1, 1},
  };
  const int saved = g_Settings.CommRetry;
  for (const auto& c : cases) {
    // Hides the fixture's rig, so that each case starts with an empty queue and a request count of
    // zero.
    LinkRig rig(Link::Udp);
    ASSERT_TRUE(rig.ok());
    g_Settings.CommRetry = c.commRetry;
    for (const auto& r : c.reactions) rig.reader->Queue(r);
    Request request(CMD_GET_CHIP_ID, {});
    int sent = 0, reply = 0;
    ExchangeFrame(rig.comm, request.buffer, sizeof request.buffer, request.length, sent, reply, 1000);
    EXPECT_EQ(c.reply, reply) << c.name;
    // Gives a surplus request time to arrive before the requests are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto requests = rig.reader->Requests();
    ASSERT_EQ(c.requests, requests.size()) << c.name;
    // Starts at 1 because the first request is the command itself.
    for (std::size_t i = 1; i < requests.size(); ++i)
      EXPECT_EQ(sim::Bytes(RereadRequest, RereadRequest + 8), requests[i].raw) << c.name;
    if (c.reply > 0) {
      EXPECT_EQ(sim::ReplyFrame(0, {0x11}), sim::Bytes(request.buffer, request.buffer + 9));
    }
  }
  g_Settings.CommRetry = saved;
}

TEST_F(UdpExchangeTest, Slow_DamagedFrameDrainsWhatFollows) {
  Hello();
  // After a frame with a bad CRC, the input that follows is read and dropped. The good frame with
  // 0x02 goes with it, so the next read times out with -1. The log shows the damaged bytes first,
  // then an empty dump for the time-out.
  auto bad = sim::WithBadCrc(sim::ReplyFrame(0, {0x01}));
  rig.reader->Push({bad});
  rig.reader->Push({sim::ReplyFrame(0, {0x02})});
  std::uint8_t buffer[64];
  EXPECT_EQ(-10, UdpConnReadFrame(rig.udp, 1000, 1000, buffer, sizeof buffer));
  EXPECT_EQ(-1, UdpConnReadFrame(rig.udp, 100, 100, buffer, sizeof buffer));
  const std::string at = "ip:127.0.0.1,port:" + std::to_string(rig.udp.port);
  EXPECT_EQ((std::vector<std::string>{at + " recInvalid=" + HexText(bad.data(), 9), at + ",recInvalid="}), log.Lines());
}

// A reader that keeps sending must not hold the caller in the drain.
TEST_F(UdpExchangeTest, Slow_DrainEndsWhileTheReaderKeepsSending) {
  Hello();
  rig.reader->Push({sim::WithBadCrc(sim::ReplyFrame(0, {0x01}))});
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    // 200 frames at least 50 ms apart keep coming for 10 seconds or more, longer than the 8
    // seconds allowed below, so a drain that waited for silence would fail the test. The fixed
    // count also ends the thread by itself.
    for (int i = 0; i < 200 && !stop; ++i) {
      rig.reader->Push({sim::ReplyFrame(0, {0x03})});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::uint8_t buffer[64];
  auto start = Clock::now();
  EXPECT_EQ(-10, UdpConnReadFrame(rig.udp, 1000, 1000, buffer, sizeof buffer));
  long ms = MsSince(start);
  // The thread uses rig and must be over before the fixture goes away; destroying a thread that is
  // still joinable would also end the program.
  stop = true;
  chatter.join();
  // The lower bound shows that the drain runs up to its limit while data keeps coming, with 100 ms
  // of tolerance.
  EXPECT_GE(ms, static_cast<long>(UDP_DRAIN_LIMIT_MS) - 100);
  EXPECT_LT(ms, 8000);
}

TEST(ExecuteCommandOnce, RefusesLongDataAndForeignAnswers) {
  for (Link link : {Link::Serial, Link::Udp}) {
    LinkRig rig(link);
    ASSERT_TRUE(rig.ok());
    const int kind = link == Link::Serial ? 0 : 3;
    std::uint8_t data[300] = {0x42};
    // One more than the 300-byte array holds. This call and the next one, with kind 2, fail before
    // sending: the first request recorded below is that of the third call.
    int length = 301;
    EXPECT_EQ(-1, ExecuteCommandOnce(rig.comm, 1, CMD_BOOT_PAGES, 1000, 1000, length, data, kind));
    length = 1;
    EXPECT_EQ(-1, ExecuteCommandOnce(rig.comm, 1, CMD_BOOT_PAGES, 1000, 1000, length, data, 2));

    // The reader's result code 7 is returned as it is. length and data serve both ways: one byte
    // goes out, two come back and overwrite it.
    rig.reader->Queue(sim::AnswerOnly(0x07, {0xAB, 0xCD}));
    length = 1;
    ASSERT_EQ(0x07, ExecuteCommandOnce(rig.comm, 0xFF, CMD_BOOT_PAGES, 1000, 1000, length, data, kind));
    EXPECT_EQ(2, length);
    EXPECT_EQ(0xAB, data[0]);
    EXPECT_EQ(0xCD, data[1]);
    ASSERT_TRUE(rig.reader->WaitForRequests(1, 1000));
    EXPECT_EQ(sim::RequestFrame(0xFF, CMD_BOOT_PAGES, {0x42}), rig.reader->Requests()[0].raw);

    // The answer is well formed but carries address 2 while the request went to 1, so it is
    // refused with -5.
    rig.reader->Queue({sim::Send{sim::ReplyFrame(0, {0x01}, 0x02)}});
    length = 0;
    EXPECT_EQ(-5, ExecuteCommandOnce(rig.comm, 0x01, CMD_BOOT_SUM, 1000, 1000, length, data, kind)) << LinkName(link);
    EXPECT_EQ(2u, rig.reader->RequestCount());
  }
}

}  // namespace
