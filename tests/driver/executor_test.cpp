// The command executor against the simulated reader on each link: where answers land, the
// resend and re-read rules, and the codes it ends with.
#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "common/frame.h"
#include "platform/time.h"
#include "reader_link.h"
#include "velmara/reader_commands.h"

namespace {

using vtest::Kind;
using vtest::ReaderLink;

// Runs the command executor over serial, UDP and TCP with the same test bodies. A test scripts the
// reader's answers, fills the context through Ask or by copying a raw frame, calls an executor
// function and then checks the return code, the state, the result length, the reply area and the
// requests the reader recorded. The links differ in recovery: serial and UDP repeat a request or
// ask for the answer again, while TCP ends at the first failed read, so many tests branch on the
// link kind. The state tells how far a call came, and 6 marks a finished one.
class ExecutorTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { ASSERT_TRUE(link.ok()); }
  ReaderLink link{GetParam()};
  // A reference into link, so link has to stay declared before it.
  ReaderContext& ctx = link.ctx;
};

INSTANTIATE_TEST_SUITE_P(Links, ExecutorTest, ::testing::Values(Kind::Serial, Kind::Udp, Kind::Tcp),
                         vtest::KindName);

TEST_P(ExecutorTest, AnswerBehindAcknowledgementFromByteFourteen) {
  const sim::Bytes atr{0x3B, 0x9F, 0x11, 0x80};
  link.reader->Queue(sim::AckThenAnswer(0, atr, 20));
  link.Ask(0x04, {0x06, 0x00, 0x84, 0x00, 0x00, 0x08});
  ASSERT_EQ(0, VLM_PubCommandsThread(&ctx));
  EXPECT_EQ(6, ctx.state);
  EXPECT_EQ(4, ctx.resultLength);
  EXPECT_EQ(sim::AckBytes(), link.Reply(0, 9));
  EXPECT_EQ(sim::ReplyFrame(0, atr), link.Reply(9, 12));
  // The acknowledgement fills bytes 0 to 8 and the answer starts at 9. Its five header bytes put
  // the data at 9 + 5 = 14, and resultLength counts these four data bytes only.
  EXPECT_EQ(atr, link.Reply(14, 4));
  auto requests = link.reader->Requests();
  ASSERT_EQ(1u, requests.size());
  // The last three bytes, CRC and end byte, are cut off here so that the header can be read in
  // plain: start, address 0xFF, command, and the length 0x0006 with its high byte first.
  EXPECT_EQ(sim::Bytes({0xC0, 0xFF, 0x04, 0x00, 0x06, 0x06, 0x00, 0x84, 0x00, 0x00, 0x08}),
            sim::Bytes(requests[0].raw.begin(), requests[0].raw.end() - 3));
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x04, {0x06, 0x00, 0x84, 0x00, 0x00, 0x08}), requests[0].raw);
}

TEST_P(ExecutorTest, AnswerWithoutAcknowledgementFromByteFive) {
  const sim::Bytes id{1, 2, 3, 4, 5, 6, 7, 0x22};
  link.reader->Queue(sim::AnswerOnly(0, id));
  link.Ask(0xE1);
  ASSERT_EQ(0, GenericThread(&ctx));
  EXPECT_EQ(6, ctx.state);
  EXPECT_EQ(8, ctx.resultLength);
  // Without an acknowledgement the answer is stored from byte 0, so its data begins at byte 5. The
  // frame is 8 data bytes plus 8.
  EXPECT_EQ(sim::ReplyFrame(0, id), link.Reply(0, 16));
  EXPECT_EQ(sim::RequestFrame(0xFF, 0xE1, {}), link.reader->Requests().at(0).raw);
}

TEST_P(ExecutorTest, ResendRequestsAreAnsweredWithTheSameFrame) {
  // Status 0xCE asks for the request again. Three such answers use up all the resends allowed, and
  // the fourth request gets the real answer.
  for (int i = 0; i < 3; ++i) link.reader->Queue(sim::AnswerOnly(0xCE, {}));
  link.reader->Queue(sim::AckThenAnswer(0, {0x90, 0x00}));
  link.Ask(0x07);
  ASSERT_EQ(0, VLM_PubCommandsThread(&ctx));
  EXPECT_EQ(2, ctx.resultLength);
  auto requests = link.reader->Requests();
  ASSERT_EQ(4u, requests.size());
  for (const auto& r : requests) EXPECT_EQ(sim::RequestFrame(0xFF, 0x07, {}), r.raw);
}

TEST_P(ExecutorTest, FourthResendRequestEndsTheCall) {
  link.reader->SetResponder([](const sim::Request&) { return sim::AnswerOnly(0xCE, {}); });
  link.Ask(0x07);
  // A marker value: a call that fails must leave the length of the earlier result as it was.
  ctx.resultLength = 77;
  EXPECT_EQ(ERR_BAD_REPLY, VLM_PubCommandsThread(&ctx));
  // One first send and three resends. The fourth 0xCE ends the call instead of causing a fifth
  // send.
  EXPECT_EQ(4u, link.reader->RequestCount());
  EXPECT_EQ(77, ctx.resultLength);
  EXPECT_NE(6, ctx.state);
}

TEST_P(ExecutorTest, Slow_SilenceMeansThreeResends) {
  link.Ask(0x21);
  const auto start = platform::TickCount();
  const int r = VLM_PubCommandsThread(&ctx);
  const auto spent = platform::TickCount() - start;
  if (link.kind() == Kind::Tcp) {
    // The TCP reader's own code: returned at once, no resend.
    EXPECT_EQ(-6, r);
    EXPECT_EQ(1u, link.reader->RequestCount());
    EXPECT_GE(spent, 300u);
  } else {
    EXPECT_EQ(ERR_NO_REPLY, r);
    // Waits until the reader has recorded the last resend before the exact count is taken.
    ASSERT_TRUE(link.reader->WaitForRequests(4, 1000));
    EXPECT_EQ(4u, link.reader->RequestCount());
    // Serial waits t1 for the start byte, UDP t1 + t2 for the datagram, each time.
    EXPECT_GE(spent, link.serial() ? 4 * 300u : 4 * 600u);
  }
  EXPECT_LT(spent, 8000u);
  // State 3 means the request went out and no first frame came back. It stays there after the
  // failure, so a host can see which step was reached.
  EXPECT_EQ(3, ctx.state);
}

TEST_P(ExecutorTest, Slow_AcknowledgementThenSilenceMeansThreeRereads) {
  // Only the first request has a scripted answer, and that is a bare acknowledgement. Whatever the
  // executor sends after it meets silence.
  link.reader->Queue({sim::Send{sim::AckBytes()}});
  link.Ask(0x03);
  const int r = VLM_PubCommandsThread(&ctx);
  auto requests = link.reader->Requests();
  if (link.kind() == Kind::Tcp) {
    EXPECT_EQ(-6, r);
    EXPECT_EQ(1u, requests.size());
    return;
  }
  EXPECT_EQ(ERR_ANSWER_TIMEOUT, r);
  ASSERT_EQ(4u, requests.size());
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x03, {}), requests[0].raw);
  // Once the acknowledgement is in, the command itself is not sent again. The three further frames
  // ask the reader only to repeat its answer.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(vtest::RereadBytes(), requests[i].raw);
  EXPECT_EQ(4, ctx.state);
}

TEST_P(ExecutorTest, Slow_ThirdRereadBringsTheAnswer) {
  if (link.kind() == Kind::Tcp) GTEST_SKIP() << "TCP ends at the first missing answer";
  const sim::Bytes answer{0x61, 0x10};
  link.reader->Queue({sim::Send{sim::AckBytes()}});
  // Each queued entry serves one request: the command gets the acknowledgement, the first two
  // re-reads get silence and the third gets the answer.
  link.reader->Queue(sim::Silence());
  link.reader->Queue(sim::Silence());
  link.reader->Queue(sim::AnswerOnly(0, answer));
  link.Ask(0x03);
  ASSERT_EQ(0, VLM_PubCommandsThread(&ctx));
  EXPECT_EQ(2, ctx.resultLength);
  EXPECT_EQ(6, ctx.state);
  EXPECT_EQ(sim::AckBytes(), link.Reply(0, 9));
  // The answer to a re-read comes without an acknowledgement, yet it is stored at byte 9, behind
  // the acknowledgement kept from the first exchange.
  EXPECT_EQ(sim::ReplyFrame(0, answer), link.Reply(9, 10));
  EXPECT_EQ(4u, link.reader->RequestCount());
}

TEST_P(ExecutorTest, DamagedAnswerIsReadAgain) {
  const sim::Bytes answer{0x90, 0x00, 0x12};
  // Both frames belong to the first request. The acknowledgement is good, so the damage is mended
  // by a re-read and not by a resend.
  link.reader->Queue({sim::Send{sim::AckBytes()}, sim::Send{sim::WithBadCrc(sim::ReplyFrame(0, answer))}});
  link.reader->Queue(sim::AnswerOnly(0, answer));
  link.Ask(0x04, {0x01, 0x00, 0xA4});
  const int r = VLM_PubCommandsThread(&ctx);
  auto requests = link.reader->Requests();
  if (link.kind() == Kind::Tcp) {
    EXPECT_EQ(-9, r);
    EXPECT_EQ(1u, requests.size());
    return;
  }
  ASSERT_EQ(0, r);
  EXPECT_EQ(3, ctx.resultLength);
  EXPECT_EQ(sim::ReplyFrame(0, answer), link.Reply(9, 11));
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(vtest::RereadBytes(), requests[1].raw);
}

// Frames that announce more than their place in the reply area holds are refused before
// anything is stored, and the exchange goes on by its rules.
TEST_P(ExecutorTest, OversizeFirstFrameIsRefused) {
  // 290 data bytes announced; a datagram of that size is no reply at all.
  link.reader->Queue({sim::Send{vtest::Announcing(290, 293)}});
  // Serves the second request. No acknowledgement had arrived, so the oversized frame leads to a
  // resend and the good answer is stored from byte 0.
  link.reader->Queue(sim::AnswerOnly(0, {0x42}));
  link.Ask(0xE4);
  const int r = VLM_PubCommandsThread(&ctx);
  if (link.kind() == Kind::Tcp) {
    EXPECT_EQ(-10, r);
    EXPECT_EQ(1u, link.reader->RequestCount());
    return;
  }
  ASSERT_EQ(0, r);
  EXPECT_EQ(1, ctx.resultLength);
  EXPECT_EQ(sim::ReplyFrame(0, {0x42}), link.Reply(0, 9));
  EXPECT_EQ(2u, link.reader->RequestCount());
}

TEST_P(ExecutorTest, OversizeAnswerBehindAcknowledgementIsRefused) {
  // 264 data bytes make a 272-byte answer: one byte more than the room behind the
  // acknowledgement.
  link.reader->Queue({sim::Send{sim::AckBytes()}, sim::Send{vtest::Announcing(264, link.serial() ? 267 : 20)}});
  // Here the acknowledgement was already accepted, so recovery is a re-read. Its answer goes to
  // byte 9, and the 9 + 272 = 281 bytes of the refused one are never needed.
  link.reader->Queue(sim::AnswerOnly(0, {0x55, 0x66}));
  link.Ask(0x03);
  const int r = VLM_PubCommandsThread(&ctx);
  auto requests = link.reader->Requests();
  if (link.kind() == Kind::Tcp) {
    EXPECT_EQ(-10, r);
    return;
  }
  ASSERT_EQ(0, r);
  EXPECT_EQ(2, ctx.resultLength);
  EXPECT_EQ(sim::ReplyFrame(0, {0x55, 0x66}), link.Reply(9, 10));
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(vtest::RereadBytes(), requests[1].raw);
}

// Frames with the acknowledgement's status that are not the acknowledgement: one whose end
// byte differs (the UDP reader does not compare it) and a whole one with other data. The
// serial link knows the acknowledgement by its status and reads the answer behind either.
// The network links take such a frame as the answer itself, yet its status sends every
// caller behind byte 9, where this exchange read nothing: the previous answer still lies
// there. It is a bad reply, and the request goes again.
struct AckStatusCase {
  const char* name;
  sim::Bytes frame;
};

std::vector<AckStatusCase> AckStatusFrames() {
  sim::Bytes otherEnd = sim::AckBytes();
  otherEnd[8] = 0x99;
  return {{"OtherEndByte", otherEnd}, {"OtherData", sim::ReplyFrame(MARK_ACK, {0x55})}};
}

TEST_P(ExecutorTest, FrameWithAcknowledgementStatusHandsOutNoEarlierAnswer) {
  const sim::Bytes earlier{0x3B, 0x9F, 0x11, 0x80, 0x01};
  const sim::Bytes atr{0x3B, 0x02, 0x14};
  for (const AckStatusCase& c : AckStatusFrames()) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, VLM_ANSWER_DATA_ROOM> out{};
    link.reader->Queue(sim::AckThenAnswer(0, earlier));
    ASSERT_EQ(5, VLM_GetIccAtr(&ctx, out.data()));
    const std::size_t before = link.reader->RequestCount();

    const bool tcpBadEnd = link.kind() == Kind::Tcp && c.frame.back() != 0xC3;
    if (link.serial()) {
      link.reader->Queue({sim::Send{c.frame}, sim::Send{sim::ReplyFrame(0, atr)}});
    } else {
      link.reader->Queue({sim::Send{c.frame}});
      if (!tcpBadEnd) link.reader->Queue(sim::AckThenAnswer(0, atr));
    }
    out.fill(0xEE);
    const int r = VLM_GetIccAtr(&ctx, out.data());
    auto requests = link.reader->Requests();
    if (tcpBadEnd) {
      // The TCP reader compares the end byte and ends the exchange itself, without a resend.
      EXPECT_EQ(-10, r);
      EXPECT_EQ(5, ctx.resultLength);
      EXPECT_EQ(0xEE, out[0]);
      EXPECT_EQ(before + 1, requests.size());
      continue;
    }
    ASSERT_EQ(3, r);
    EXPECT_EQ(atr, sim::Bytes(out.begin(), out.begin() + 3));
    EXPECT_EQ(3, ctx.resultLength);
    EXPECT_EQ(6, ctx.state);
    EXPECT_EQ(sim::ReplyFrame(0, atr), link.Reply(9, 11));
    // A resend of the same request, not a re-read.
    ASSERT_EQ(before + (link.serial() ? 1 : 2), requests.size());
    for (std::size_t i = before; i < requests.size(); ++i)
      EXPECT_EQ(sim::RequestFrame(0xFF, 0x03, {}), requests[i].raw);
  }
}

TEST_P(ExecutorTest, OnlyFramesWithAcknowledgementStatusEndInABadReply) {
  if (link.serial()) GTEST_SKIP() << "the serial link waits for an answer behind such a frame";
  const sim::Bytes frame = AckStatusFrames()[1].frame;
  link.reader->SetResponder([frame](const sim::Request&) { return sim::Reaction{sim::Send{frame}}; });
  std::array<std::uint8_t, VLM_ANSWER_DATA_ROOM> out{};
  out.fill(0xEE);
  ctx.resultLength = 77;
  EXPECT_EQ(ERR_BAD_REPLY, VLM_GetIccAtr(&ctx, out.data()));
  EXPECT_EQ(4u, link.reader->RequestCount());
  EXPECT_EQ(77, ctx.resultLength);
  EXPECT_NE(6, ctx.state);
  EXPECT_EQ(0xEE, out[0]);
}

TEST_P(ExecutorTest, RequestDataUpTo261Bytes) {
  sim::Bytes data(261);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  link.reader->Queue(sim::AckThenAnswer(0, {}));
  link.Ask(0x0E, data);
  ASSERT_EQ(0, VLM_PubCommandsThread(&ctx));
  ASSERT_EQ(1u, link.reader->RequestCount());
  // 261 data bytes plus the 8 around them.
  EXPECT_EQ(269u, link.reader->Requests()[0].raw.size());
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x0E, data), link.reader->Requests()[0].raw);

  // With 262 bytes the call ends with -1 in state 1, before anything is sent. The wait for a
  // second request below therefore has to run out.
  data.push_back(0xAA);
  link.Ask(0x0E, data);
  EXPECT_EQ(-1, VLM_PubCommandsThread(&ctx));
  EXPECT_EQ(1, ctx.state);
  EXPECT_FALSE(link.reader->WaitForRequests(2, 200));
}

TEST_P(ExecutorTest, UnknownTransportSendsNothing) {
  link.reader->Queue(sim::AnswerOnly(0, {1}));
  link.Ask(0x21);
  ctx.transport = 7;
  // A port within the accepted range, so that DirectTransmit gets past its port check and fails on
  // the transport.
  ctx.readerPort = 10003;
  EXPECT_EQ(ERR_SEND_FAILED, VLM_PubCommandsThread(&ctx));
  EXPECT_EQ(2, ctx.state);
  EXPECT_EQ(ERR_SEND_FAILED, VLM_Transceiver_Thread(&ctx));
  EXPECT_EQ(ERR_SEND_FAILED, DirectTransmit(&ctx));
  EXPECT_FALSE(link.reader->WaitForRequests(1, 200));
}

// A host runs the executor on a thread of its own and follows it through state.
TEST_P(ExecutorTest, WatcherSeesEachStep) {
  link.reader->Queue(sim::AckThenAnswer(0, {0x90, 0x00}, 250));
  link.Ask(0x03);
  ctx.state = -1;
  std::atomic<bool> done{false};
  int result = 1;
  std::thread host([&] {
    // The result is stored before done is set and read after the join, so a plain int is enough.
    result = GenericThread(&ctx);
    done = true;
  });
  std::vector<std::int16_t> seen;
  while (!done) {
    // Polls without pause and notes changes only. Short steps can still be missed, so the checks
    // below ask for a rising order and one long step, not for a complete list.
    const std::int16_t s = link.State();
    if (seen.empty() || seen.back() != s) seen.push_back(s);
  }
  host.join();
  // The loop may end before the last state was sampled, so it is read once more after the join.
  if (seen.back() != link.State()) seen.push_back(link.State());
  ASSERT_EQ(0, result);
  EXPECT_EQ(6, seen.back());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]) << i;
  // The gap between acknowledgement and answer is long enough to be seen.
  const std::int16_t waiting = link.kind() == Kind::Tcp ? 3 : 4;
  EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), waiting));
}

TEST_P(ExecutorTest, TransceiverTakesTheCallersFrameAsItStands) {
  // Any address and command; the reader's byte count comes back.
  const sim::Bytes request = sim::RequestFrame(0x07, 0x21, {0x01});
  link.reader->Queue(sim::AnswerOnly(0xCE, {}));
  link.reader->Queue(sim::AnswerOnly(0, {9, 8, 7}));
  std::memcpy(ctx.data, request.data(), request.size());
  ctx.dataLength = static_cast<std::uint16_t>(request.size());
  ASSERT_EQ(0, VLM_Transceiver_Thread(&ctx));
  // Counts the whole frame, 3 data bytes plus 8, where VLM_PubCommandsThread reports the data
  // alone.
  EXPECT_EQ(11, ctx.resultLength);
  EXPECT_EQ(6, ctx.state);
  auto requests = link.reader->Requests();
  ASSERT_EQ(2u, requests.size());
  // The frame was resent after the 0xCE answer with the caller's address 0x07 unchanged.
  EXPECT_EQ(request, requests[1].raw);

  ctx.dataLength = 281;  // beyond data: refused, nothing read past it
  // Puts the port in range, so the -1 from DirectTransmit is due to the length and not to the
  // port.
  ctx.readerPort = 10001;
  EXPECT_EQ(-1, VLM_Transceiver_Thread(&ctx));
  EXPECT_EQ(-1, DirectTransmit(&ctx));
}

TEST_P(ExecutorTest, Slow_TransceiverDoesNotReread) {
  if (link.kind() == Kind::Tcp) GTEST_SKIP() << "TCP has no answer time-out code";
  const sim::Bytes request = sim::RequestFrame(0xFF, 0x03, {});
  link.reader->Queue({sim::Send{sim::AckBytes()}});
  std::memcpy(ctx.data, request.data(), request.size());
  ctx.dataLength = static_cast<std::uint16_t>(request.size());
  EXPECT_EQ(ERR_ANSWER_TIMEOUT, VLM_Transceiver_Thread(&ctx));
  // The transceiver stops at the missing answer. Within 300 ms no second request may appear,
  // neither a resend nor a re-read.
  EXPECT_FALSE(link.reader->WaitForRequests(2, 300));
}

TEST_P(ExecutorTest, DirectTransmitNeedsAReaderPortOfTheRange) {
  const sim::Bytes request = sim::RequestFrame(0xFF, 0xE4, {});
  std::memcpy(ctx.data, request.data(), request.size());
  ctx.dataLength = static_cast<std::uint16_t>(request.size());
  const int udpPort = ctx.readerPort;
  if (link.kind() != Kind::Udp) {
    // Only UDP sends to readerPort; the others must still carry one of the range.
    for (int port : {9999, 10008, -10000}) {
      ctx.readerPort = port;
      EXPECT_EQ(-17, DirectTransmit(&ctx)) << port;
    }
    EXPECT_FALSE(link.reader->WaitForRequests(1, 100));
    for (int port : {10000, 10007}) {
      link.reader->Queue(sim::AnswerOnly(0, {0x20, 0x24}));
      ctx.readerPort = port;
      // Success is the byte count of the answer, 2 data bytes plus 8, and not 0 as with the other
      // executor functions. Both ends of the range are accepted.
      EXPECT_EQ(10, DirectTransmit(&ctx)) << port;
      EXPECT_EQ(10, ctx.resultLength);
    }
    EXPECT_EQ(2u, link.reader->RequestCount());
  } else {
    ctx.readerPort = 9999;
    EXPECT_EQ(-17, DirectTransmit(&ctx));
    ctx.readerPort = udpPort;  // the simulated reader's port is the system's choice
    EXPECT_EQ(udpPort >= 10000 && udpPort <= 10007 ? 10 : -17, DirectTransmit(&ctx));
  }
}

}  // namespace
