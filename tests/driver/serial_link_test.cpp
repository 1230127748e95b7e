// The serial link: the handle table, the two openers, and the reply readers' phases.
#include <algorithm>
#include <fstream>

#include "common/frame.h"
#include "links.h"
#include "platform/time.h"
#include "reader_link.h"

namespace {

// Member order matters here: the folder exists before dir takes its path, and it goes last when
// the fixture is torn down. The pseudo-terminals are locals of the test bodies, so they are gone
// before either of them.
class SerialLinkTest : public ::testing::Test {
 protected:
  sim::TempFolder folder{"vlmcom"};
  sim::ComPortDir dir{folder.path()};
};

TEST_F(SerialLinkTest, InitComStoresTheHandleOrRefuses) {
  sim::PseudoTerminal line{folder.path(), 3};
  ASSERT_TRUE(line.ok());
  ASSERT_EQ(0, InitCom(3, 38400));
  EXPECT_EQ(38400, line.Baud());
  // Copied by value, since the next InitCom overwrites entry 3.
  const auto first = ComHandleTable[3];
  EXPECT_NE(platform::kInvalidSerial, first);
  // Opening it again replaces the handle instead of failing on the exclusive first one.
  EXPECT_EQ(0, InitCom(3, 9600));
  EXPECT_NE(platform::kInvalidSerial, ComHandleTable[3]);
  EXPECT_EQ(9600, line.Baud());
  // A rate the line cannot take leaves the earlier one; the open still counts.
  EXPECT_EQ(0, InitCom(3, 0));
  EXPECT_EQ(9600, line.Baud());
  EXPECT_EQ(0, CloseCom(3));
  EXPECT_EQ(platform::kInvalidSerial, ComHandleTable[3]);

  // No such port: -7 and an empty entry; numbers outside the table touch nothing.
  EXPECT_EQ(-7, InitCom(9, 9600));
  EXPECT_EQ(platform::kInvalidSerial, ComHandleTable[9]);
  // Closing an entry that is already empty still returns 0.
  EXPECT_EQ(0, CloseCom(9));
  for (int port : {-1, 256, 100000}) EXPECT_EQ(-7, InitCom(port, 9600)) << port;
  // The table is global to the process, so this scan also fails when an earlier test in the same
  // run left a port open.
  EXPECT_TRUE(std::all_of(ComHandleTable.begin(), ComHandleTable.end(),
                          [](platform::SerialHandle h) { return h == platform::kInvalidSerial; }));
}

TEST_F(SerialLinkTest, ListedPortsAreAllOpened) {
  sim::PseudoTerminal com1{folder.path(), 1};
  sim::PseudoTerminal com3{folder.path(), 3};
  std::ofstream(folder.File("README")) << "not a port\n";
  unsigned char ports[256] = {};
  // Starts at -1 so that a call which never writes the count cannot pass.
  int count = -1;
  platform::SerialHandle* table = KV_GetCOMCommunicator(ports, &count, 57600);
  EXPECT_EQ(ComHandleTable.data(), table);
  ASSERT_EQ(2, count);
  // The two results are laid out differently: ports is a packed ascending list (1, 3, then
  // untouched zeros), while the table is indexed by the port number itself, so COM3 is ports[1]
  // but table[3]. The README file adds nothing to the count.
  EXPECT_EQ(1, ports[0]);
  EXPECT_EQ(3, ports[1]);
  EXPECT_EQ(0, ports[2]);
  EXPECT_NE(platform::kInvalidSerial, table[1]);
  EXPECT_NE(platform::kInvalidSerial, table[3]);
  EXPECT_EQ(platform::kInvalidSerial, table[2]);
  EXPECT_EQ(57600, com1.Baud());
  EXPECT_EQ(57600, com3.Baud());
  // A second call reopens them in place.
  EXPECT_EQ(table, KV_GetCOMCommunicator(ports, &count, 9600));
  EXPECT_EQ(2, count);
  EXPECT_EQ(9600, com3.Baud());
  // The table outlives the test, so handles left in it would stay behind after their
  // pseudo-terminals are gone.
  CloseCom(1);
  CloseCom(3);
}

TEST_F(SerialLinkTest, PortInUseIsListedWithAnEmptyEntry) {
  sim::PseudoTerminal com2{folder.path(), 2};
  // Opened past the handle table, so the driver knows nothing of it, and the exclusive open makes
  // the driver's own attempt on COM2 fail. The port is still counted, which shows that the list
  // tells which ports exist and only the table entry tells whether one was opened.
  auto elsewhere = platform::SerialOpen(2);
  ASSERT_NE(platform::kInvalidSerial, elsewhere);
  unsigned char ports[256] = {};
  int count = 0;
  platform::SerialHandle* table = KV_GetCOMCommunicator(ports, &count, 9600);
  ASSERT_EQ(1, count);
  EXPECT_EQ(2, ports[0]);
  EXPECT_EQ(platform::kInvalidSerial, table[2]);
  platform::SerialClose(elsewhere);
}

TEST_F(SerialLinkTest, NoPortsListed) {
  // The 0xEE filler shows that ports is left unwritten when nothing is listed; only the count is
  // set, to 0.
  unsigned char ports[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  int count = -1;
  EXPECT_EQ(ComHandleTable.data(), KV_GetCOMCommunicator(ports, &count, 9600));
  EXPECT_EQ(0, count);
  EXPECT_EQ(0xEE, ports[0]);
}

// Both limits are 200 ms, which the slow tests measure against. ctx refers into link, so link has
// to be declared first. Each test gets a new link, so changes to ctx do not carry over.
class SerialReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(link.ok());
    ctx.t1 = 200;
    ctx.t2 = 200;
  }
  // Sends a request so the simulated reader takes its next reaction.
  void Ask() {
    // A failed ASSERT in a helper leaves only the helper; the test body goes on to its receive.
    const auto request = sim::RequestFrame(0xFF, 0x21, {});
    ASSERT_EQ(0, velmara::ComSendBytes(vtest::kCom, request.data(), static_cast<std::uint16_t>(request.size())));
  }
  vtest::ReaderLink link{vtest::Kind::Serial};
  ReaderContext& ctx = link.ctx;
};

TEST_F(SerialReplyTest, AcknowledgementAndAnswerInOneCall) {
  // Stray bytes before the start byte are skipped; the answer comes in pieces.
  sim::Send answer{sim::ReplyFrame(0, {1, 2, 3, 4})};
  // The answer has 12 bytes, 8 of framing and 4 of data, so it comes as four pieces with about 90
  // ms of gaps, inside the 200 ms limit.
  answer.pieceSize = 3;
  answer.pieceGapMs = 30;
  link.reader->Queue({sim::Send{{0x00, 0x17}}, sim::Send{sim::AckBytes()}, answer});
  Ask();
  // The result counts the answer alone. The buffer holds both frames back to back: the 9-byte
  // acknowledgement at 0 and the 12-byte answer at 9.
  EXPECT_EQ(12, velmara::ComRecvReply(&ctx));
  EXPECT_EQ(5, ctx.state);
  EXPECT_EQ(sim::AckBytes(), link.Reply(0, 9));
  EXPECT_EQ(sim::ReplyFrame(0, {1, 2, 3, 4}), link.Reply(9, 12));
}

// The same damage gives a different error depending on the phase: ERR_BAD_REPLY when it is in the
// first frame, ERR_BAD_ANSWER once an acknowledgement has been taken. The last case succeeds with
// 9, the length of an answer with one data byte (8 + 1).
TEST_F(SerialReplyTest, EndByteAndCrcAreChecked) {
  auto badEnd = sim::ReplyFrame(0, {7});
  badEnd.back() = 0xC1;
  const struct {
    const char* name;
    sim::Reaction reaction;
    int expected;
  } cases[] = {
      {"end byte, no acknowledgement", {sim::Send{badEnd}}, ERR_BAD_REPLY},
      {"crc, no acknowledgement", {sim::Send{sim::WithBadCrc(sim::ReplyFrame(0, {7}))}}, ERR_BAD_REPLY},
      {"end byte behind acknowledgement", {sim::Send{sim::AckBytes()}, sim::Send{badEnd}}, ERR_BAD_ANSWER},
      {"crc behind acknowledgement",
       {sim::Send{sim::AckBytes()}, sim::Send{sim::WithBadCrc(sim::ReplyFrame(0, {7}))}},
       ERR_BAD_ANSWER},
      // The acknowledgement is known by its status alone.
      {"damaged acknowledgement", {sim::Send{sim::WithBadCrc(sim::AckBytes())}, sim::Send{sim::ReplyFrame(0, {7})}}, 9},
  };
  // All cases share one link and ctx, so each receive also has to work after the failure before
  // it.
  for (const auto& c : cases) {
    link.reader->Queue(c.reaction);
    Ask();
    EXPECT_EQ(c.expected, velmara::ComRecvReply(&ctx)) << c.name;
  }
}

TEST_F(SerialReplyTest, Slow_StartByteAfterFirstLimitIsMissing) {
  // The frame is whole but held back 350 ms, past the 200 ms limit, so the receive ends before its
  // first byte and reply[0] stays 0.
  link.reader->Queue({sim::Send{sim::ReplyFrame(0, {1}), 350}});
  Ask();
  const auto start = platform::TickCount();
  EXPECT_EQ(ERR_NO_REPLY, velmara::ComRecvReply(&ctx));
  EXPECT_GE(platform::TickCount() - start, 200u);
  EXPECT_EQ(0, ctx.reply[0]);
}

TEST_F(SerialReplyTest, Slow_FrameThatStopsInTheMiddle) {
  const auto answer = sim::ReplyFrame(0, {1, 2, 3, 4});
  // Only 7 of the 12 bytes are sent. With no acknowledgement before it, a cut frame gives the same
  // error as no frame at all.
  link.reader->Queue({sim::Send{sim::Bytes(answer.begin(), answer.begin() + 7)}});
  Ask();
  auto start = platform::TickCount();
  EXPECT_EQ(ERR_NO_REPLY, velmara::ComRecvReply(&ctx));
  EXPECT_GE(platform::TickCount() - start, 200u);

  // Here the acknowledgement is whole and the answer stops after 3 bytes, so the error becomes
  // ERR_ANSWER_TIMEOUT and state stays at 4 instead of the 5 of a finished exchange.
  link.reader->Queue({sim::Send{sim::AckBytes()}, sim::Send{sim::Bytes(answer.begin(), answer.begin() + 3)}});
  Ask();
  start = platform::TickCount();
  EXPECT_EQ(ERR_ANSWER_TIMEOUT, velmara::ComRecvReply(&ctx));
  EXPECT_GE(platform::TickCount() - start, 200u);
  EXPECT_EQ(4, ctx.state);
}

TEST_F(SerialReplyTest, SendAndReceiveTakesAnyWholeFrame) {
  std::uint8_t buffer[VLM_REPLY_SIZE];
  link.reader->Queue(sim::AnswerOnly(0xCE, {5, 6}));
  // Unlike ComRecvReply, this call takes the first whole frame whatever its status: 0xCE with two
  // data bytes and no acknowledgement is returned as 8 + 2 = 10 bytes.
  EXPECT_EQ(10, velmara::ComSendAndRecv(vtest::kCom, RereadRequest, 8, buffer, 200, 200));
  EXPECT_EQ(sim::ReplyFrame(0xCE, {5, 6}), sim::Bytes(buffer, buffer + 10));
  // A frame longer than the buffer is refused once its header is read.
  link.reader->Queue({sim::Send{vtest::Announcing(273, 276)}});
  EXPECT_EQ(ERR_BAD_ANSWER, velmara::ComSendAndRecv(vtest::kCom, RereadRequest, 8, buffer, 200, 200));
  EXPECT_EQ(ERR_SEND_FAILED, velmara::ComSendAndRecv(42, RereadRequest, 8, buffer, 200, 200));
  auto requests = link.reader->Requests();
  // Port 42 was never opened, so the third call fails before anything reaches the reader and only
  // two requests are recorded.
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(vtest::RereadBytes(), requests[0].raw);
}

TEST_F(SerialReplyTest, LinkOutsideTheTableNeverIndexesIt) {
  // Cut to one byte, these would become 255, 0 and 112, all usable indexes, so the range check has
  // to see the full int. Each layer reports the bad port with its own code.
  for (int port : {-1, 256, 70000}) {
    ctx.link = port;
    EXPECT_EQ(-3, velmara::ComSendBytes(port, RereadRequest, 8)) << port;
    EXPECT_EQ(-2, velmara::ComRecvReply(&ctx)) << port;
    EXPECT_EQ(ERR_SEND_FAILED, VLM_PubCommandsThread(&ctx)) << port;
  }
  // A port that did not open: the send fails.
  ctx.link = 9;
  EXPECT_EQ(ERR_SEND_FAILED, VLM_PubCommandsThread(&ctx));
}

}  // namespace
