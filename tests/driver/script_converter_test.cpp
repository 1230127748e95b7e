#include "script_converter_internal.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "sim/pty.h"
#include "velmara/reader_context.h"

namespace {

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

// Bytes from hex text; blanks are for reading only.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes Repeat(const Bytes& piece, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

const Bytes kEndMarker(8, 0xFF);
constexpr std::size_t kGuard = 2048;  // beyond any slack a faulty converter might take
constexpr std::uint8_t kGuardByte = 0xA5;

struct Converted {
  int headSize = -1;
  int bodySize = -1;
  Bytes head;  // what the converter reports as written
  Bytes body;
};

class ScriptConverter : public ::testing::Test {
 protected:
  std::string Write(const std::string& content) {
    return testlib::WriteFile(folder_.File("script" + std::to_string(files_++) + ".txt"), content);
  }

  // Sizes the buffers with the size query, exactly, with a guard region behind each, and
  // converts: the converter must stay within what the query announced and print nothing.
  Converted Convert(const std::string& content) {
    const std::string path = Write(content);
    Converted c;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, VLM_CheckSrpHBSize(path.c_str(), &c.headSize, &c.bodySize));
    if (c.headSize < 0 || c.bodySize < 0) {
      testing::internal::GetCapturedStdout();
      ADD_FAILURE() << "size query gave negative sizes";
      return c;
    }
    const auto headSize = static_cast<std::size_t>(c.headSize);
    const auto bodySize = static_cast<std::size_t>(c.bodySize);
    Bytes head(headSize + kGuard, kGuardByte);
    Bytes body(bodySize + kGuard, kGuardByte);
    int headLength = -1;
    int bodyLength = -1;
    EXPECT_EQ(0, VLM_ConverScript(path.c_str(), head.data(), &headLength, body.data(),
                                  &bodyLength));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_GE(headLength, 8);
    EXPECT_LE(headLength, c.headSize);
    EXPECT_GE(bodyLength, 0);
    EXPECT_LE(bodyLength, c.bodySize);
    EXPECT_EQ(Bytes(kGuard, kGuardByte), Bytes(head.begin() + c.headSize, head.end()))
        << "head written beyond its announced size";
    EXPECT_EQ(Bytes(kGuard, kGuardByte), Bytes(body.begin() + c.bodySize, body.end()))
        << "body written beyond its announced size";
    if (headLength >= 0 && headLength <= c.headSize) head.resize(headLength);
    if (bodyLength >= 0 && bodyLength <= c.bodySize) body.resize(bodyLength);
    c.head = head;
    c.body = body;
    return c;
  }

  // A file the converter refuses whole: the code, both lengths 0 and nothing written.
  void ExpectRefused(const std::string& content) {
    const std::string path = Write(content);
    int headSize = -1;
    int bodySize = -1;
    ASSERT_EQ(0, VLM_CheckSrpHBSize(path.c_str(), &headSize, &bodySize));
    Bytes head(static_cast<std::size_t>(headSize) + kGuard, kGuardByte);
    Bytes body(static_cast<std::size_t>(bodySize) + kGuard, kGuardByte);
    int headLength = -1;
    int bodyLength = -1;
    EXPECT_EQ(velmara::kConvertImageTooLarge,
              VLM_ConverScript(path.c_str(), head.data(), &headLength, body.data(), &bodyLength));
    EXPECT_EQ(0, headLength);
    EXPECT_EQ(0, bodyLength);
    EXPECT_EQ(Bytes(head.size(), kGuardByte), head);
    EXPECT_EQ(Bytes(body.size(), kGuardByte), body);
  }

  sim::TempFolder folder_{"converter"};
  int files_ = 0;
};

// One line alone in a file: its head record (empty when it yields none) and body bytes.
TEST_F(ScriptConverter, SingleLineRecordAndBody) {
  struct Case {
    std::string line;
    const char* record;
    const char* body;
  };
  // Ten status words: the count is still one byte.
  std::string tenWords;
  std::string tenWordsBody = "00A40400";
  for (int i = 0; i < 10; ++i) {
    tenWords += "$9000$";
    tenWordsBody += "9000";
  }
  const Case cases[] = {
      {"reset(#3B6900FF#!11!)", "00000000 0000 0000 04 11 FFFFFFFFFFFF", "3B6900FF"},
      {"reset()", "00000000 0000 0000 00 FF FFFFFFFFFFFF", ""},
      // No baud code anywhere; a reset ignores its status words.
      {"Reset(@9600@!1A!$9000$)", "00000000 0000 0000 00 1A FFFFFFFFFFFF", ""},
      {"reset(!5!)", "00000000 0000 0000 00 05 FFFFFFFFFFFF", ""},
      {"reset(!123!)", "00000000 0000 0000 00 12 FFFFFFFFFFFF", ""},
      {"reset(!!)", "00000000 0000 0000 00 FF FFFFFFFFFFFF", ""},
      {"delay(@500@)", "00000000 8001 01F4 00 FFFFFFFFFFFFFF", ""},
      {"delay(@70000@)", "00000000 8001 1170 00 FFFFFFFFFFFFFF", ""},  // low 16 bits
      {"dell(@9600@)", "00000000 8001 2580 00 FFFFFFFFFFFFFF", ""},
      {"delay()", "", ""},
      {"iccpowerdown()", "00000000 FFFF 000000 FFFFFFFFFFFFFF", ""},
      {"IccPowerDown(#3B00#$9000$)", "00000000 FFFF 000000 FFFFFFFFFFFFFF", ""},
      {"00A4040000($9000$)", "00000000 0005 01 00 00 FFFFFFFFFFFFFF", "00A4040000 9000"},
      {"00a4040000($9000$)", "00000000 0005 01 00 00 FFFFFFFFFFFFFF", "00A4040000 9000"},
      {"00B0000004($9000$#A1B2C3D4#%1%)", "00000000 0005 01 01 04 FFFFFFFFFFFFFF",
       "00B0000004 9000 A1B2C3D4"},
      {"00B0000004($9000$#A1B2C3D4#%1%*0*)", "00000000 0005 01 01 00 FFFFFFFFFFFFFF",
       "00B0000004 9000 A1B2C3D4"},
      {"00B0000004(#A1B2C3D4#*2*%1%)", "00000000 0005 00 01 02 FFFFFFFFFFFFFF",
       "00B0000004 A1B2C3D4"},
      {"00A40400($9000$$6A82$)", "00000000 0004 02 00 00 FFFFFFFFFFFFFF",
       "00A40400 9000 6A82"},
      {"00A40400($9000$$6A82$$)", "00000000 0004 02 00 00 FFFFFFFFFFFFFF",
       "00A40400 9000 6A82"},  // an odd '$' pairs with nothing
      {"00A40400(" + tenWords + ")", "00000000 0004 0A 00 00 FFFFFFFFFFFFFF",
       tenWordsBody.c_str()},
      {"00B0000004(%300%*256*)", "00000000 0005 00 2C 00 FFFFFFFFFFFFFF", "00B0000004"},
      {"00B0000002(#9000", "00000000 0005 00 00 02 FFFFFFFFFFFFFF", "00B0000002 9000"},
      // Letters count as digits 10 to 35: a capital D starts an APDU line.
      {"Delay(@500@)", "00000000 0002 00 00 00 FFFFFFFFFFFFFF", "DE 5A"},
      {"dL", "00000000 0001 00 00 00 FFFFFFFFFFFFFF", "E5"},
      // No '=' form: the whole line is the APDU text.
      {"00A40400=900", "00000000 0006 00 00 00 FFFFFFFFFFFFFF", "00A404000900"},
      {"00A4\0"s "0400($9000$)", "00000000 0002 00 00 00 FFFFFFFFFFFFFF", "00A4"},
      {" 00A4040000($9000$)", "", ""},
      {"\t00A4040000($9000$)", "", ""},
      {"x00A4040000($9000$)", "", ""},
      {"\0"s "00A4040000($9000$)", "", ""},
  };
  for (const auto& c : cases) {
    for (const char* end : {"", "\n", "\r\n"}) {
      SCOPED_TRACE(c.line + end);
      const Converted got = Convert(c.line + end);
      Bytes head = Hex(c.record);
      head.insert(head.end(), kEndMarker.begin(), kEndMarker.end());
      EXPECT_EQ(head, got.head);
      EXPECT_EQ(Hex(c.body), got.body);
      EXPECT_EQ(16 + 8, got.headSize);
    }
  }
}

TEST_F(ScriptConverter, WholeFileWithOffsetsAndSkippedLines) {
  const std::string script =
      "reset(#3B6900FF#!11!)\r\n"
      "00A4040000($9000$)\r\n"
      "\r\n"
      "\n"
      "delay(@500@)\r\n"
      " comment\r\n"
      "00B0000004($9000$#A1B2C3D4#%1%)\r\n"
      "delay()\r\n"
      "iccpowerdown()";  // no final line feed
  const Converted got = Convert(script);
  EXPECT_EQ(8 * 16 + 8, got.headSize);  // the LF-only line is empty, the CR line is not
  EXPECT_EQ(static_cast<int>(script.size() / 2), got.bodySize);
  const Bytes head = Hex(
      "00000000 0000 0000 04 11 FFFFFFFFFFFF"
      "00000004 0005 01 00 00 FFFFFFFFFFFFFF"
      "0000000B 8001 01F4 00 FFFFFFFFFFFFFF"
      "0000000B 0005 01 01 04 FFFFFFFFFFFFFF"
      "00000016 FFFF 000000 FFFFFFFFFFFFFF"
      "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(head, got.head);
  EXPECT_EQ(Hex("3B6900FF 00A4040000 9000 00B0000004 9000 A1B2C3D4"), got.body);
}

// Offsets are four bytes, big-endian, counted from the start of the body; a file of
// convertible lines needs exactly the head that the size query announces.
TEST_F(ScriptConverter, ManyLinesOffsetsAndExactHeadSize) {
  std::string script;
  for (int i = 0; i < 40; ++i) script += "00A4040000($9000$)\n";
  const Converted got = Convert(script);
  ASSERT_EQ(40 * 16 + 8, got.headSize);
  ASSERT_EQ(got.headSize, static_cast<int>(got.head.size()));
  for (int i = 0; i < 40; ++i) {
    const std::uint32_t offset = 7u * static_cast<std::uint32_t>(i);
    const Bytes expected = {static_cast<std::uint8_t>(offset >> 24),
                            static_cast<std::uint8_t>(offset >> 16),
                            static_cast<std::uint8_t>(offset >> 8),
                            static_cast<std::uint8_t>(offset),
                            0x00, 0x05, 0x01, 0x00, 0x00,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(expected, Bytes(got.head.begin() + 16 * i, got.head.begin() + 16 * i + 16)) << i;
  }
  EXPECT_EQ(kEndMarker, Bytes(got.head.end() - 8, got.head.end()));
  EXPECT_EQ(Repeat(Hex("00A4040000 9000"), 40), got.body);

  const Converted three = Convert("reset()\ndelay(@1@)\n00A40400()\n");
  EXPECT_EQ(3 * 16 + 8, three.headSize);
  EXPECT_EQ(3u * 16 + 8, three.head.size());
}

// A '#' inside a '$' pair is converted once for each field, so the body is longer than the
// half of the file that the size query announces: the conversion is refused whole, never cut
// to the announced size.
TEST_F(ScriptConverter, SharedFieldCharactersBeyondTheAnnouncedBodyAreRefused) {
  const std::string a(20, 'A');
  const std::string b(20, 'B');
  const std::string line = "00A4040000($" + a + "#" + b + "$#)\n";
  ASSERT_EQ(57u, line.size());
  const std::string path = Write(line);
  int headSize = -1;
  int bodySize = -1;
  ASSERT_EQ(0, VLM_CheckSrpHBSize(path.c_str(), &headSize, &bodySize));
  EXPECT_EQ(24, headSize);
  EXPECT_EQ(28, bodySize);
  ExpectRefused(line);

  // With the room of its 36 bytes it converts whole.
  velmara::ScriptText text;
  ASSERT_EQ(0, velmara::ReadScriptText(path.c_str(), text));
  Bytes head(24, kGuardByte);
  Bytes body(36, kGuardByte);
  int headLength = -1;
  int bodyLength = -1;
  ASSERT_EQ(0, velmara::ConvertScriptText(text, head.data(), 24, body.data(), 36, headLength, bodyLength));
  EXPECT_EQ(36, bodyLength);
  EXPECT_EQ(Hex("00A4040000 AAAAAAAAAAAAAAAAAAAA 0B BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB B0"), body);
  EXPECT_EQ(Hex("00000000 0005 01 00 0A FFFFFFFFFFFFFF FFFFFFFFFFFFFFFF"), head);

  // Four such lines of 1001 body bytes each: twice what half the file holds.
  std::string overlapping;
  for (int i = 0; i < 4; ++i) overlapping += "0$#" + std::string(1000, 'A') + "$#\n";
  ExpectRefused(overlapping);
}

// One line's body passes through a 1024-byte work area: a longer one is not cut but refused
// whole, with nothing written.
TEST_F(ScriptConverter, LineBodyBeyondTheWorkAreaIsRefused) {
  const std::string longest = "00" + std::string(2 * 1024 - 2, 'A') + "\n";
  const Converted got = Convert(longest);
  ASSERT_EQ(1024u, got.body.size());
  EXPECT_EQ(Hex("00000000 0400 00 00 00 FFFFFFFFFFFFFF FFFFFFFFFFFFFFFF"), got.head);

  ExpectRefused("00" + std::string(2 * 1024, 'A') + "\n");
  ExpectRefused("00A4040000($9000$)\n00" + std::string(5000, 'A') + "($9000$)\n");
  ExpectRefused("reset(#" + std::string(2 * 1025, 'B') + "#)\n");
  ExpectRefused(std::string(5000, '0'));
}

// The conversion of a text never writes past the room it is given.
TEST_F(ScriptConverter, TextThatDoesNotFitItsRoomIsRefused) {
  velmara::ScriptText text;
  ASSERT_EQ(0, velmara::ReadScriptText(Write("00A4040000($9000$)\n00B0000004($9000$)\n").c_str(), text));
  int headSize = 0;
  int bodySize = 0;
  ASSERT_EQ(0, velmara::ScriptImageSizes(text, headSize, bodySize));
  ASSERT_EQ(40, headSize);
  Bytes head(64, kGuardByte);
  Bytes body(64, kGuardByte);
  int headLength = -1;
  int bodyLength = -1;
  EXPECT_EQ(velmara::kConvertImageTooLarge,
            velmara::ConvertScriptText(text, head.data(), 39, body.data(), 14, headLength, bodyLength));
  EXPECT_EQ(velmara::kConvertImageTooLarge,
            velmara::ConvertScriptText(text, head.data(), 40, body.data(), 13, headLength, bodyLength));
  EXPECT_EQ(0, headLength);
  EXPECT_EQ(0, bodyLength);
  EXPECT_EQ(Bytes(64, kGuardByte), head);
  EXPECT_EQ(Bytes(64, kGuardByte), body);
  EXPECT_EQ(0, velmara::ConvertScriptText(text, head.data(), 40, body.data(), 14, headLength, bodyLength));
  EXPECT_EQ(40, headLength);
  EXPECT_EQ(14, bodyLength);
  EXPECT_EQ(Hex("00A4040000 9000 00B0000004 9000"), Bytes(body.begin(), body.begin() + 14));
  EXPECT_EQ(Bytes(50, kGuardByte), Bytes(body.begin() + 14, body.end()));
}

// Files a checker would refuse still convert within the announced sizes (the fixture checks
// the guard regions behind both buffers).
TEST_F(ScriptConverter, HostileFilesStayWithinAnnouncedSizes) {
  // A '#' field of 300 bytes: the record keeps the count's low byte, the body all of it.
  const std::string bigAtr = "reset(#" + std::string(600, 'B') + "#)\n";
  Converted got = Convert(bigAtr);
  EXPECT_EQ(Hex("00000000 0000 0000 2C FF FFFFFFFFFFFF FFFFFFFFFFFFFFFF"), got.head);
  EXPECT_EQ(Bytes(300, 0xBB), got.body);

  const std::string others[] = {
      "",
      "\n\n\n",
      "\r\n\r\r\n\r",
      "\0\0\0\n\0"s,
      "r",
      "d",
      "de",
      "00A40400(#9000",  // unclosed field at the end of the file
      "00A40400($9000",
      "reset(#3B69",
      "delay(@12",
      "$$$$$$$$#####",
      // append, not "0" + std::string: GCC 12 warns falsely (-Wrestrict) on that form
      std::string("0").append(3000, '$'),
      std::string("0").append(3001, '#'),
      std::string(2048, '0'),
  };
  for (const auto& content : others) {
    SCOPED_TRACE(content.substr(0, 40));
    got = Convert(content);
    EXPECT_EQ(kEndMarker, Bytes(got.head.end() - 8, got.head.end()));
  }
}

TEST_F(ScriptConverter, EmptyFileGivesTheEndMarkerOnly) {
  const Converted got = Convert("");
  EXPECT_EQ(8, got.headSize);
  EXPECT_EQ(0, got.bodySize);
  EXPECT_EQ(kEndMarker, got.head);
  EXPECT_TRUE(got.body.empty());
}

TEST_F(ScriptConverter, FileThatCannotBeOpened) {
  const std::string missing = folder_.File("missing.txt");
  int headSize = 99;
  int bodySize = 99;
  unsigned char head[64];
  unsigned char body[64];
  int headLength = 99;
  int bodyLength = 99;
  testing::internal::CaptureStdout();
  EXPECT_EQ(-38, VLM_CheckSrpHBSize(missing.c_str(), &headSize, &bodySize));
  EXPECT_EQ(0, headSize);
  EXPECT_EQ(0, bodySize);
  EXPECT_EQ(-38, VLM_ConverScript(missing.c_str(), head, &headLength, body, &bodyLength));
  EXPECT_EQ(0, headLength);
  EXPECT_EQ(0, bodyLength);
  EXPECT_EQ(-38, VLM_CheckSrpHBSize(folder_.path().c_str(), &headSize, &bodySize));
  EXPECT_EQ(-38, VLM_ConverScript(folder_.path().c_str(), head, &headLength, body,
                                  &bodyLength));
  EXPECT_EQ(-38, VLM_CheckSrpHBSize(nullptr, &headSize, &bodySize));
  EXPECT_EQ(-38, VLM_ConverScript(nullptr, head, &headLength, body, &bodyLength));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(Left, CopiesAtMostNCharactersAndEndsWithNul) {
  struct Case {
    const char* source;
    int n;
    const char* expected;
  };
  const Case cases[] = {
      {"abcdef", 3, "abc"}, {"ab", 5, "ab"}, {"abc", 3, "abc"},
      {"abc", 0, ""},       {"abc", -4, ""}, {"", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + "/" + std::to_string(c.n));
    char dest[16];
    std::memset(dest, 'x', sizeof dest);
    EXPECT_EQ(dest, left(dest, c.source, c.n));
    EXPECT_STREQ(c.expected, dest);
    const std::size_t written = std::strlen(c.expected) + 1;
    for (std::size_t i = written; i < sizeof dest; ++i) EXPECT_EQ('x', dest[i]) << i;
  }
  EXPECT_EQ(nullptr, left(nullptr, "abc", 2));
}

}  // namespace
