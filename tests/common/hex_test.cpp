/*
 * Holds the hex conversions to exact output in both directions, with filler behind the result to
 * show where writing stops.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct DspCase {
  const char* text;
  // Counts bytes written, not characters read: "0a1B" needs 2.
  int n;
  std::vector<unsigned char> bytes;
};

TEST(Hex, TextToBytes) {
  const DspCase cases[] = {
      {"0a1B", 2, {0x0A, 0x1B}},
      {"ffFF", 2, {0xFF, 0xFF}},
      {"G1", 1, {0x01}},   // not a digit: the low bits of the same arithmetic
      {"g1", 1, {0x01}},
      {" 5", 1, {0x05}},
      {"0a1B", 0, {}},
  };
  for (const auto& c : cases) {
    unsigned char out[8];
    std::memset(out, 0xEE, sizeof out);
    SVC_DSP_2_HEX(c.text, out, c.n);
    for (std::size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(c.bytes[i], out[i]) << c.text;
    // The filler right behind the last expected byte must survive. For n = 0 that is out[0], so
    // nothing at all may be written.
    EXPECT_EQ(0xEE, out[c.bytes.size()]) << c.text;
  }
}

TEST(Hex, BytesToTextWritesNoTerminator) {
  const unsigned char bytes[] = {0x00, 0xFF, 0x9A};
  char text[8];
  std::memset(text, '#', sizeof text);
  EXPECT_EQ(3, SVC_HEX_2_DSP(bytes, text, 3));
  EXPECT_EQ(0, std::memcmp(text, "00FF9A#", 7));
  // A count of 0 or less writes nothing, so text[0] is still the '0' from the first call.
  EXPECT_EQ(0, SVC_HEX_2_DSP(bytes, text, 0));
  EXPECT_EQ(0, SVC_HEX_2_DSP(bytes, text, -1));
  EXPECT_EQ('0', text[0]);
  EXPECT_EQ("00FF9A", HexText(bytes, 3));
  EXPECT_EQ("", HexText(bytes, 0));
}

TEST(Hex, EveryByteRoundTrips) {
  unsigned char all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  // Two digits for each of the 256 bytes, with no room for a terminator.
  char text[512];
  SVC_HEX_2_DSP(all, text, 256);
  unsigned char back[256];
  SVC_DSP_2_HEX(text, back, 256);
  EXPECT_EQ(0, std::memcmp(all, back, 256));
}

}  // namespace
