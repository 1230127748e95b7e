// Krelvo's own string: one NUL-terminated byte text in a buffer owned by the library. Hosts
// place the object themselves and use only these members, so the field order and the growth
// rule (a buffer of exactly length + 64 bytes whenever more room is needed) are fixed.
#pragma once
#include <cstdint>

#include "krelvo/abi.h"

namespace Krelvo {

class KRELVO_EXPORT string {
 public:
  string();
  string(const char* text);  // NOLINT: hosts rely on the implicit conversion
  string(const string& other);
  ~string();

  // A null text changes nothing. A text may point into this string's own buffer.
  string& operator=(const char* text);
  string& operator=(const string& other);
  string& operator+=(const char* text);
  string& operator+=(const string& other);
  void append(const char* text);
  void append(const string& other);
  string operator+(const char* text) const;
  string operator+(const string& other) const;

  // Keep the first (left) or last (right) n characters; a count out of range changes nothing.
  void left(int n);
  void right(int n);

  // The character at i clamped into 0..length - 1 (the terminator when empty).
  char& operator[](int i);
  const char* c_str() const;
  int length() const;

  bool operator==(const char* text) const;
  bool operator!=(const char* text) const;
  bool operator==(const string& other) const;
  bool operator!=(const string& other) const;

 private:
  // Result of a concatenation: a + b in a buffer of their length + 64.
  string(const char* a, int aLength, const char* b, int bLength);
  void assign(const char* text, int count);
  void appendBytes(const char* text, int count);
  bool equals(const char* text, int count) const;

  std::int32_t length_;
  std::int32_t capacity_;
  char* buffer_;
};

KRELVO_EXPORT string operator+(const char* text, const string& s);
KRELVO_EXPORT bool operator==(const char* text, const string& s);
KRELVO_EXPORT bool operator!=(const char* text, const string& s);

}  // namespace Krelvo
