// Our own reader of private-profile files, following the rules of the Windows calls that
// the libraries rely on (see ini.h).
#include "platform/ini.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace platform {
namespace {

// Carriage return counts as a blank, so trimming also takes off the end of a CR LF line, which the
// binary read leaves in place.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The cast to unsigned char keeps tolower defined for bytes above 127, which are negative where
// char is signed.
bool SameName(std::string_view a, std::string_view b) {
  a = Trim(a);
  b = Trim(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The value of the first key of the first matching section; nullopt when either is missing.
std::optional<std::string> Lookup(const char* section, const char* key, const std::string& path) {
  // The file is opened and scanned again on each call, so nothing is cached between reads.
  if (section == nullptr || key == nullptr) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  bool inSection = false;
  bool sectionSeen = false;
  while (std::getline(in, line)) {
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == ';') continue;
    if (l.front() == '[') {
      auto close = l.find(']');
      if (close != std::string_view::npos) {
        if (inSection) return std::nullopt;  // the first matching section has no such key
        // For "[Port]" the bracket is found at 5, so the four characters from 1 on, "Port", are
        // compared.
        inSection = !sectionSeen && SameName(l.substr(1, close - 1), section);
        sectionSeen = sectionSeen || inSection;
        continue;
      }
    }
    if (!inSection) continue;
    auto eq = l.find('=');
    // A line without '=' is a key with an empty value; so is a '[' line that has no ']'.
    std::string_view name = eq == std::string_view::npos ? l : l.substr(0, eq);
    if (!SameName(name, key)) continue;
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : Trim(l.substr(eq + 1));
    // One pair of quotes is removed after trimming, so blanks inside it survive. The size test
    // keeps a lone quote character from counting as its own partner.
    if (value.size() > 1 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // Copied into a string, because the view points into the local line buffer.
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

int IniGetInt(const char* section, const char* key, int defaultValue, const std::string& path) {
  auto value = Lookup(section, key, path);
  if (!value || value->empty()) return defaultValue;
  // The value is already trimmed, so blanks left here can only come from inside quotes.
  const char* p = value->c_str();
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  std::uint32_t result = 0;  // wraps like the 32-bit arithmetic of the Windows call
  // Digits are taken up to the first character outside the base: "12ab" gives 12, and "-0x10"
  // gives 16, negated below to -16.
  for (;; ++p) {
    unsigned digit;
    if (*p >= '0' && *p <= '9') digit = static_cast<unsigned>(*p - '0');
    else if (base == 16 && *p >= 'a' && *p <= 'f') digit = static_cast<unsigned>(*p - 'a' + 10);
    else if (base == 16 && *p >= 'A' && *p <= 'F') digit = static_cast<unsigned>(*p - 'A' + 10);
    else break;
    result = result * base + digit;
  }
  if (negative) result = 0u - result;
  return static_cast<int>(result);
}

std::size_t IniGetString(const char* section, const char* key, const char* defaultValue,
                         char* out, std::size_t capacity, const std::string& path) {
  if (out == nullptr || capacity == 0) return 0;
  auto value = Lookup(section, key, path);
  std::string text;
  if (value) {
    // A key that is present but empty gives empty text here, not the default, unlike IniGetInt.
    text = *value;
  } else if (defaultValue != nullptr) {
    text = defaultValue;
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
  // One byte is kept for the NUL: "COM12" with capacity 4 gives "COM" and returns 3.
  std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return n;
}

}  // namespace platform
