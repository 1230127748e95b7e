// The command runner: the request it builds, the answer view it gives back, and what it refuses.
#include <gtest/gtest.h>

#include <cstring>

#include "common/commands.h"
#include "common/frame.h"
#include "exchange.h"
#include "link_rig.h"

namespace {

// An answer frame as a reader sends it, with reply the count that the exchange read of it.
struct Received {
  sim::Bytes bytes;
  int reply;
};

TEST(AnswerView, ViewsOnlyAFrameThatCameWhole) {
  const sim::Bytes frame = sim::ReplyFrame(0x07, {0x11, 0x22, 0x33});  // 11 bytes
  sim::Bytes announcesMore = frame;
  announcesMore[4] = 0x05;  // the header announces 5 data bytes, 3 came
  struct Case {
    const char* what;
    Received read;
    int capacity;
    bool whole;
    int outcome;  // with -4 for a refused answer
  };
  const Case cases[] = {
      {"whole", {frame, 11}, 64, true, 0},
      {"exchange failed", {frame, -10}, 64, false, -10},
      {"no acknowledgement", {frame, -1001}, 64, false, -1001},
      {"shorter than its header", {announcesMore, 11}, 64, false, -4},
      {"shorter than a frame", {frame, FRAME_OVERHEAD - 1}, 64, false, -4},
      {"more than the buffer", {frame, 11}, 10, false, -4},
  };
  for (const Case& c : cases) {
    std::uint8_t buffer[64] = {};
    std::memcpy(buffer, c.read.bytes.data(), c.read.bytes.size());
    const AnswerView answer = ViewAnswer(buffer, c.capacity, c.read.reply);
    EXPECT_EQ(c.whole, answer.whole()) << c.what;
    EXPECT_EQ(c.outcome, answer.Outcome(-4)) << c.what;
    EXPECT_EQ(c.read.reply, answer.reply) << c.what;
    if (c.whole) continue;
    // Nothing of a refused answer can be read.
    EXPECT_EQ(0, answer.length) << c.what;
    EXPECT_FALSE(answer.Has(1)) << c.what;
    EXPECT_EQ(0, answer.At(0)) << c.what;
  }
}

TEST(AnswerView, DataStayInsideTheAnswer) {
  const sim::Bytes frame = sim::ReplyFrame(0x07, {0x11, 0x22, 0x33});
  std::uint8_t buffer[64];
  std::memset(buffer, 0xEE, sizeof buffer);
  std::memcpy(buffer, frame.data(), frame.size());
  const AnswerView answer = ViewAnswer(buffer, sizeof buffer, static_cast<int>(frame.size()));
  ASSERT_TRUE(answer.whole());
  EXPECT_EQ(0x07, answer.status);
  EXPECT_EQ(3, answer.length);
  EXPECT_EQ(buffer + FRAME_HEADER_SIZE, answer.data);
  EXPECT_TRUE(answer.Has(3));
  EXPECT_FALSE(answer.Has(4));
  EXPECT_EQ(0x33, answer.At(2));
  // The CRC behind the data and the buffer's rest read as nothing.
  EXPECT_EQ(0, answer.At(3));
  EXPECT_EQ(0, answer.At(-1));
  // A copy views the same bytes.
  const AnswerView copy = answer;
  EXPECT_EQ(answer.data, copy.data);
}

class RunCommandTest : public testing::TestWithParam<Link> {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.ok()); }
  LinkRig rig{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Links, RunCommandTest, testing::Values(Link::Serial, Link::Udp, Link::Tcp), LinkParamName);

TEST_P(RunCommandTest, RequestThatDoesNotFitIsNotSent) {
  const std::uint8_t data[32] = {};
  std::uint8_t buffer[32];
  const AnswerView answer = RunCommand(rig.comm, 1, CMD_LOOPBACK, data, sizeof buffer - FRAME_OVERHEAD + 1, buffer,
                                       sizeof buffer, 1000);
  EXPECT_EQ(EXCHANGE_ERR_REQUEST_TOO_LONG, answer.reply);
  EXPECT_FALSE(answer.whole());
  EXPECT_EQ(-12, answer.Outcome(-4));
  const AnswerView negative = RunCommand(rig.comm, 1, CMD_LOOPBACK, data, -1, buffer, sizeof buffer, 1000);
  EXPECT_EQ(EXCHANGE_ERR_REQUEST_TOO_LONG, negative.reply);

  EXPECT_EQ(0u, rig.reader->RequestCount());
}

TEST_P(RunCommandTest, EachModeSendsTheRequestAndViewsTheAnswer) {
  struct Case {
    ExchangeMode mode;
    sim::Reaction reaction;
  };
  const Case cases[] = {
      {ExchangeMode::Acknowledged, sim::AckThenAnswer(0x00, {0xA1, 0xA2})},
      {ExchangeMode::FastAck, sim::AckThenAnswer(0x00, {0xA1, 0xA2})},
      {ExchangeMode::Direct, sim::AnswerOnly(0x00, {0xA1, 0xA2})},
  };
  const std::uint8_t data[] = {0x01, 0x02, 0x03};
  std::size_t sent = 0;
  for (const Case& c : cases) {
    rig.reader->Queue(c.reaction);
    std::uint8_t buffer[64];
    const AnswerView answer = RunCommand(rig.comm, Low(0x01FE), CMD_LOOPBACK, data, sizeof data, buffer, sizeof buffer,
                                         2000, c.mode);
    ASSERT_EQ(0, answer.Outcome(-4)) << static_cast<int>(c.mode);
    EXPECT_EQ(sim::ReplyFrame(0x00, {0xA1, 0xA2}), sim::Bytes(buffer, buffer + answer.reply));
    EXPECT_EQ(2, answer.length);
    EXPECT_EQ(0xA2, answer.At(1));
    ASSERT_TRUE(rig.reader->WaitForRequests(++sent, 1000));
    // A machine number goes out as its low byte.
    EXPECT_EQ(sim::RequestFrame(0xFE, CMD_LOOPBACK, {0x01, 0x02, 0x03}), rig.reader->Requests().back().raw);
  }
}

}  // namespace
