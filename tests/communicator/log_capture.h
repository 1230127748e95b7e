// The library's log as a white-box test sees it: the one log of the test process is opened
// in a folder of its own, and each capture reads only the lines written since it began, so
// cases stay independent when they share one process.
#pragma once
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log_file.h"
#include "sim/pty.h"

class LogCapture {
 public:
  LogCapture() {
    static sim::TempFolder folder("krlog");  // lives for the process
    if (!g_Log.IsOpen()) g_Log.OpenIn(folder.path(), "KrelvoLog");
    for (const auto& entry : std::filesystem::directory_iterator(folder.path() + "/KrelvoLog"))
      path_ = entry.path().string();
    offset_ = Size();
  }

  // Everything written since the capture began, as it is on disk.
  std::string Raw() const {
    g_Log.Flush();
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The lines without their "[HH:MM:SS]" stamps; a line that lacks the stamp or its CR LF
  // is kept whole behind "BAD:".
  std::vector<std::string> Lines() const {
    static const std::regex stamp(R"(^\[\d\d:\d\d:\d\d\])");
    std::vector<std::string> lines;
    std::string raw = Raw();
    std::size_t at = 0;
    while (at < raw.size()) {
      std::size_t end = raw.find("\r\n", at);
      if (end == std::string::npos) {
        lines.push_back("BAD:" + raw.substr(at));
        break;
      }
      std::string line = raw.substr(at, end - at);
      lines.push_back(std::regex_search(line, stamp) ? line.substr(10) : "BAD:" + line);
      at = end + 2;
    }
    return lines;
  }

 private:
  std::size_t Size() const {
    g_Log.Flush();
    std::error_code ec;
    auto n = std::filesystem::file_size(path_, ec);
    return ec ? 0 : static_cast<std::size_t>(n);
  }
  std::string path_;
  std::size_t offset_ = 0;
};
