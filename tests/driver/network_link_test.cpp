// The network readers: UDP datagrams from the reader alone, answers gathered behind an
// acknowledgement, raw datagrams; TCP's own reply codes.
#include <thread>

#include "platform/time.h"
#include "reader_link.h"
#include "common/frame.h"
#include "links.h"

namespace {

using vtest::Kind;
using vtest::ReaderLink;

// GoogleTest builds a new fixture for each test, so queued answers and request counts start
// afresh. The context reference is bound to the link's member, so link has to be declared before
// ctx.
class UdpLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(link.ok()); }
  ReaderLink link{Kind::Udp};
  ReaderContext& ctx = link.ctx;
};

TEST_F(UdpLinkTest, ForeignSenderIsIgnored) {
  // The foreign datagram is well formed and comes first, so the sender's address is the one thing
  // that can rule it out.
  sim::Send foreign{vtest::Concat(sim::AckBytes(), sim::ReplyFrame(0, {0xEE}))};
  foreign.fromOtherAddress = true;
  link.reader->Queue({foreign, sim::Send{vtest::Concat(sim::AckBytes(), sim::ReplyFrame(0, {0x11, 0x22})), 50}});
  link.Ask(0x03);
  ASSERT_EQ(0, VLM_PubCommandsThread(&ctx));
  EXPECT_EQ(2, ctx.resultLength);
  // The data starts at 14: nine bytes of acknowledgement, then five bytes of frame header.
  EXPECT_EQ(sim::Bytes({0x11, 0x22}), link.Reply(14, 2));
  // A single request shows that the foreign datagram did not set off a repeat.
  EXPECT_EQ(1u, link.reader->RequestCount());
}

TEST_F(UdpLinkTest, CountHoldsTheAcknowledgement) {
  const sim::Bytes data{1, 2, 3, 4, 5};
  const auto request = sim::RequestFrame(0xFF, 0x03, {});
  // The transceiver is called directly here, so the test puts the finished frame into the context
  // itself, and dataLength is the length of the whole frame.
  std::memcpy(ctx.data, request.data(), request.size());
  ctx.dataLength = static_cast<std::uint16_t>(request.size());
  // In one datagram ...
  link.reader->Queue({sim::Send{vtest::Concat(sim::AckBytes(), sim::ReplyFrame(0, data))}});
  ASSERT_EQ(0, VLM_Transceiver_Thread(&ctx));
  // At this level the result counts the raw bytes: 9 for the acknowledgement and 13 for a frame
  // with five data bytes. VLM_PubCommandsThread reports the data bytes alone.
  EXPECT_EQ(9 + 13, ctx.resultLength);
  // ... or the answer in datagrams of four bytes behind a lone acknowledgement.
  sim::Send pieces{sim::ReplyFrame(0, data)};
  // Thirteen bytes in pieces of four make datagrams of 4, 4, 4 and 1, which have to be joined to
  // the same count as before.
  pieces.pieceSize = 4;
  link.reader->Queue({sim::Send{sim::AckBytes()}, pieces});
  ASSERT_EQ(0, VLM_Transceiver_Thread(&ctx));
  EXPECT_EQ(9 + 13, ctx.resultLength);
  EXPECT_EQ(sim::ReplyFrame(0, data), link.Reply(9, 13));
}

TEST_F(UdpLinkTest, DatagramThatIsNotOneWholeFrame) {
  const auto frame = sim::ReplyFrame(0, {1, 2, 3});
  const sim::Bytes cases[] = {
      sim::Bytes(frame.begin(), frame.end() - 1),  // one byte short of its header
      vtest::Concat(frame, {0x00}),                // one byte more
      sim::WithBadCrc(frame),
      {0xC2, 0xFF, 0x00},                          // shorter than any frame
  };
  for (const auto& datagram : cases) {
    // The responder gives the same damaged datagram to every request, so repeats cannot succeed
    // and the call runs through its whole allowance.
    link.reader->SetResponder([&](const sim::Request&) { return sim::Reaction{sim::Send{datagram}}; });
    link.Ask(0x21);
    EXPECT_EQ(ERR_BAD_REPLY, VLM_PubCommandsThread(&ctx)) << datagram.size();
  }
  // Four cases with four requests each: the first send and three repeats.
  EXPECT_EQ(4u * 4, link.reader->RequestCount());
}

TEST_F(UdpLinkTest, AnswerAnnouncingMoreThanCameIsNotTaken) {
  // The acknowledgement and a piece of the answer: the header announces 40 data bytes, 12
  // came. The piece must not pass for the answer; a re-read brings it whole.
  const sim::Bytes data(40, 0x5A);
  const auto answer = sim::ReplyFrame(0, data);
  // The 17 bytes are the five header bytes and 12 of the 40 data bytes.
  link.reader->Queue({sim::Send{vtest::Concat(sim::AckBytes(), sim::Bytes(answer.begin(), answer.begin() + 17))}});
  link.reader->Queue(sim::AnswerOnly(0, data));
  link.Ask(0x03);
  ASSERT_EQ(0, VLM_PubCommandsThread(&ctx));
  EXPECT_EQ(40, ctx.resultLength);
  // The answer to the re-read carries no acknowledgement of its own, yet it lies at byte 9, behind
  // the room of the first one. Its length is 40 + 8 = 48.
  EXPECT_EQ(answer, link.Reply(9, 48));
  ASSERT_EQ(2u, link.reader->RequestCount());
  // The second request is the re-read and not the original command again, so the command does not
  // run twice in the reader.
  EXPECT_EQ(vtest::RereadBytes(), link.reader->Requests()[1].raw);
}

TEST_F(UdpLinkTest, RereadCopyMustBeOneWholeFrame) {
  // Copies that carry no frame, or announce more than came, are damaged answers.
  const auto good = sim::ReplyFrame(0, {0x90, 0x00});
  sim::Bytes lying = sim::ReplyFrame(0, {0x90, 0x00});
  lying[4] = 0xF0;  // announces 240 data bytes; fix the CRC so only the length lies
  // The CRC covers what stands before it, here 10 - 3 = 7 bytes. It is stored high byte first,
  // ahead of the end byte.
  const auto crc = sim::ReaderCrc(lying.data(), lying.size() - 3);
  lying[lying.size() - 3] = static_cast<std::uint8_t>(crc >> 8);
  lying[lying.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
  // Each Queue call serves one request: a bad CRC behind the acknowledgement, four bytes that are
  // no frame, the false length, then the good copy.
  link.reader->Queue({sim::Send{sim::AckBytes()}, sim::Send{sim::WithBadCrc(good)}});
  link.reader->Queue({sim::Send{{0xC2, 0xFF, 0x00, 0x00}}});
  link.reader->Queue({sim::Send{lying}});
  link.reader->Queue({sim::Send{good}});
  link.Ask(0x03);
  ASSERT_EQ(0, VLM_PubCommandsThread(&ctx));
  EXPECT_EQ(2, ctx.resultLength);
  EXPECT_EQ(good, link.Reply(9, 10));
  // The good copy comes with the fourth request, the last one the link makes before it gives up.
  EXPECT_EQ(4u, link.reader->RequestCount());
}

TEST_F(UdpLinkTest, RawReadOfARequestThatIsNoFrame) {
  ctx.readerPort = link.reader->port();
  ctx.data[0] = 0x01;
  ctx.data[1] = 0x02;
  ctx.dataLength = 2;
  // The raw read may wait for both limits together, 2000 ms here, which outlasts the second the
  // pusher may spend polling.
  ctx.t1 = 1000;
  ctx.t2 = 1000;
  // The simulated reader answers nothing unframed by itself: push the answer once it came.
  std::thread pusher([&] {
    // Up to 200 rounds of 5 ms wait for both request bytes to arrive, so the answer is not pushed
    // ahead of the request.
    for (int i = 0; i < 200 && link.reader->Garbage().size() < 2; ++i) platform::SleepMs(5);
    link.reader->Push(sim::Send{{0x11, 0x22, 0x33}});
  });
  const int got = velmara::UdpSendBytes(link.ctx.link, ctx.readerIp, ctx.readerPort, ctx.data, 2);
  ASSERT_EQ(0, got);
  // The raw read returns the number of bytes received and puts them at the start of reply, with no
  // room left for an acknowledgement.
  const int n = velmara::UdpRecvRaw(ctx.link, ctx.readerIp, ctx.t1, ctx.t2, ctx.reply, VLM_REPLY_SIZE);
  pusher.join();
  EXPECT_EQ(3, n);
  EXPECT_EQ(sim::Bytes({0x11, 0x22, 0x33}), link.Reply(0, 3));
  EXPECT_EQ(sim::Bytes({0x01, 0x02}), link.reader->Garbage());
  // Sending zero bytes is reported as success.
  EXPECT_EQ(0, velmara::UdpSendBytes(ctx.link, ctx.readerIp, ctx.readerPort, ctx.data, 0));
}

TEST_F(UdpLinkTest, Slow_RawReadTimesOut) {
  ctx.t1 = 100;
  ctx.t2 = 150;
  const auto start = platform::TickCount();
  EXPECT_EQ(ERR_ANSWER_TIMEOUT, velmara::UdpRecvRaw(ctx.link, ctx.readerIp, ctx.t1, ctx.t2, ctx.reply, VLM_REPLY_SIZE));
  // The silent wait lasts for the sum of the limits, 100 + 150 = 250 ms. Only the lower bound is
  // checked, since a busy machine may take longer.
  EXPECT_GE(platform::TickCount() - start, 250u);
}

// The same arrangement as the UDP fixture, over a connection.
class TcpLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(link.ok()); }
  ReaderLink link{Kind::Tcp};
  ReaderContext& ctx = link.ctx;
};

TEST_F(TcpLinkTest, FailuresAreReturnedAtOnceWithTheirOwnCodes) {
  const auto frame = sim::ReplyFrame(0, {1, 2, 3});
  auto badEnd = frame;
  badEnd.back() = 0x00;
  // The expected codes tell the kinds of damage apart: -9 for a wrong CRC, with or without an
  // acknowledgement before it, and -10 for a wrong end byte or a length of 273, one above the 272
  // data bytes a direct answer may hold.
  const struct {
    const char* name;
    sim::Reaction reaction;
    int expected;
  } cases[] = {
      {"end byte", {sim::Send{badEnd}}, -10},
      {"crc", {sim::Send{sim::WithBadCrc(frame)}}, -9},
      {"crc behind acknowledgement", {sim::Send{sim::AckBytes()}, sim::Send{sim::WithBadCrc(frame)}}, -9},
      {"oversize", {sim::Send{vtest::Announcing(273, 276)}}, -10},
  };
  for (const auto& c : cases) {
    link.reader->Queue(c.reaction);
    link.Ask(0x21);
    // The count is taken before the call because the cases share one reader. An increase of one
    // shows that TCP does not repeat a request after a damaged answer, where UDP sends four.
    const auto before = link.reader->RequestCount();
    EXPECT_EQ(c.expected, VLM_PubCommandsThread(&ctx)) << c.name;
    EXPECT_EQ(before + 1, link.reader->RequestCount()) << c.name;
  }
}

TEST_F(TcpLinkTest, ReaderResetsTheConnectionMidFrame) {
  const auto frame = sim::ReplyFrame(0, {1, 2, 3});
  // Six of the frame's eleven bytes, so the reset hits a reply that has begun but is not complete.
  sim::Send half{sim::Bytes(frame.begin(), frame.begin() + 6)};
  half.closeAfter = true;  // the simulated reader closes with a reset
  link.reader->Queue({half});
  link.Ask(0x21);
  EXPECT_EQ(-16, VLM_PubCommandsThread(&ctx));
  EXPECT_EQ(1u, link.reader->RequestCount());
  // Sending on the dead connection fails; it raises no signal that would end the host.
  EXPECT_EQ(ERR_SEND_FAILED, VLM_PubCommandsThread(&ctx));
}

TEST(TcpClose, ReaderClosesTheConnectionMidFrame) {
  namespace net = platform::net;
  // A reader that ends the connection in order, after half a frame.
  net::Socket listener = net::TcpSocket();
  // Port 0 lets the system pick a free port; LocalName then reads which one it was. Listening
  // starts before the thread does, so the connect below cannot come too early.
  ASSERT_TRUE(net::Bind(listener, net::MakeIPv4(127, 0, 0, 1), 0));
  ASSERT_TRUE(net::Listen(listener, 1));
  std::uint16_t port = 0;
  ASSERT_TRUE(net::LocalName(listener, nullptr, &port));
  std::thread reader([&] {
    net::Socket c = net::Accept(listener, nullptr, nullptr);
    std::uint8_t request[8];
    // The time limit keeps the thread from waiting for ever, and join from hanging, if the request
    // does not come.
    net::SetReceiveTimeout(c, 2000);
    // The eight bytes are the whole request, a frame without data. Closing a socket with unread
    // bytes can send a reset instead of an orderly end, and the client would then see another
    // code.
    net::Receive(c, request, 8);
    const auto frame = sim::ReplyFrame(0, {1, 2, 3});
    net::Send(c, frame.data(), 6);
    net::Close(c);
  });
  net::Socket s = net::TcpSocket();
  ASSERT_TRUE(net::ConnectWithin(s, net::MakeIPv4(127, 0, 0, 1), port, 2000));
  // No ReaderLink is used, so the context is filled by hand: the socket as link, transport 2 for
  // TCP, and no command data because the rest is zero.
  ReaderContext ctx{};
  ctx.link = static_cast<int>(s);
  ctx.transport = 2;
  ctx.t1 = 1000;
  ctx.t2 = 1000;
  ctx.command = 0x21;
  // An orderly end gives -15, while the reset in the test above gives -16.
  EXPECT_EQ(-15, VLM_PubCommandsThread(&ctx));
  reader.join();
  net::Close(s);
  net::Close(listener);
}

TEST_F(TcpLinkTest, Slow_LateAnswerWithinFirstLimitAndStalledRest) {
  ctx.t1 = 1500;
  ctx.t2 = 200;
  // The answer starts after 700 ms, past t2 but within t1, so it succeeds only if t1 governs the
  // wait for the beginning.
  link.reader->Queue(sim::Reaction{sim::Send{sim::ReplyFrame(0, {7, 7}), 700}});
  link.Ask(0x21);
  ASSERT_EQ(0, VLM_PubCommandsThread(&ctx));
  EXPECT_EQ(2, ctx.resultLength);

  const auto frame = sim::ReplyFrame(0, {1, 2, 3});
  // Seven of eleven bytes and then silence: the reply has begun, so t2 ends the wait, with -4
  // after at least 200 ms.
  link.reader->Queue({sim::Send{sim::Bytes(frame.begin(), frame.begin() + 7)}});
  const auto start = platform::TickCount();
  EXPECT_EQ(-4, VLM_PubCommandsThread(&ctx));
  EXPECT_GE(platform::TickCount() - start, 200u);
}

TEST_F(TcpLinkTest, AcknowledgementAndAnswerInOneSegment) {
  link.reader->Queue({sim::Send{vtest::Concat(sim::AckBytes(), sim::ReplyFrame(0, {0x3B, 0x00}))}});
  EXPECT_EQ(0, TcpSendBytes(ctx.link, RereadRequest, 8));
  // The returned 10 is the answer frame alone, 8 + 2 bytes. The nine bytes of acknowledgement are
  // stored ahead of it but not counted.
  EXPECT_EQ(10, velmara::TcpRecvReply(ctx.link, 500, 500, ctx.reply));
  EXPECT_EQ(sim::AckBytes(), link.Reply(0, 9));
  EXPECT_EQ(sim::Bytes({0x3B, 0x00}), link.Reply(14, 2));
}

// The reply is taken frame by frame or, where it has come whole, in one receive; either way
// exactly its frames are taken, and what came behind them is the next read's.
TEST_F(TcpLinkTest, BytesBehindTheReplyStayForTheNextRead) {
  const sim::Bytes answer = sim::ReplyFrame(0, {0x3B, 0x00});
  const sim::Bytes next = sim::ReplyFrame(0, {0x77});
  const struct {
    const char* name;
    sim::Reaction reaction;
    int expected;  // TcpRecvReply's count
    int at;        // where the answer lies in the reply area
  } cases[] = {
      {"acknowledgement and answer", {sim::Send{vtest::Concat(vtest::Concat(sim::AckBytes(), answer), next)}}, 10, 9},
      {"answer alone", {sim::Send{vtest::Concat(answer, next)}}, 10, 0},
      {"answer still on its way",
       {sim::Send{vtest::Concat(sim::AckBytes(), sim::Bytes(answer.begin(), answer.begin() + 4))},
        sim::Send{vtest::Concat(sim::Bytes(answer.begin() + 4, answer.end()), next), 50}},
       10, 9},
      {"noise before the start byte", {sim::Send{vtest::Concat(vtest::Concat({0x00, 0x11}, answer), next)}}, 10, 0},
  };
  for (const auto& c : cases) {
    link.reader->Queue(c.reaction);
    EXPECT_EQ(0, TcpSendBytes(ctx.link, RereadRequest, 8)) << c.name;
    velmara::ReplySpan span;
    ASSERT_EQ(c.expected, velmara::TcpRecvReply(ctx.link, 500, 500, ctx.reply, &span)) << c.name;
    EXPECT_EQ(c.at, span.at) << c.name;
    EXPECT_EQ(answer, link.Reply(c.at, static_cast<int>(answer.size()))) << c.name;
    ASSERT_EQ(static_cast<int>(next.size()), velmara::TcpRecvReply(ctx.link, 500, 500, ctx.reply)) << c.name;
    EXPECT_EQ(next, link.Reply(0, static_cast<int>(next.size()))) << c.name;
  }
}

}  // namespace
