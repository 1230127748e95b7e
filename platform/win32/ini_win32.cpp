// Private-profile reads through the system's own functions.
#include "platform/ini.h"

#include <windows.h>

#include <cstring>

namespace platform {

int IniGetInt(const char* section, const char* key, int defaultValue, const std::string& path) {
  // A null section or key would ask the system for a list of names instead of a value.
  if (section == nullptr || key == nullptr) return defaultValue;
  return static_cast<int>(::GetPrivateProfileIntA(section, key, defaultValue, path.c_str()));
}

std::size_t IniGetString(const char* section, const char* key, const char* defaultValue,
                         char* out, std::size_t capacity, const std::string& path) {
  if (out == nullptr || capacity == 0) return 0;
  const char* fallback = defaultValue != nullptr ? defaultValue : "";
  if (section == nullptr || key == nullptr) {
    std::size_t n = std::strlen(fallback);
    while (n > 0 && fallback[n - 1] == ' ') --n;
    if (n > capacity - 1) n = capacity - 1;
    std::memcpy(out, fallback, n);
    out[n] = '\0';
    return n;
  }
  DWORD room = capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(capacity);
  return ::GetPrivateProfileStringA(section, key, fallback, out, room, path.c_str());
}

}  // namespace platform
