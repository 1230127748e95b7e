// A simulated terminal, a card object and a log folder of the test's own.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "sim/pty.h"
#include "sim/terminal.h"
#include "zn_log.h"
#include "zunela/zunela.h"

using Bytes = std::vector<std::uint8_t>;

using testlib::ReadFile;

// "a\r\nb" gives "a" and "b<no CRLF>": the marker makes an unterminated last line fail a
// comparison. A final CRLF adds no empty line.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at) + "<no CRLF>");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

inline std::string Hex(const Bytes& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (auto x : b) {
    // High nibble first: 0x3B gives "3B".
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(terminal.ok());
    ASSERT_FALSE(logs.path().empty());
    SetLog(0);
    std::memset(&obj, 0, sizeof obj);
    // Zeroing leaves 0 here; -1 means not connected, and TearDown disconnects only a positive
    // value.
    obj.sock = -1;
  }
  void TearDown() override {
    if (obj.sock > 0) ea_card_disconnect(&obj);
    // The log level is a global that outlives the fixture.
    SetLog(0);
  }
  void SetLog(int level) {
    zunela::log_sw = level;
    std::snprintf(zunela::log_path, sizeof zunela::log_path, "%s", logs.path().c_str());
  }
  // A failed ASSERT here leaves only Connect(); the calling test goes on.
  void Connect() {
    ASSERT_EQ(0, ea_card_connect(&obj, terminal.ip().c_str()));
    ASSERT_TRUE(terminal.WaitForRequests(1, 2000));
  }
  // The request that the terminal received last.
  sim::TerminalRequest Last() {
    auto r = terminal.Requests();
    return r.empty() ? sim::TerminalRequest{} : r.back();
  }
  std::string Log() { return ReadFile(logs.File(terminal.ip() + ".log")); }

  sim::SimTerminal terminal;
  sim::TempFolder logs{"zunela"};
  card_obj obj{};
};
