// Private-profile (ini) reads with the Windows rules: section and key names match without
// regard to letter case and to blanks around them; values are trimmed, and a value in
// matching quotes loses them; lines whose first non-blank character is ';' are comments;
// the first matching section and key win; a missing file, section or key gives the default.
#pragma once
#include <cstddef>
#include <string>

namespace platform {

// The integer that the value spells (leading blanks, a sign, decimal or 0x hex digits, up
// to the first other character; text without digits gives 0); the default when the key is
// missing or its value is empty.
int IniGetInt(const char* section, const char* key, int defaultValue, const std::string& path);

// The value, at most capacity - 1 characters, or the default (its trailing blanks removed)
// when the key is missing. Returns the number of characters copied.
std::size_t IniGetString(const char* section, const char* key, const char* defaultValue,
                         char* out, std::size_t capacity, const std::string& path);

}  // namespace platform
