// How the frame readers and the serial send spend their time: a reader waits in the system up
// to its limit and takes what the link delivers through the byte source in place; a send
// ends by the line's write time-out.
#include <gtest/gtest.h>

#include <vector>

#include "byte_source.h"
#include "clocks.h"
#include "common/com_table.h"
#include "krelvo/serial_link.h"
#include "link_rig.h"
#include "platform/receive.h"
#include "platform/time.h"
#include "silent_line.h"

namespace {

using testlib::InPlace;
using testlib::kPiece;
using testlib::ScriptedSource;
using testlib::ThreadCpuMs;

using Reader = int (*)(LinkRig& rig, std::uint32_t t1, std::uint32_t t2, std::uint8_t* buffer, int capacity);

struct ReaderCase {
  const char* name;
  Link link;
  Reader read;
};

const ReaderCase kReaders[] = {
    {"SerialFrame", Link::Serial,
     [](LinkRig&, std::uint32_t t1, std::uint32_t t2, std::uint8_t* b, int c) {
       return ComReadFrame(LinkRig::kCom, t1, t2, b, c);
     }},
    {"SerialAck", Link::Serial,
     [](LinkRig&, std::uint32_t t1, std::uint32_t t2, std::uint8_t* b, int c) {
       return ComReadAckFrame(LinkRig::kCom, t1, t2, b, c);
     }},
    {"UdpConnection", Link::Udp,
     [](LinkRig& rig, std::uint32_t t1, std::uint32_t t2, std::uint8_t* b, int c) {
       return UdpConnReadFrame(rig.udp, t1, t2, b, c);
     }},
    {"UdpSocket", Link::Udp,
     [](LinkRig& rig, std::uint32_t t1, std::uint32_t t2, std::uint8_t* b, int c) {
       return UdpReadFrame(rig.udp.socket, rig.udp.ip, t1, t2, b, c);
     }},
    {"Tcp", Link::Tcp,
     [](LinkRig& rig, std::uint32_t t1, std::uint32_t t2, std::uint8_t* b, int c) {
       return TcpReadFrame(rig.tcp.socket, t1, t2, b, c);
     }},
};

class ReaderWaitTest : public testing::TestWithParam<ReaderCase> {};

INSTANTIATE_TEST_SUITE_P(Readers, ReaderWaitTest, testing::ValuesIn(kReaders),
                         [](const testing::TestParamInfo<ReaderCase>& p) { return std::string(p.param.name); });

// A peer that never answers: the reader sleeps in the system until its limit and gives up
// right after it, not a receive time-out later.
TEST_P(ReaderWaitTest, Slow_SilenceCostsNoProcessorAndEndsAtTheLimit) {
  LinkRig rig(GetParam().link);
  ASSERT_TRUE(rig.ok());
  std::uint8_t buffer[300];
  const double cpuBefore = ThreadCpuMs();
  const std::uint32_t start = platform::TickCount();
  EXPECT_EQ(-1, GetParam().read(rig, 1000, 500, buffer, sizeof buffer));
  const std::uint32_t spent = platform::TickCount() - start;
  const double cpu = ThreadCpuMs() - cpuBefore;
  EXPECT_GE(spent, 1500u);
  EXPECT_LT(spent, 1750u);
  // Under 15 ms for a 1.5 s wait: the 30 ms a 3 s wait may cost, halved.
  if (cpuBefore >= 0) {
    EXPECT_LT(cpu, 15.0) << "ms of processor time in a 1.5 s wait";
  }
}

// Every reader takes its bytes only through the source in place: a frame handed out in
// pieces, with nothing between them, is read whole.
TEST_P(ReaderWaitTest, FrameInPiecesFromTheSourceInPlace) {
  LinkRig rig(GetParam().link);
  ASSERT_TRUE(rig.ok());
  const sim::Bytes frame = sim::ReplyFrame(0, {0x90, 0x00, 0x11, 0x22});
  const auto cut = [&](std::size_t from, std::size_t to) { return sim::Bytes(frame.begin() + from, frame.begin() + to); };
  // A datagram is whole or nothing: the UDP readers get the frame in one.
  std::vector<sim::Bytes> pieces = GetParam().link == Link::Udp
                                       ? std::vector<sim::Bytes>{frame}
                                       : std::vector<sim::Bytes>{cut(0, 2), cut(2, 7), cut(7, frame.size())};
  ScriptedSource source({pieces.size(), kPiece}, pieces);
  InPlace inPlace(source);
  std::uint8_t buffer[300] = {};
  const std::uint32_t start = platform::TickCount();
  EXPECT_EQ(static_cast<int>(frame.size()), GetParam().read(rig, 1000, 1000, buffer, sizeof buffer));
  EXPECT_LT(platform::TickCount() - start, 500u);
  EXPECT_EQ(frame, sim::Bytes(buffer, buffer + frame.size()));
}

TEST(TcpReaderSource, ClosedAndFailedReceivesKeepTheirCodes) {
  LinkRig rig(Link::Tcp);
  ASSERT_TRUE(rig.ok());
  const struct {
    const char* name;
    platform::Arrival arrival;
    int expected;
  } cases[] = {
      {"closed", {platform::Outcome::kClosed, 0, 0, 0}, -11},
      {"failed", {platform::Outcome::kFailed, 0, platform::net::kConnectionReset, 0}, -13},
  };
  for (const auto& c : cases) {
    ScriptedSource source({kPiece, c.arrival}, {sim::Bytes{0xC0, 0x00}});
    InPlace inPlace(source);
    std::uint8_t buffer[300];
    EXPECT_EQ(c.expected, TcpReadFrame(rig.tcp.socket, 1000, 1000, buffer, sizeof buffer)) << c.name;
  }
}

class SerialSendTest : public testing::Test {
 protected:
  static constexpr int kCom = 4;
  void SetUp() override {
    ASSERT_TRUE(line.ok());
    ASSERT_EQ(0, InitCom(kCom, 115200));
  }
  void TearDown() override { CloseCom(kCom); }

  testlib::SilentLine line{"krsend", kCom};
};

// The send clears the line's output first, so only a request larger than the line holds
// meets a full line; the line's write time-outs are shortened to keep the test quick.
TEST_F(SerialSendTest, Slow_LineThatStopsReadingFailsTheSendByItsWriteTimeout) {
  const std::vector<std::uint8_t> request(60000, 0x5A);
  const struct {
    std::uint32_t constant, multiplier;
  } lines[] = {{300, 0}, {100, 0}, {600, 0}};
  for (const auto& l : lines) {
    ASSERT_TRUE(platform::SerialSetTimeouts(GetCOMHandle(kCom), {0, 0, 1000, l.multiplier, l.constant}));
    const std::uint32_t start = platform::TickCount();
    EXPECT_EQ(-3, ComSendBytes(kCom, request.data(), static_cast<int>(request.size())));
    const std::uint32_t spent = platform::TickCount() - start;
    EXPECT_GE(spent + 20, l.constant);
    EXPECT_LT(spent, l.constant + 150) << "write time-out " << l.constant << " ms";
  }
}

}  // namespace
