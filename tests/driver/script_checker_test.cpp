#include "velmara/script_checker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "code_page.h"
#include "sim/pty.h"

namespace {

using namespace std::string_literals;

// The GBK bytes of a UTF-8 text, as the host's console receives them.
using testlib::Gbk;

struct Outcome {
  int code;
  std::string printed;
};

class ScriptChecker : public ::testing::Test {
 protected:
  // Writes the bytes as a script file and checks it, capturing what is printed.
  Outcome Check(const std::string& content) {
    const std::string path = folder_.File("script" + std::to_string(files_++) + ".txt");
    {
      std::ofstream out(path, std::ios::binary);
      out << content;
    }
    testing::internal::CaptureStdout();
    const int code = VLM_CheckScript(path.c_str());
    return {code, testing::internal::GetCapturedStdout()};
  }

  sim::TempFolder folder_{"checker"};
  int files_ = 0;
};

// A message line as printed: the line number, the message, a line feed.
std::string Printed(int line, const std::string& utf8Message) {
  return std::to_string(line) + Gbk(utf8Message) + "\n";
}

TEST_F(ScriptChecker, FileThatCannotBeOpenedGivesMinus38Silently) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(-38, VLM_CheckScript(folder_.File("missing.txt").c_str()));
  EXPECT_EQ(-38, VLM_CheckScript(folder_.path().c_str()));  // a folder reads as nothing
  EXPECT_EQ(-38, VLM_CheckScript(nullptr));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST_F(ScriptChecker, GoodScriptsPassSilently) {
  const std::string cases[] = {
      "",
      "\n00A40400=9000=6A82\n",  // the first line is empty: nothing after it is looked at
      "\r\n00A40400(\n",         // so is a CR LF line with nothing on it
      "00A4040007A0000000031010=9000\n00A4040007A0000000031010($9000$)\n",
      "00A4040007A0000000031010000100($9000$)\n",  // case 4, Le as "00" and four digits
      "00A4040007a000000003101f00FFFF=9000\n",
      "00B00000000100=9000\n",  // 14 characters, extended Le
      "00B0000004=9000 #A1B2C3D4# %1% *4*\n",
      "80CA00000000020102=9000\n",  // extended Lc 2, four data characters
      "00A40400()\n0084000008=\n",
      "Reset()\nRESET=3B6900FF\nresets()\nreset12()\nreSet(#3B6900FF#!11!)\n",
      "ICCPOWERDOWN()\niccpowerdown=9000\n",
      "Delay(@100@)\nDelay(xyz)\ndelay=$90 00#\n",
      "00A40400($9000$)\r\nreset()\r\n",  // CR LF lines
      "00A40400=9000",                     // no final line feed
      "00A40400=$9000$$6A82$ 9000 @@ !11!\n",
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    const Outcome o = Check(content);
    EXPECT_EQ(0, o.code);
    EXPECT_EQ("", o.printed);
  }
}

TEST_F(ScriptChecker, FaultyLineGivesItsCodeAndMessage) {
  struct Case {
    std::string line;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"00A40400=9000=6A82", -41, "行脚本有歧义，多个“=”!"},
      {"==9000", -41, "行脚本有歧义，多个“=”!"},  // the second '=' is found first
      {"=9000", -42, "行APDU命令为空!"},
      {"($9000$)", -42, "行APDU命令为空!"},
      {"00A40400 9000", -41, "行缺失“=”或“()”!"},
      {"00A40400)9000(", -43, "行括号不匹配!"},
      {"00A40400(9000", -43, "行括号不匹配!"},
      {"00A40400(9000)x", -41, "行脚本有歧义，多个“(“或”“)”!"},
      {"00A40400(9000))", -41, "行脚本有歧义，多个“(“或”“)”!"},
      {"(9000)x", -42, "行APDU命令为空!"},  // an empty APDU part is found before the tail
      {"00A4040007A000000003101000($9000$)", -44, "行指令类型非法或字符集不被识别!"},
      {"00A4040007A0000000031010000000($9000$)", -44, "行指令类型非法或字符集不被识别!"},
      {"00A4040007A0000000031010000100FF=9000", -44, "行指令类型非法或字符集不被识别!"},
      {"00A4(9000)", -44, "行指令类型非法或字符集不被识别!"},
      {"00A404(9000)", -44, "行指令类型非法或字符集不被识别!"},
      {"00A4040(9000)", -44, "行指令类型非法或字符集不被识别!"},
      {"00A404000G1122=9000", -44, "行指令类型非法或字符集不被识别!"},  // Lc digits not hex
      {"00A4040000000G0011=9000", -44, "行指令类型非法或字符集不被识别!"},
      {"00A404000000=9000", -44, "行指令类型非法或字符集不被识别!"},  // extended, too short
      {"00A4040000000212=9000", -44, "行指令类型非法或字符集不被识别!"},
      {"rst()", -44, "行指令类型非法或字符集不被识别!"},
      {"reset1()", -41, "行复位指令非法!"},
      {"Resetx=9000", -41, "行复位指令非法!"},  // even: only "resets" will do
      {"iccpowerup()", -41, "行下电指令非法!"},
      {"ICCPOWERDOWNX()", -41, "行下电指令非法!"},
      {"D0A4040=9000", -45, "行指令APDU部分长度非法!"},
      {"Rxyzw=9000", -45, "行指令APDU部分长度非法!"},
      {"D0A40G000000(9000)", -44, "行指令APDU部分有非法字符!"},
      {"00A4 400=9000", -44, "行指令APDU部分有非法字符!"},
      {"00A40400($9000$)", 0, nullptr},
      {"00A40400($90 00$)", -1, "行指令返回状态内有非法字符!"},
      {"00A40400(9000@)", -1, "行指令返回状态分隔符不匹配!"},
      {"00A40400($9000#)", -1, "行指令返回状态内分隔符不匹配!"},
      {"00A40400(9000,6A82)", -1, "行指令返回状态分隔符不匹配!"},
      {"00A40400=$9000$(6A82)", -1, "行指令返回状态分隔符不匹配!"},
      {"00A40400=#12G4#", -1, "行指令返回状态内有非法字符!"},
      {"reset(#3B69 00#)", -1, "行指令返回状态内有非法字符!"},
      {"00A40400=9000\r9000", -1, "行指令返回状态分隔符不匹配!"},  // a CR not before a LF stays
      // A NUL is a character like any other, never the end of the line.
      {"\0"s, -41, "行缺失“=”或“()”!"},
      {"00A4\0"s "400=9000", -44, "行指令APDU部分有非法字符!"},
      {"00A40400=90\0"s "00", -1, "行指令返回状态分隔符不匹配!"},
      {"00A40400=$90\0"s "00$", -1, "行指令返回状态内有非法字符!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome o = Check(c.line + "\n");
    EXPECT_EQ(c.code, o.code);
    EXPECT_EQ(c.message ? Printed(1, c.message) : "", o.printed);
  }
}

TEST_F(ScriptChecker, MessageCarriesTheNumberOfTheFirstFaultyLine) {
  Outcome o = Check("reset()\r\n00A40400($9000$)\r\n00A40400($9000$\r\n00A40400\r\n");
  EXPECT_EQ(-43, o.code);
  EXPECT_EQ("3\xD0\xD0\xC0\xA8\xBA\xC5\xB2\xBB\xC6\xA5\xC5\xE4!\n", o.printed);  // 3行括号不匹配!

  std::string twelve;
  for (int i = 0; i < 11; ++i) twelve += "Delay(@10@)\n";
  o = Check(twelve + "00A40400=9000\n00A40400\n");
  EXPECT_EQ(-41, o.code);
  EXPECT_EQ(Printed(13, "行缺失“=”或“()”!"), o.printed);

  // A delay line's expected part goes unchecked; the next line's is checked as usual.
  o = Check("Delay(xyz)\n00A40400($90 00$)\n");
  EXPECT_EQ(-1, o.code);
  EXPECT_EQ(Printed(2, "行指令返回状态内有非法字符!"), o.printed);
}

// Lines are read up to 2047 characters; a longer line is checked as its first 2047 and the
// check ends there.
TEST_F(ScriptChecker, LongLinesAreCutAt2047Characters) {
  const std::string head = "00A40400=";
  const std::string fill(2047 - head.size() - 2, '9');
  const std::string full = head + fill + "@@";  // exactly 2047 characters
  ASSERT_EQ(2047u, full.size());

  Outcome o = Check(full + "\n00A40400\n");
  EXPECT_EQ(-41, o.code) << "a 2047-character line is whole; the next line is checked";
  EXPECT_EQ(Printed(2, "行缺失“=”或“()”!"), o.printed);

  o = Check(full + "\r\n00A40400\r\n");
  EXPECT_EQ(-41, o.code) << "its CR LF does not count";
  EXPECT_EQ(Printed(2, "行缺失“=”或“()”!"), o.printed);

  // The 2048th character would close the field; it is never read.
  o = Check(head + fill + "9@@\n");
  EXPECT_EQ(-1, o.code);
  EXPECT_EQ(Printed(1, "行指令返回状态分隔符不匹配!"), o.printed);

  // 3000 characters whose first 2047 pass: the faults behind them go unseen.
  std::string longLine = full + "==" + std::string(3000 - full.size() - 2, 'x');
  o = Check(longLine + "\n00A40400\n");
  EXPECT_EQ(0, o.code);
  EXPECT_EQ("", o.printed);
}

}  // namespace
