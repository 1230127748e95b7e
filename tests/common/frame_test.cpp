/*
 * Pins the frame format byte by byte. The CRC is checked against known values first, then the
 * fixed frames are checked with it, and frames built by PrepareBytes are compared with both. The
 * last test damages a copy to show that a wrong CRC is noticed.
 */
#include "common/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/commands.h"

namespace {

std::vector<std::uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> v;
  for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
  return v;
}

TEST(Crc16, CheckValues) {
  const char* digits = "123456789";
  EXPECT_EQ(0x8C35, CalcCrc16(9, reinterpret_cast<const std::uint8_t*>(digits)));
  // The CRC leaves out the last three bytes of a frame: it covers 5 of the 8 in RereadRequest and
  // 6 of the 9 in AckFrame.
  EXPECT_EQ(0xB7ED, CalcCrc16(5, RereadRequest));
  EXPECT_EQ(0x3C51, CalcCrc16(6, AckFrame));
  EXPECT_EQ(0xC78C, CalcCrc16(0, AckFrame));
}

TEST(Crc16, OneStepEqualsTheTableRule) {
  std::uint16_t crc = CRC16_INITIAL;
  for (char c : std::string("123456789")) UpdateCrc16(static_cast<std::uint8_t>(c), &crc);
  EXPECT_EQ(0x8C35, crc);
  // Entry i is the CRC of byte i from 0.
  EXPECT_EQ(0x0000, Crc16Table[0]);
  EXPECT_EQ(0x1021, Crc16Table[1]);
  EXPECT_EQ(0x1EF0, Crc16Table[255]);
}

TEST(FixedFrames, AreSelfConsistent) {
  EXPECT_TRUE(FrameCrcMatches(AckFrame, 9));
  EXPECT_TRUE(FrameCrcMatches(RereadRequest, 8));
  EXPECT_EQ(9, FrameLengthFromHeader(AckFrame));
  EXPECT_EQ(8, FrameLengthFromHeader(RereadRequest));
}

TEST(PrepareBytes, RequestWithoutData) {
  std::uint8_t out[8];
  int length = 0;
  ASSERT_EQ(8, PrepareBytes(0xFF, CMD_REREAD, nullptr, &length, out));
  EXPECT_EQ(0, std::memcmp(out, RereadRequest, 8));
  EXPECT_EQ(0, length);
}

TEST(PrepareBytes, RequestWithData) {
  const std::uint8_t data[] = {0x01, 0x00, 0x00};
  std::uint8_t out[16] = {};
  int length = 3;
  // Eleven is 5 header bytes, 3 of data, 2 of CRC and the closing 0xC1.
  ASSERT_EQ(11, PrepareBytes(0x05, CMD_ICC_RESET, data, &length, out));
  auto expect = Bytes({0xC0, 0x05, 0x03, 0x00, 0x03, 0x01, 0x00, 0x00});
  EXPECT_EQ(0, std::memcmp(out, expect.data(), expect.size()));
  std::uint16_t crc = CalcCrc16(8, out);
  EXPECT_EQ(crc >> 8, out[8]);
  EXPECT_EQ(crc & 0xFF, out[9]);
  EXPECT_EQ(0xC1, out[10]);
  // The buffer started as zeros, so this shows that the byte behind the frame was left alone.
  EXPECT_EQ(0, out[11]);
}

TEST(PrepareBytes, LongDataCarriesBigEndianLength) {
  std::vector<std::uint8_t> data(292, 0x5A);
  std::vector<std::uint8_t> out(300);
  int length = 292;
  // 292 is 0x0124, split into 01 and 24 below, and 8 framing bytes bring the total to 300.
  ASSERT_EQ(300, PrepareBytes(0x01, CMD_ICC_APDU, data.data(), &length, out.data()));
  EXPECT_EQ(0x01, out[3]);
  EXPECT_EQ(0x24, out[4]);
  EXPECT_TRUE(FrameCrcMatches(out.data(), 300));
}

TEST(FrameCrc, DamageIsSeen) {
  std::uint8_t frame[9];
  std::memcpy(frame, AckFrame, 9);
  // Byte 5 lies within the 6 bytes the CRC covers.
  frame[5] ^= 1;
  EXPECT_FALSE(FrameCrcMatches(frame, 9));
  EXPECT_FALSE(FrameCrcMatches(frame, 7));
}

}  // namespace
