// How the reply readers and the serial send spend their time: a reader waits in the system up
// to its limit and takes what the link delivers through the byte source in place; a send
// ends by the line's write time-out, drain included.
#include <vector>

#include "byte_source.h"
#include "clocks.h"
#include "common/com_table.h"
#include "links.h"
#include "platform/receive.h"
#include "platform/serial.h"
#include "platform/time.h"
#include "reader_link.h"
#include "silent_line.h"

namespace {

using testlib::InPlace;
using testlib::ScriptedSource;
using testlib::ThreadCpuMs;
using vtest::Kind;

int ReadReply(vtest::ReaderLink& link) {
  switch (link.kind()) {
    case Kind::Serial: return velmara::ComRecvReply(&link.ctx);
    case Kind::Udp: return velmara::UdpRecvReply(&link.ctx);
    case Kind::Tcp: return velmara::TcpRecvReply(velmara::SocketOf(&link.ctx), link.ctx.t1, link.ctx.t2, link.ctx.reply);
  }
  return 0;
}

class ReplyWaitTest : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Links, ReplyWaitTest, ::testing::Values(Kind::Serial, Kind::Udp, Kind::Tcp),
                         vtest::KindName);

// A reader that never answers: the reply reader sleeps in the system until its limit (t1 for
// the start of a reply on serial and TCP, t1 + t2 on UDP) and gives up right after it.
TEST_P(ReplyWaitTest, Slow_SilenceCostsNoProcessorAndEndsAtTheLimit) {
  vtest::ReaderLink link(GetParam());
  ASSERT_TRUE(link.ok());
  link.ctx.t1 = 1500;
  link.ctx.t2 = GetParam() == Kind::Udp ? 0 : 500;
  const double cpuBefore = ThreadCpuMs();
  const std::uint32_t start = platform::TickCount();
  const int r = ReadReply(link);
  const std::uint32_t spent = platform::TickCount() - start;
  const double cpu = ThreadCpuMs() - cpuBefore;
  EXPECT_EQ(GetParam() == Kind::Tcp ? -6 : ERR_NO_REPLY, r);
  EXPECT_GE(spent, 1500u);
  EXPECT_LT(spent, 1750u);
  // Under 30 ms for a 3 s wait.
  if (cpuBefore >= 0) {
    EXPECT_LT(cpu, 15.0) << "ms of processor time in a 1.5 s wait";
  }
}

// Every reply reader takes its bytes only through the source in place: stray bytes, then an
// acknowledgement and an answer in pieces of the stream's choosing.
TEST_P(ReplyWaitTest, AcknowledgedAnswerFromTheSourceInPlace) {
  vtest::ReaderLink link(GetParam());
  ASSERT_TRUE(link.ok());
  const sim::Bytes answer = sim::ReplyFrame(0, {1, 2, 3, 4});
  const sim::Bytes both = vtest::Concat(sim::AckBytes(), answer);
  // A datagram is whole or nothing; on serial the stray bytes come before the start byte.
  const std::vector<sim::Bytes> pieces =
      GetParam() == Kind::Udp
          ? std::vector<sim::Bytes>{both}
          : std::vector<sim::Bytes>{{0x00, 0x17, 0xC2}, sim::Bytes(both.begin() + 1, both.begin() + 11),
                                    sim::Bytes(both.begin() + 11, both.end())};
  ScriptedSource source(pieces);
  InPlace inPlace(source);
  const std::uint32_t start = platform::TickCount();
  const int r = ReadReply(link);
  EXPECT_LT(platform::TickCount() - start, 500u);
  if (GetParam() == Kind::Udp) {
    EXPECT_EQ(static_cast<int>(both.size()), r);
  } else {
    EXPECT_EQ(static_cast<int>(answer.size()), r);
  }
  EXPECT_EQ(sim::AckBytes(), link.Reply(0, 9));
  EXPECT_EQ(answer, link.Reply(9, static_cast<int>(answer.size())));
}

class SerialSendTest : public ::testing::Test {
 protected:
  static constexpr int kCom = 6;
  void SetUp() override {
    ASSERT_TRUE(line.ok());
    ASSERT_EQ(0, InitCom(kCom, 115200));
    // Fills what the line holds: from now on nothing more leaves the port.
    const std::vector<std::uint8_t> filler(1 << 20, 0x5A);
    std::uint32_t written = 0;
    ASSERT_TRUE(platform::SerialWriteWithin(ComHandleTable[kCom], filler.data(), static_cast<std::uint32_t>(filler.size()),
                                            300, &written));
    ASSERT_LT(written, filler.size());
  }
  void TearDown() override { CloseCom(kCom); }

  testlib::SilentLine line{"vlmsend", kCom};
};

// The port's write time-outs: 50 ms plus 5 ms per byte, for the whole send and its drain.
TEST_F(SerialSendTest, Slow_LineThatStopsReadingFailsTheSendByItsWriteTimeout) {
  const std::vector<std::uint8_t> request(400, 0x5A);
  for (std::uint16_t count : {20, 100, 400}) {
    const std::uint32_t limit = 50 + 5u * count;
    const std::uint32_t start = platform::TickCount();
    EXPECT_EQ(-3, velmara::ComSendBytes(kCom, request.data(), count)) << count << " bytes";
    const std::uint32_t spent = platform::TickCount() - start;
    EXPECT_GE(spent + 20, limit) << count << " bytes";
    EXPECT_LT(spent, limit + 150) << count << " bytes";
  }
}

}  // namespace
