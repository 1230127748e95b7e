// Settings of the library and the per-terminal log files.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zunela {

inline constexpr std::size_t kLogPathRoom = 1024;    // log_path with its zero
inline constexpr std::size_t kLogFileRoom = 1024;    // a log file's path with its zero
inline constexpr std::size_t kLogMessageRoom = 2048;  // a formatted message with its zero
inline constexpr int kLogError = 1;
inline constexpr int kLogInfo = 2;
inline constexpr int kDefaultTimeout = 30000;

// One set for the whole process, read from the ini file at every entry-point notification.
extern int log_sw;        // 0 or below: no log; 1: errors; 2 or more: errors and frames
extern int log_timeout;   // reply wait limit (ms) that a card object gets at its reset
extern char log_path[kLogPathRoom];

// The ini file beside the library.
std::string ini_file_path();
// Reads the three settings from the given ini file; a missing file or key gives defaults.
void read_settings(const std::string& ini);
// The entry point's work: 1 after reading the settings, 0 when the library's own file
// cannot be found.
int zn_entry();

// The file that lines about the terminal with this address text go to. Every character
// other than a digit or a dot is replaced, so an address text cannot name a file outside
// the log folder. Empty when the path would not fit its room.
std::string log_file_name(const char* ip);

int get_args_len(const char* format, va_list args);
// One ERROR (type 1) or INFO (type 2) line with the formatted message hex-encoded between
// "FF" and "00". Callers test log_sw first.
int zn_log_str(int type, const char* ip, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// One line of count bytes as hex pairs. The hideCount bytes from hideBegin and the last
// hideTail bytes are shown as "**": a request's key and the CRC computed over it.
int zn_log_hex(int type, const char* ip, const std::uint8_t* bytes, int count,
               std::uint32_t hideBegin = 0, std::uint32_t hideCount = 0,
               std::uint32_t hideTail = 0);

}  // namespace zunela
