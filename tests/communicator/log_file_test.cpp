// The log writer on a log of its own, and the settings file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "com_port_slot.h"
#include "files.h"
#include "krelvo/communicator.h"
#include "log_file.h"
#include "settings.h"
#include "sim/pty.h"
#include "tcp_conn.h"
#include "todays_log.h"
#include "udp_conn.h"

namespace {

TEST(LogFile, LinesCarryTimeLinkPrefixAndCrLf) {
  sim::TempFolder folder{"krlogf"};
  LogFile log;
  ASSERT_EQ(0, log.OpenIn(folder.path(), "KrelvoLog"));
  ComPortSlot slot;
  slot.com = 3;
  UdpConn udp;
  std::strcpy(udp.ip, "127.0.0.1");
  udp.port = 5000;
  TcpConn tcp;
  std::strcpy(tcp.ip, "127.0.0.9");
  tcp.port = 6000;
  const struct { int kind; int rf; const char* prefix; } cases[] = {
      {COMM_KIND_SERIAL, 0, "COM3:"},
      {COMM_KIND_SERIAL, 1, "[RF]COM3:"},
      {COMM_KIND_UDP, 0, "ip=127.0.0.1,port=5000:"},
      {COMM_KIND_UDP, 1, "[RF]ip=127.0.0.1,port=5000:"},
      {COMM_KIND_TCP, 0, "ip=127.0.0.9,port=6000:"},
      {COMM_KIND_TCP_ALT, 1, ""},
      {COMM_KIND_NONE, 1, ""},
  };
  std::string expected;
  for (const auto& c : cases) {
    Communicator comm;
    comm.kind = c.kind;
    comm.rfFlag = c.rf;
    comm.comSlot = &slot;
    comm.udpConn = &udp;
    comm.tcpConn = &tcp;
    log.Write("msg", &comm);
    expected += std::string(c.prefix) + "msg\n";
  }
  log.Write("no link");
  expected += "no link\n";
  log.Flush();
  std::string raw = testlib::ReadFile(TodaysLog(folder.path()));
  std::regex stamp(R"(\[\d\d:\d\d:\d\d\]([^\r\n]*)\r\n)");
  EXPECT_EQ(expected, std::regex_replace(raw, stamp, "$1\n"));
  EXPECT_TRUE(std::regex_match(raw, std::regex(R"((\[\d\d:\d\d:\d\d\][^\r\n]*\r\n)+)")));
}

TEST(LogFile, MessagesOf2000CharactersAreLeftOut) {
  sim::TempFolder folder{"krlogl"};
  LogFile log;
  ASSERT_EQ(0, log.OpenIn(folder.path(), "KrelvoLog"));
  ComPortSlot slot;
  slot.com = 12;
  Communicator comm;
  comm.kind = COMM_KIND_SERIAL;
  comm.comSlot = &slot;
  log.Write(std::string(1999, 'a').c_str(), &comm);
  log.Write(std::string(2000, 'b').c_str(), &comm);
  log.Write(std::string(5000, 'c').c_str());
  log.Flush();
  std::string raw = testlib::ReadFile(TodaysLog(folder.path()));
  std::regex stamp(R"(\[\d\d:\d\d:\d\d\])");
  EXPECT_EQ("COM12:" + std::string(1999, 'a') + "\r\nCOM12:\r\n\r\n", std::regex_replace(raw, stamp, ""));
}

TEST(LogFile, ClosedLogDropsLinesAndBadFoldersKeepItClosed) {
  sim::TempFolder folder{"krlogc"};
  LogFile closed;
  closed.Write("nothing");
  closed.Flush();
  EXPECT_FALSE(closed.IsOpen());
  EXPECT_EQ(-1, closed.OpenIn("", "KrelvoLog"));
  // A file where the log folder should be.
  std::ofstream(folder.File("KrelvoLog")) << "x";
  EXPECT_EQ(-1, closed.OpenIn(folder.path(), "KrelvoLog"));
  EXPECT_FALSE(closed.IsOpen());
  // Appends to what is there, and a second writer of the day appends behind it.
  std::filesystem::remove(folder.File("KrelvoLog"));
  {
    LogFile first;
    ASSERT_EQ(0, first.OpenIn(folder.path(), "KrelvoLog"));
    first.Write("one");
  }
  LogFile second;
  ASSERT_EQ(0, second.OpenIn(folder.path(), "KrelvoLog"));
  second.Write("two");
  second.Flush();
  std::regex stamp(R"(\[\d\d:\d\d:\d\d\])");
  EXPECT_EQ("one\r\ntwo\r\n", std::regex_replace(testlib::ReadFile(TodaysLog(folder.path())), stamp, ""));
}

TEST(Settings, DefaultsAndFileValues) {
  sim::TempFolder folder{"krini"};
  const struct {
    const char* name;
    const char* text;  // nullptr: no file
    // The values stand in the order ResetTryTimes, CommRetry, LogEnable, LoadScriptRetry,
    // BatchTimeout. A key that is missing or sits in another section keeps its default from 0, 0,
    // 1, 0, 300.
    IniSettings expected;
  } cases[] = {
      {"no file", nullptr, {0, 0, 1, 0, 300}},
      {"empty file", "", {0, 0, 1, 0, 300}},
      {"all keys", "[other]\nResetTryTimes=2\nCommRetry = 1 \nBatchTimeout=60\nLoadScriptRetry=1\n[LOG]\nenable=0\n",
       {2, 1, 0, 1, 60}},
      {"names in other case", "; comment\n[ OTHER ]\ncommretry=3\nloadscriptretry =4\n[log]\nENABLE=1\n", {0, 3, 1, 4, 300}},
      {"keys in another section", "[misc]\nCommRetry=5\n", {0, 0, 1, 0, 300}},
  };
  for (const auto& c : cases) {
    // Each case has a file name of its own, so the case without a file cannot pick up one written
    // by another.
    std::string path = folder.File(std::string(c.name) + ".ini");
    // The stream is a temporary and closes at the end of the statement, so ReadSettings sees the
    // complete text.
    if (c.text != nullptr) std::ofstream(path) << c.text;
    IniSettings s = ReadSettings(path);
    EXPECT_EQ(c.expected.ResetTryTimes, s.ResetTryTimes) << c.name;
    EXPECT_EQ(c.expected.CommRetry, s.CommRetry) << c.name;
    EXPECT_EQ(c.expected.LogEnable, s.LogEnable) << c.name;
    EXPECT_EQ(c.expected.LoadScriptRetry, s.LoadScriptRetry) << c.name;
    EXPECT_EQ(c.expected.BatchTimeout, s.BatchTimeout) << c.name;
  }
}

}  // namespace
