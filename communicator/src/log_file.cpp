#include "log_file.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "log_prefix.h"
#include "platform/fs.h"
#include "platform/module.h"
#include "platform/time.h"
#include "settings.h"

// Constant-initialised, so lines written while the library starts find it ready.
constinit LogFile g_Log;

LogFile::~LogFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  delete[] line_;
  line_ = nullptr;
  delete lock_;
  lock_ = nullptr;
}

int LogFile::Open(const Krelvo::string& folder) { return OpenIn(ModuleDirectoryText(), folder); }

int LogFile::OpenIn(const std::string& directory, const Krelvo::string& folder) {
  if (stream_ != nullptr) return 0;
  platform::LocalTime now = platform::Now();
  if (directory.empty() || folder.length() == 0) return -1;
  const char sep = platform::PathSeparator();
  std::string dir = directory + sep + folder.c_str();
  platform::MakeDirectory(dir);  // it may exist already
  char name[16];
  std::snprintf(name, sizeof name, "%04d%02d%02d.txt", now.year % 10000, now.month % 100, now.day % 100);
  std::string path = dir + sep + name;
  std::FILE* f = platform::OpenAppendPrivate(path);
  if (f == nullptr) return -1;
  line_ = new (std::nothrow) char[LOG_LINE_CAPACITY];
  lock_ = new (std::nothrow) std::mutex;
  if (line_ == nullptr || lock_ == nullptr) {
    std::fclose(f);
    delete[] line_;
    line_ = nullptr;
    delete lock_;
    lock_ = nullptr;
    return -1;
  }
  stream_ = f;
  return 0;
}

void LogFile::Write(const char* message, const Communicator* comm) {
  if (stream_ == nullptr) return;
  platform::LocalTime now = platform::Now();
  Krelvo::string prefix;
  if (comm != nullptr) GetLogPrefix(*comm, prefix);
  std::lock_guard<std::mutex> guard(*lock_);
  int n = std::snprintf(line_, LOG_LINE_CAPACITY, "[%02d:%02d:%02d]%s", now.hour % 100, now.minute % 100,
                        now.second % 100, prefix.c_str());
  if (n < 0) return;
  // Room for the CR LF stays whatever the stamp and prefix came to.
  const std::size_t most = LOG_LINE_CAPACITY - 2;
  std::size_t used = static_cast<std::size_t>(n) < most ? static_cast<std::size_t>(n) : most;
  if (message != nullptr) {
    std::size_t length = std::strlen(message);
    // The prefix is short (an address text of under 32 characters), so a message under the
    // limit always fits; the check keeps the buffer safe all the same.
    if (length < LOG_MESSAGE_LIMIT && used + length + 2 < LOG_LINE_CAPACITY) {
      std::memcpy(line_ + used, message, length);
      used += length;
    }
  }
  // CR LF on disk on every system, as a text-mode file on Windows has it.
  line_[used++] = '\r';
  line_[used++] = '\n';
  std::fwrite(line_, 1, used, stream_);
}

void LogFile::Flush() {
  if (stream_ != nullptr) std::fflush(stream_);
}

namespace {
void WriteFormatted(const Communicator* comm, const char* format, va_list args) {
  if (!g_Log.IsOpen()) return;
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return;
  // A line that finds no memory is left out: a log must not fail the operation it records.
  const std::size_t size = static_cast<std::size_t>(n) + 1;
  std::unique_ptr<char[]> message(new (std::nothrow) char[size]);
  if (message == nullptr) return;
  std::vsnprintf(message.get(), size, format, args);
  g_Log.Write(message.get(), comm);
}
}  // namespace

void LogLine(const Communicator* comm, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(comm, format, args);
  va_end(args);
}

void LogFailure(const Communicator* comm, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(comm, format, args);
  va_end(args);
  g_Log.Flush();
}
