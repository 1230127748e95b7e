#include "platform/serial.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/time.h"
#include "sim/pty.h"

namespace {

// The folder comes first because the other two members take its path.
class SerialTest : public ::testing::Test {
 protected:
  sim::TempFolder folder{"serial"};
  sim::ComPortDir dir{folder.path()};
  sim::PseudoTerminal line{folder.path(), 7};
};

TEST_F(SerialTest, ComNumberMapsIntoTheFolder) {
  EXPECT_EQ(folder.path() + "/COM7", platform::SerialDevicePath(7));
  ASSERT_TRUE(line.ok());
}

TEST_F(SerialTest, SecondOpenFailsUntilTheFirstCloses) {
  auto h = platform::SerialOpen(7);
  ASSERT_NE(platform::kInvalidSerial, h);
  // The open is exclusive even within one process. COM8 below fails for another reason: the folder
  // has no such port.
  EXPECT_EQ(platform::kInvalidSerial, platform::SerialOpen(7));
  EXPECT_TRUE(platform::SerialClose(h));
  auto again = platform::SerialOpen(7);
  EXPECT_NE(platform::kInvalidSerial, again);
  platform::SerialClose(again);
  EXPECT_EQ(platform::kInvalidSerial, platform::SerialOpen(8));
}

TEST_F(SerialTest, EveryKeptRateReachesTheLine) {
  auto h = platform::SerialOpen(7);
  ASSERT_NE(platform::kInvalidSerial, h);
  for (int baud : {1200, 2400, 4800, 9600, 19200, 28800, 57600, 115200, 921600}) {
    // Wine's serial driver knows only the termios rates, and 28800 is none of them.
    if (baud == 28800 && std::getenv("READER_UNDER_WINE") != nullptr) continue;
    EXPECT_TRUE(platform::SerialSetLine(h, baud));
    EXPECT_EQ(baud, line.Baud());
    EXPECT_EQ(baud, platform::SerialGetBaud(h));
  }
  // A refused rate leaves the last good one, 921600, in force.
  EXPECT_FALSE(platform::SerialSetLine(h, 0));
  EXPECT_EQ(921600, line.Baud());
  platform::SerialClose(h);
}

TEST_F(SerialTest, ReadReturnsWhenAllBytesAreThere) {
  auto h = platform::SerialOpen(7);
  // The third value is the read's total timeout in milliseconds, so finishing within 500 shows
  // that the read ended on its fourth byte and not on the clock.
  ASSERT_TRUE(platform::SerialSetTimeouts(h, {0, 0, 1000, 5, 50}));
  line.Write({1, 2, 3, 4, 5, 6});
  std::uint8_t buf[4];
  std::uint32_t got = 0;
  auto start = platform::TickCount();
  ASSERT_TRUE(platform::SerialRead(h, buf, 4, &got));
  EXPECT_EQ(4u, got);
  EXPECT_LT(platform::TickCount() - start, 500u);
  // The two bytes left over from the first read are still queued, starting with 5.
  ASSERT_TRUE(platform::SerialRead(h, buf, 2, &got));
  EXPECT_EQ(2u, got);
  EXPECT_EQ(5, buf[0]);
  platform::SerialClose(h);
}

TEST_F(SerialTest, Slow_ReadWaitsItsTotalTimeoutForMissingBytes) {
  auto h = platform::SerialOpen(7);
  ASSERT_TRUE(platform::SerialSetTimeouts(h, {0, 0, 1000, 5, 50}));
  line.Write({9});
  std::uint8_t buf[4];
  std::uint32_t got = 0;
  auto start = platform::TickCount();
  // A timeout is not a failure: the read returns true, and only got (1 of 4) shows that bytes are
  // missing.
  ASSERT_TRUE(platform::SerialRead(h, buf, 4, &got));
  auto waited = platform::TickCount() - start;
  EXPECT_EQ(1u, got);
  EXPECT_GE(waited, 1000u);
  EXPECT_LT(waited, 3000u);
  platform::SerialClose(h);
}

TEST_F(SerialTest, ImmediateReadsReturnWhatIsQueued) {
  auto h = platform::SerialOpen(7);
  ASSERT_TRUE(platform::SerialSetTimeouts(h, {platform::kReadReturnsAtOnce, 0, 0, 5, 50}));
  std::uint8_t buf[4];
  // Starts at 9 so that the read has to store the 0 itself.
  std::uint32_t got = 9;
  auto start = platform::TickCount();
  ASSERT_TRUE(platform::SerialRead(h, buf, 4, &got));
  EXPECT_EQ(0u, got);
  EXPECT_LT(platform::TickCount() - start, 200u);
  platform::SerialClose(h);
}

TEST_F(SerialTest, WriteReachesTheFarEndAndPurgeDropsInput) {
  auto h = platform::SerialOpen(7);
  ASSERT_TRUE(platform::SerialSetTimeouts(h, {0, 0, 200, 5, 50}));
  const std::uint8_t out[] = {0xC0, 0xFF, 0xE8};
  std::uint32_t written = 0;
  ASSERT_TRUE(platform::SerialWrite(h, out, 3, &written));
  EXPECT_EQ(3u, written);
  EXPECT_TRUE(platform::SerialDrainWithin(h, 1000));
  EXPECT_EQ(std::vector<std::uint8_t>({0xC0, 0xFF, 0xE8}), line.Read(16, 1000));

  line.Write({1, 2, 3});
  platform::SleepMs(50);
  EXPECT_TRUE(platform::SerialPurge(h, platform::kPurgeClearInput | platform::kPurgeClearOutput));
  std::uint8_t buf[3];
  std::uint32_t got = 0;
  ASSERT_TRUE(platform::SerialRead(h, buf, 3, &got));
  EXPECT_EQ(0u, got);
  EXPECT_TRUE(platform::SerialSetDtr(h, true));
  platform::SerialClose(h);
}

TEST_F(SerialTest, PortListComesFromTheFolder) {
  // Added out of order beside the fixture's COM7, so the 1, 3, 7 below shows that the list is
  // sorted by number.
  sim::PseudoTerminal third(folder.path(), 3);
  sim::PseudoTerminal first(folder.path(), 1);
  int ports[8];
  ASSERT_EQ(3u, platform::SerialListPorts(ports, 8));
  EXPECT_EQ(1, ports[0]);
  EXPECT_EQ(3, ports[1]);
  EXPECT_EQ(7, ports[2]);
  // The result is the number of ports stored, limited by the room given, not the three that exist.
  EXPECT_EQ(1u, platform::SerialListPorts(ports, 1));
}

}  // namespace
