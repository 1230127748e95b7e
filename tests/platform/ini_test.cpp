/*
 * Checks the INI reader by writing small files and reading them back through IniGetInt and
 * IniGetString. Each lookup opens the file by path, so a test can write first and then query with
 * different sections, keys and defaults.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sim/pty.h"

namespace {

class IniTest : public ::testing::Test {
 protected:
  // Binary mode keeps the \r\n endings as given. The temporary stream closes at the end of the
  // statement, so the text is complete before a lookup.
  void Write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  sim::TempFolder folder{"ini"};
  std::string path = folder.File("test.ini");
};

TEST_F(IniTest, MissingFileGivesDefaults) {
  EXPECT_EQ(300, platform::IniGetInt("other", "BatchTimeout", 300, path));
  char out[16];
  // The returned length leaves out the terminating zero.
  EXPECT_EQ(1u, platform::IniGetString("COM_UDP", "Enable", "0", out, sizeof out, path));
  EXPECT_STREQ("0", out);
}

TEST_F(IniTest, NamesMatchWithoutCaseAndBlanks) {
  Write("; settings\r\n[ Other ]\r\n  resettrytimes = 3 \r\nLoadScriptRetry=1\r\n[LOG]\r\nenable=0\r\n");
  EXPECT_EQ(3, platform::IniGetInt("other", "ResetTryTimes", 0, path));
  EXPECT_EQ(1, platform::IniGetInt("other", "LoadScriptRetry ", 0, path));
  EXPECT_EQ(0, platform::IniGetInt("LOG", "enable", 1, path));
  EXPECT_EQ(7, platform::IniGetInt("LOG", "ResetTryTimes", 7, path));
  EXPECT_EQ(7, platform::IniGetInt("nosuch", "enable", 7, path));
}

TEST_F(IniTest, IntegerValues) {
  Write("[s]\na=-5\nb=0x1F\nc=12abc\nd=abc\ne=\nf = +8\ng\n");
  // A key with an empty value (e), without an equals sign (g) or absent (h) gives the default 99,
  // but text without leading digits (d) counts as a value and gives 0.
  struct Case { const char* key; int expect; } cases[] = {
      {"a", -5}, {"b", 31}, {"c", 12}, {"d", 0}, {"e", 99}, {"f", 8}, {"g", 99}, {"h", 99}};
  for (auto c : cases) EXPECT_EQ(c.expect, platform::IniGetInt("s", c.key, 99, path)) << c.key;
}

TEST_F(IniTest, StringValues) {
  Write("[COM_UDP]\nEnable=1\n5 = 192.168.0.9:10001 \nq=\"quoted text\"\n[COM_UDP]\n6=second\n");
  char out[32];
  platform::IniGetString("com_udp", "5", "", out, sizeof out, path);
  EXPECT_STREQ("192.168.0.9:10001", out);
  platform::IniGetString("COM_UDP", "q", "", out, sizeof out, path);
  EXPECT_STREQ("quoted text", out);
  // The first section of a name is the one read.
  EXPECT_EQ(2u, platform::IniGetString("COM_UDP", "6", "no", out, sizeof out, path));
  EXPECT_STREQ("no", out);
  // Cut to the room given; a default loses its trailing blanks.
  EXPECT_EQ(3u, platform::IniGetString("COM_UDP", "5", "", out, 4, path));
  EXPECT_STREQ("192", out);
  platform::IniGetString("COM_UDP", "none", "dflt  ", out, sizeof out, path);
  EXPECT_STREQ("dflt", out);
}

}  // namespace
