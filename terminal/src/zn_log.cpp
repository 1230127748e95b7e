// The library's entry point, its settings and the per-terminal log files.
#include "zn_log.h"

#include <cstdio>
#include <cstring>

#include "common/guarded.h"
#include "platform/entry.h"
#include "platform/fs.h"
#include "platform/ini.h"
#include "platform/module.h"
#include "platform/time.h"

namespace zunela {

int log_sw = 0;
int log_timeout = kDefaultTimeout;
char log_path[kLogPathRoom] = {};

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

std::string DefaultLogPath() { return std::string(".") + platform::PathSeparator() + "ZN_Log"; }

// Opens the terminal's file and writes the stamp of the line type; nullptr when the file
// cannot be opened (the line is then lost, as the host never learns of log trouble). No
// memory for the file's name is such trouble too.
std::FILE* BeginLine(int type, const char* ip) {
  std::FILE* f = Guarded<std::FILE*>(nullptr, [ip] {
    std::string name = log_file_name(ip);
    return name.empty() ? nullptr : platform::OpenAppendPrivate(name);
  });
  if (f == nullptr) return nullptr;
  if (type == kLogError || type == kLogInfo) {
    platform::LocalTime t = platform::Now();
    std::fprintf(f, "%04d/%02d/%02d %02d:%02d:%02d|%s|", t.year, t.month, t.day, t.hour,
                 t.minute, t.second, type == kLogError ? "ERROR" : "INFO");
  }
  return f;
}

int EndLine(std::FILE* f) {
  // CRLF written out in binary mode, so the files read the same on every system.
  std::fwrite("\r\n", 1, 2, f);
  std::fflush(f);
  return std::fclose(f);
}

}  // namespace

std::string ini_file_path() {
#if defined(_WIN32)
  // Found through the module loaded as Zunela.dll, so the library works only under its own
  // name: the ini is that file's path with "dll" replaced by "ini".
  std::string module = platform::LoadedModulePath("Zunela.dll");
  return module.size() < 3 ? std::string() : module.substr(0, module.size() - 3) + "ini";
#else
  std::string module = platform::ModuleFilePath();
  if (module.empty()) return {};
  return platform::ModuleDirectory() + platform::PathSeparator() + "Zunela.ini";
#endif
}

void read_settings(const std::string& ini) {
  char path[kLogPathRoom] = {};
  int sw = platform::IniGetInt("LOG", "LogSwitch", 0, ini);
  int timeout = platform::IniGetInt("CONFIG", "Timeout", kDefaultTimeout, ini);
  platform::IniGetString("LOG", "LogPath", DefaultLogPath().c_str(), path, sizeof path, ini);
  log_sw = sw;
  log_timeout = timeout;
  std::memcpy(log_path, path, sizeof log_path);
}

int zn_entry() {
  std::string ini = ini_file_path();
  if (ini.empty()) return 0;
  read_settings(ini);
  return 1;
}

std::string log_file_name(const char* ip) {
  std::string name = ip == nullptr ? "(null)" : ip;
  for (char& c : name) {
    if ((c < '0' || c > '9') && c != '.') c = '_';
  }
  char folder[kLogPathRoom];
  std::memcpy(folder, log_path, sizeof folder);
  folder[sizeof folder - 1] = '\0';
  std::string path = std::string(folder) + platform::PathSeparator() + name + ".log";
  if (path.size() >= kLogFileRoom) return {};
  return path;
}

int get_args_len(const char* format, va_list args) {
  if (format == nullptr) return 0;
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  return n < 0 ? 0 : n;
}

int zn_log_str(int type, const char* ip, const char* format, ...) {
  char message[kLogMessageRoom] = {};
  va_list args;
  va_start(args, format);
  // Longer messages are cut to the room; the library's own are far shorter.
  if (get_args_len(format, args) > 0) std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  std::FILE* f = BeginLine(type, ip);
  if (f == nullptr) return 0;
  std::size_t n = std::strlen(message);
  if (n > 0) {
    char body[2 * kLogMessageRoom + 4];
    std::size_t at = 0;
    body[at++] = 'F';
    body[at++] = 'F';
    for (std::size_t i = 0; i < n; ++i) {
      auto b = static_cast<unsigned char>(message[i]);
      body[at++] = kHexDigits[b >> 4];
      body[at++] = kHexDigits[b & 0x0F];
    }
    body[at++] = '0';
    body[at++] = '0';
    std::fwrite(body, 1, at, f);
  }
  return EndLine(f);
}

int zn_log_hex(int type, const char* ip, const std::uint8_t* bytes, int count,
               std::uint32_t hideBegin, std::uint32_t hideCount, std::uint32_t hideTail) {
  std::FILE* f = BeginLine(type, ip);
  if (f == nullptr) return 0;
  if (bytes != nullptr && count > 0) {
    auto total = static_cast<std::uint32_t>(count);
    std::uint32_t tailFrom = hideTail < total ? total - hideTail : 0;
    char chunk[1024];
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < total; ++i) {
      bool hidden = (i >= hideBegin && i - hideBegin < hideCount) || i >= tailFrom;
      chunk[at++] = hidden ? '*' : kHexDigits[bytes[i] >> 4];
      chunk[at++] = hidden ? '*' : kHexDigits[bytes[i] & 0x0F];
      if (at == sizeof chunk) {
        std::fwrite(chunk, 1, at, f);
        at = 0;
      }
    }
    std::fwrite(chunk, 1, at, f);
  }
  return EndLine(f);
}

}  // namespace zunela

namespace {

// Every notification reads the settings again, whatever its reason; without the module the
// attach fails the load on Windows. Linux reports only load and unload. Reading them needs
// memory for the file names: without it the settings stay as they were and the entry fails.
bool LibraryEntry(platform::EntryReason) {
  return Guarded(0, [] { return zunela::zn_entry(); }) != 0;
}

}  // namespace

PLATFORM_LIBRARY_ENTRY(LibraryEntry);
