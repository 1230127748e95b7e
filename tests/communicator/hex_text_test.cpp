#include "hex_text_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(HexText, Str2HexConvertsWholePairsOnly) {
  struct Case {
    const char* text;
    int textLength;
    Bytes bytes;
  };
  const Case cases[] = {
      {"0a1B", 4, {0x0A, 0x1B}}, {"0a1B", 3, {0x0A}},  // the odd last character is ignored
      {"0a1B", 1, {}},           {"0a1B", 0, {}},
      {"0a1B", -3, {}},          {"fF00aA9c", 8, {0xFF, 0x00, 0xAA, 0x9C}},
      {"G1 5", 4, {0x01, 0x05}},  // not digits: the low bits of the same arithmetic
  };
  for (const auto& c : cases) {
    unsigned char out[8];
    // No expected byte is 0xEE, and the longest result takes 4 of the 8 bytes, so the place behind
    // it must still hold the marker. For lengths 1, 0 and -3 that place is out[0]: nothing may be
    // written.
    std::memset(out, 0xEE, sizeof out);
    KV_Str2Hex(out, reinterpret_cast<const unsigned char*>(c.text), c.textLength);
    EXPECT_EQ(c.bytes, Bytes(out, out + c.bytes.size())) << c.text << "/" << c.textLength;
    EXPECT_EQ(0xEE, out[c.bytes.size()]) << c.text << "/" << c.textLength;
  }
}

TEST(HexText, Hex2StrWritesTwoUpperCaseCharactersPerByteAndNoTerminator) {
  struct Case {
    Bytes bytes;
    int byteCount;
    std::string text;
  };
  const Case cases[] = {
      {{0x00, 0xFF}, 2, "00FF"},
      {{0x12, 0xAB, 0x9C}, 3, "12AB9C"},
      {{0x12, 0xAB, 0x9C}, 1, "12"},
      {{0x12}, 0, ""},
      {{0x12}, -1, ""},
  };
  for (const auto& c : cases) {
    unsigned char out[8];
    std::memset(out, '#', sizeof out);
    KV_Hex2Str(out, c.bytes.data(), c.byteCount);
    EXPECT_EQ(c.text, std::string(reinterpret_cast<char*>(out), c.text.size()));
    EXPECT_EQ('#', out[c.text.size()]) << c.text;
  }
}

std::string ReferenceHex(const Bytes& bytes) {
  std::string text;
  char pair[3];
  for (unsigned char b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text;
}

TEST(HexText, BytesToHexStringReplacesTheTextAcrossPieceBoundaries) {
  // The sizes lie around 60 and its multiples, to catch a byte lost or doubled where two pieces
  // meet; size 0 must still remove the old text.
  for (int size : {0, 1, 59, 60, 61, 120, 121, 300}) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i)
      bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 37 + 11);
    Krelvo::string text("old text");
    BytesToHexString(bytes, text);
    EXPECT_EQ(ReferenceHex(bytes), std::string(text.c_str())) << size;
    EXPECT_EQ(2 * size, text.length()) << size;
  }
}

TEST(HexText, RemoveSpacesClosesUpOnlyBlanksInTheGivenLength) {
  struct Case {
    std::string text;
    int length;
    std::string result;
  };
  std::string spaced, closed;
  // Letters at even places, blanks at odd ones: 600 characters must close up to 300.
  for (int i = 0; i < 600; ++i) {
    spaced += (i % 2) ? ' ' : static_cast<char>('a' + i % 26);
    if (i % 2 == 0) closed += static_cast<char>('a' + i % 26);
  }
  const Case cases[] = {
      {"01 02  03", 9, "010203"},
      {"   ", 3, ""},
      {"abc", 3, "abc"},
      {"a\tb\n", 4, "a\tb\n"},  // blanks only
      {"a bc d", 3, "ab"},      // the rest of the text is cut off
      {"abc", 0, ""},
      {spaced, 600, closed},
  };
  for (const auto& c : cases) {
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back('\0');
    buffer.push_back('#');
    // The return value is the new length, and the text must end there: "a bc d" with length 3
    // covers "a b" and gives 2.
    EXPECT_EQ(static_cast<int>(c.result.size()), RemoveSpaces(buffer.data(), c.length)) << c.text;
    EXPECT_STREQ(c.result.c_str(), buffer.data()) << c.text;
  }
}

}  // namespace
