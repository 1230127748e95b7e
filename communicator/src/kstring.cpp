/*
 * A growable, zero-terminated text with an int length, which owns its heap buffer. Assignments go
 * through assign and additions through appendBytes; both write in place while the text fits and
 * otherwise move to a new buffer with 64 spare places. Between calls length_ is below capacity_
 * and buffer_[length_] is the terminator. Without memory a constructor aborts, while assigning or
 * appending leaves the old text as it was.
 */
#include "krelvo/kstring.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Krelvo {
namespace {

// Room added whenever a buffer is (re)allocated, terminator included.
constexpr int kSpareRoom = 64;

// The -1 for an overlong text travels on as a count: NewBuffer, assign, appendBytes and operator==
// each turn it away.
int TextLength(const char* text) {
  const std::size_t n = std::strlen(text);
  // A text this long cannot be held with an int length; refuse it like a failed allocation.
  return n > static_cast<std::size_t>(INT_MAX - kSpareRoom) ? -1 : static_cast<int>(n);
}

// A buffer for count characters plus the spare room; null when it cannot be had. Nothing
// may throw out of the exported members, so allocation failure is a value here.
char* NewBuffer(int count) {
  if (count < 0 || count > INT_MAX - kSpareRoom) return nullptr;
  // The spare room also holds the terminator, so even a count of 0 gives a usable buffer.
  return new (std::nothrow) char[static_cast<std::size_t>(count) + kSpareRoom];
}

// Constructors have no way to report; without memory there is nothing sound left to do.
char* NewBufferOrAbort(int count) {
  char* buffer = NewBuffer(count);
  if (buffer == nullptr) std::abort();
  return buffer;
}

}  // namespace

string::string() : length_(0), capacity_(kSpareRoom), buffer_(NewBufferOrAbort(0)) {
  buffer_[0] = '\0';
}

string::string(const char* text) : length_(0), capacity_(0), buffer_(nullptr) {
  // Null makes an empty string. A count of -1 ends in the abort on the next line, before the
  // members are set from it.
  const int count = text == nullptr ? 0 : TextLength(text);
  buffer_ = NewBufferOrAbort(count);
  capacity_ = count + kSpareRoom;
  length_ = count;
  if (count > 0) std::memcpy(buffer_, text, static_cast<std::size_t>(count));
  buffer_[length_] = '\0';
}

// Capacity follows the other's length and not its capacity, so a copy does not inherit a buffer
// that once held a longer text.
string::string(const string& other)
    : length_(other.length_),
      capacity_(other.length_ + kSpareRoom),
      buffer_(NewBufferOrAbort(other.length_)) {
  std::memcpy(buffer_, other.buffer_, static_cast<std::size_t>(length_));
  buffer_[length_] = '\0';
}

string::string(const char* a, int aLength, const char* b, int bLength)
    : length_(0), capacity_(0), buffer_(nullptr) {
  // The limit is moved to the right-hand side, so the sum is formed only once it is known not to
  // overflow. The sign tests come first for the same reason.
  const bool fits = aLength >= 0 && bLength >= 0 && aLength <= INT_MAX - kSpareRoom - bLength;
  const int count = fits ? aLength + bLength : -1;
  buffer_ = NewBufferOrAbort(count);
  capacity_ = count + kSpareRoom;
  length_ = count;
  std::memcpy(buffer_, a, static_cast<std::size_t>(aLength));
  std::memcpy(buffer_ + aLength, b, static_cast<std::size_t>(bLength));
  buffer_[length_] = '\0';
}

string::~string() { delete[] buffer_; }

// text may lie inside buffer_: it is moved within the buffer, or read before the old
// buffer is freed.
void string::assign(const char* text, int count) {
  if (count < 0) return;
  // One place is kept for the terminator: a capacity of 64 takes 63 characters in place. A shorter
  // text never shrinks the buffer.
  if (capacity_ - 1 >= count) {
    std::memmove(buffer_, text, static_cast<std::size_t>(count));
  } else {
    char* fresh = NewBuffer(count);
    if (fresh == nullptr) return;
    std::memcpy(fresh, text, static_cast<std::size_t>(count));
    delete[] buffer_;
    buffer_ = fresh;
    capacity_ = count + kSpareRoom;
  }
  length_ = count;
  buffer_[length_] = '\0';
}

void string::appendBytes(const char* text, int count) {
  // Compares by subtraction, as length_ + count could overflow. An addition that is too long is
  // dropped whole, not cut.
  if (count < 0 || length_ > INT_MAX - kSpareRoom - count) return;
  const int total = length_ + count;
  // With length 60 and capacity 64, adding 10 needs 70 characters and moves to a buffer of 134.
  if (capacity_ - 1 < total) {
    char* fresh = NewBuffer(total);
    if (fresh == nullptr) return;
    std::memcpy(fresh, buffer_, static_cast<std::size_t>(length_));
    std::memcpy(fresh + length_, text, static_cast<std::size_t>(count));
    delete[] buffer_;
    buffer_ = fresh;
    capacity_ = total + kSpareRoom;
  } else {
    std::memmove(buffer_ + length_, text, static_cast<std::size_t>(count));
  }
  length_ = total;
  buffer_[length_] = '\0';
}

bool string::equals(const char* text, int count) const {
  // The lengths are compared first, so memcmp stays within both texts.
  return count == length_ && std::memcmp(buffer_, text, static_cast<std::size_t>(count)) == 0;
}

string& string::operator=(const char* text) {
  // Null leaves the present text alone; it does not clear it.
  if (text != nullptr) assign(text, TextLength(text));
  return *this;
}

string& string::operator=(const string& other) {
  if (&other != this) assign(other.buffer_, other.length_);
  return *this;
}

string& string::operator+=(const char* text) {
  if (text != nullptr) appendBytes(text, TextLength(text));
  return *this;
}

string& string::operator+=(const string& other) {
  // Adding a string to itself works: the length is passed by value, and the old buffer is freed
  // only after both parts are copied.
  appendBytes(other.buffer_, other.length_);
  return *this;
}

void string::append(const char* text) { *this += text; }

void string::append(const string& other) { *this += other; }

string string::operator+(const char* text) const {
  // Null adds nothing, so the result is a plain copy.
  if (text == nullptr) return *this;
  return string(buffer_, length_, text, TextLength(text));
}

string string::operator+(const string& other) const {
  return string(buffer_, length_, other.buffer_, other.length_);
}

void string::left(int n) {
  // An n outside 0 to length_ changes nothing.
  if (n < 0 || n > length_) return;
  length_ = n;
  buffer_[length_] = '\0';
}

void string::right(int n) {
  if (n < 0 || n >= length_) return;
  // For "abcde" and n = 2, "de" moves from index 3 to the front. Source and target can overlap,
  // hence memmove.
  std::memmove(buffer_, buffer_ + (length_ - n), static_cast<std::size_t>(n));
  length_ = n;
  buffer_[length_] = '\0';
}

char& string::operator[](int i) {
  // In a text of 5 characters, index 9 gives the last one and -1 the first. With an empty text the
  // first step yields -1 and the second 0, which is the terminator.
  if (i >= length_) i = length_ - 1;
  if (i < 0) i = 0;
  return buffer_[i];
}

// The pointer holds until the string is destroyed or moves to a larger buffer.
const char* string::c_str() const { return buffer_; }

int string::length() const { return length_; }

bool string::operator==(const char* text) const {
  // Null equals no string, not even an empty one, so != with null is true.
  if (text == nullptr) return false;
  const int count = TextLength(text);
  return count >= 0 && equals(text, count);
}

bool string::operator!=(const char* text) const { return !(*this == text); }

bool string::operator==(const string& other) const { return equals(other.buffer_, other.length_); }

bool string::operator!=(const string& other) const { return !(*this == other); }

string operator+(const char* text, const string& s) {
  if (text == nullptr) return s;
  return string(text) + s;
}

bool operator==(const char* text, const string& s) { return s == text; }

bool operator!=(const char* text, const string& s) { return s != text; }

}  // namespace Krelvo
