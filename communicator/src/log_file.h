// The library's daily log: <module folder>/KrelvoLog/YYYYMMDD.txt, one line per Write.
#pragma once
#include <cstdio>
#include <mutex>
#include <string>

#include "krelvo/kstring.h"

class Communicator;

inline constexpr int LOG_LINE_CAPACITY = 2096;
// A message of this many characters or more is left out of its line.
inline constexpr std::size_t LOG_MESSAGE_LIMIT = 2000;

class LogFile {
 public:
  constexpr LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Makes <ModuleDirectory>/<folder> and opens the day's file in it for appending:
  // 0, or -1 (the log stays closed).
  int Open(const Krelvo::string& folder);
  // The same under another directory.
  int OpenIn(const std::string& directory, const Krelvo::string& folder);

  // "[HH:MM:SS]", the link prefix when comm is given, the message, CR LF. Nothing while
  // the log is closed.
  void Write(const char* message, const Communicator* comm = nullptr);
  void Flush();

  bool IsOpen() const { return stream_ != nullptr; }

 private:
  std::FILE* stream_ = nullptr;
  char* line_ = nullptr;
  std::mutex* lock_ = nullptr;
};

// The one log of the library.
extern LogFile g_Log;

// printf-style lines on g_Log; LogFailure flushes after the line.
void LogLine(const Communicator* comm, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogFailure(const Communicator* comm, const char* format, ...) __attribute__((format(printf, 2, 3)));
