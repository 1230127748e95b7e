/*
 * Checks the string class through its visible text and also through its raw fields, since hosts
 * depend on their layout. Tables hold small functions that build or change a string, with the text
 * and the capacity expected afterwards. ExpectState copies the fields out with Peek and compares
 * them with both the table and the accessors. The change table also records whether the buffer
 * stayed where it was, which pins down when the class allocates. The remaining tests cover
 * indexing and comparison, including null pointers and zeros inside the text.
 */
#include "krelvo/kstring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Hosts see the object's fields in this order; the tests read them the same way.
struct Fields {
  std::int32_t length;
  std::int32_t capacity;
  char* buffer;
};
// A field added to the class, or a virtual method, would change the size and stop the build here,
// before Peek could read the wrong bytes.
static_assert(sizeof(Fields) == sizeof(Krelvo::string));

// Copies the object's bytes instead of reading them through a pointer of another type. The buffer
// pointer in the result still refers to the string's own memory, so it is good only until that
// string is changed or destroyed.
Fields Peek(const Krelvo::string& s) {
  Fields f;
  std::memcpy(&f, reinterpret_cast<const unsigned char*>(&s), sizeof f);
  return f;
}

// A text whose characters tell their positions apart, so a misplaced copy shows.
std::string Pattern(int n, int from = 0) {
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string text;
  // Taking sizeof less 1 leaves out the terminator, so the pattern repeats after 62 characters.
  // Starting at from continues an earlier piece: Pattern(60) followed by Pattern(63, 60) equals
  // Pattern(123).
  for (int i = from; i < from + n; ++i) text += kChars[i % (sizeof kChars - 1)];
  return text;
}

void ExpectState(const Krelvo::string& s, const std::string& text, int capacity,
                 const std::string& name) {
  const Fields f = Peek(s);
  EXPECT_EQ(static_cast<int>(text.size()), f.length) << name;
  EXPECT_EQ(capacity, f.capacity) << name;
  // Ties the raw fields to the accessors: if the layout moved, this would fail even where the
  // numbers happened to agree.
  EXPECT_EQ(f.buffer, s.c_str()) << name;
  EXPECT_EQ(static_cast<int>(text.size()), s.length()) << name;
  EXPECT_EQ(0, std::memcmp(text.data(), f.buffer, text.size())) << name;
  EXPECT_EQ('\0', f.buffer[text.size()]) << name;
}

struct BuildCase {
  const char* name;
  // A function rather than a finished string, so that each case builds its object inside the loop
  // that checks it.
  std::function<Krelvo::string()> build;
  std::string text;
  int capacity;
};

// A string whose capacity is well above its length + 64.
Krelvo::string ShortInLargeBuffer() {
  // 100 characters give a capacity of 164, which the shorter assignment keeps. A copy that took
  // over the capacity would therefore show 164 instead of 2 + 64 = 66.
  Krelvo::string s(Pattern(100).c_str());
  s = "ab";
  return s;
}

TEST(KrelvoString, NewStringsHaveTheirLengthPlus64) {
  const std::string s40 = Pattern(40);
  // The capacity follows from the result alone, however it was put together: two texts of 40 give
  // 80 + 64 = 144, and "ab" joined with "cd" gives 68.
  const BuildCase cases[] = {
      {"default", [] { return Krelvo::string(); }, "", 64},
      {"null", [] { return Krelvo::string(nullptr); }, "", 64},
      {"empty text", [] { return Krelvo::string(""); }, "", 64},
      {"text", [] { return Krelvo::string("abc"); }, "abc", 67},
      {"64 chars", [] { return Krelvo::string(Pattern(64).c_str()); }, Pattern(64), 128},
      {"copy takes the source's length, not its capacity",
       [] {
         Krelvo::string source = ShortInLargeBuffer();
         return Krelvo::string(source);
       },
       "ab", 66},
      {"member + text", [] { return Krelvo::string("ab") + "cd"; }, "abcd", 68},
      {"member + null is a copy", [] { return ShortInLargeBuffer() + nullptr; }, "ab", 66},
      {"member + string", [] { return Krelvo::string("ab") + Krelvo::string("cd"); }, "abcd", 68},
      {"member + itself",
       [] {
         Krelvo::string s("xy");
         return s + s;
       },
       "xyxy", 68},
      {"long + long", [s40] { return Krelvo::string(s40.c_str()) + s40.c_str(); }, s40 + s40, 144},
      {"free text + string", [] { return "ab" + Krelvo::string("cd"); }, "abcd", 68},
      {"free null + string is a copy", [] { return nullptr + ShortInLargeBuffer(); }, "ab", 66},
  };
  for (const auto& c : cases) {
    const Krelvo::string s = c.build();
    ExpectState(s, c.text, c.capacity, c.name);
  }
}

// Tells whether c_str() must return the same address after the change as before it.
enum class Buffer { Kept, Replaced };

struct ChangeCase {
  const char* name;
  std::string start;
  std::function<void(Krelvo::string&)> change;
  std::string text;
  int capacity;
  Buffer buffer;
};

TEST(KrelvoString, ChangesGrowToExactlyNewLengthPlus64AndNeverShrink) {
  // Starts with a capacity of 124, which has to hold the terminator too. Adding 63 characters
  // makes 123 + 1 and just fits; adding 64 makes 124 + 1, so a new buffer of 124 + 64 = 188 is
  // needed.
  const std::string p60 = Pattern(60);
  const std::string p100 = Pattern(100);
  // In the "own tail", "own text" and "itself" rows the source lies in the buffer being changed,
  // so it must be read before it is overwritten or released. With p100, adding the 80 characters
  // from position 20 makes 180, more than the 164 available, and gives 244. For left and right, a
  // count below zero or above the length leaves the text whole, while 0 empties it; right(5) of
  // six characters moves the text by one place, over itself.
  const ChangeCase cases[] = {
      // assignment
      {"= null", "abc", [](auto& s) { s = nullptr; }, "abc", 67, Buffer::Kept},
      {"= 63 chars fits 64", "", [](auto& s) { s = Pattern(63).c_str(); }, Pattern(63), 64,
       Buffer::Kept},
      {"= 64 chars", "", [](auto& s) { s = Pattern(64).c_str(); }, Pattern(64), 128,
       Buffer::Replaced},
      {"= shorter keeps capacity", p100, [](auto& s) { s = "x"; }, "x", 164, Buffer::Kept},
      {"= string", "abc", [](auto& s) { s = Krelvo::string(Pattern(70).c_str()); }, Pattern(70),
       134, Buffer::Replaced},
      {"= itself", "abc",
       [](auto& s) {
         const Krelvo::string& same = s;
         s = same;
       },
       "abc", 67, Buffer::Kept},
      {"= own tail", "abcdef", [](auto& s) { s = s.c_str() + 2; }, "cdef", 70, Buffer::Kept},
      // appending
      {"+= null", "abc", [](auto& s) { s += nullptr; }, "abc", 67, Buffer::Kept},
      {"+= to 63 fits 64", "", [](auto& s) { s += Pattern(63).c_str(); }, Pattern(63), 64,
       Buffer::Kept},
      {"+= to 64", "", [](auto& s) { s += Pattern(64).c_str(); }, Pattern(64), 128,
       Buffer::Replaced},
      {"+= just fits", p60, [](auto& s) { s += Pattern(63, 60).c_str(); }, Pattern(123), 124,
       Buffer::Kept},
      {"+= one past", p60, [](auto& s) { s += Pattern(64, 60).c_str(); }, Pattern(124), 188,
       Buffer::Replaced},
      {"+= string", Pattern(3), [](auto& s) { s += Krelvo::string(Pattern(64, 3).c_str()); },
       Pattern(67), 131, Buffer::Replaced},
      {"append text", Pattern(3), [](auto& s) { s.append(Pattern(64, 3).c_str()); }, Pattern(67),
       131, Buffer::Replaced},
      {"append null", "abc", [](auto& s) { s.append(static_cast<const char*>(nullptr)); }, "abc",
       67, Buffer::Kept},
      {"append string", "ab", [](auto& s) { s.append(Krelvo::string("cd")); }, "abcd", 66,
       Buffer::Kept},
      {"+= itself", "abc", [](auto& s) { s += s; }, "abcabc", 67, Buffer::Kept},
      {"+= itself, growing", Pattern(70), [](auto& s) { s += s; }, Pattern(70) + Pattern(70), 204,
       Buffer::Replaced},
      {"append itself, growing", Pattern(64), [](auto& s) { s.append(s); },
       Pattern(64) + Pattern(64), 192, Buffer::Replaced},
      {"+= own text", "abc", [](auto& s) { s += s.c_str(); }, "abcabc", 67, Buffer::Kept},
      {"+= own tail, growing", p100, [](auto& s) { s += s.c_str() + 20; }, p100 + Pattern(80, 20),
       244, Buffer::Replaced},
      {"append own tail", "abcdef", [](auto& s) { s.append(s.c_str() + 4); }, "abcdefef", 70,
       Buffer::Kept},
      // left and right
      {"left(length)", "abcdef", [](auto& s) { s.left(6); }, "abcdef", 70, Buffer::Kept},
      {"left(length + 1)", "abcdef", [](auto& s) { s.left(7); }, "abcdef", 70, Buffer::Kept},
      {"left(-1)", "abcdef", [](auto& s) { s.left(-1); }, "abcdef", 70, Buffer::Kept},
      {"left(2)", "abcdef", [](auto& s) { s.left(2); }, "ab", 70, Buffer::Kept},
      {"left(0)", "abcdef", [](auto& s) { s.left(0); }, "", 70, Buffer::Kept},
      {"right(length)", "abcdef", [](auto& s) { s.right(6); }, "abcdef", 70, Buffer::Kept},
      {"right(length + 1)", "abcdef", [](auto& s) { s.right(7); }, "abcdef", 70, Buffer::Kept},
      {"right(-1)", "abcdef", [](auto& s) { s.right(-1); }, "abcdef", 70, Buffer::Kept},
      {"right(2)", "abcdef", [](auto& s) { s.right(2); }, "ef", 70, Buffer::Kept},
      {"right(5)", "abcdef", [](auto& s) { s.right(5); }, "bcdef", 70, Buffer::Kept},
      {"right(0)", "abcdef", [](auto& s) { s.right(0); }, "", 70, Buffer::Kept},
      {"write through []", "abc", [](auto& s) { s[1] = 'X'; }, "aXc", 67, Buffer::Kept},
  };
  for (const auto& c : cases) {
    Krelvo::string s(c.start.c_str());
    // Kept only to compare addresses; after a change that replaces the buffer it must not be read.
    const char* before = s.c_str();
    c.change(s);
    ExpectState(s, c.text, c.capacity, c.name);
    EXPECT_EQ(c.buffer == Buffer::Kept, s.c_str() == before) << c.name;
  }
}

TEST(KrelvoString, NullAssignmentLeavesANullConstructedStringEmpty) {
  Krelvo::string s(nullptr);
  s = nullptr;
  s += nullptr;
  // Null adds and replaces nothing, so the capacity is still the 64 of an empty string.
  ExpectState(s, "", 64, "null");
}

TEST(KrelvoString, IndexIsClampedIntoTheText) {
  struct Case {
    const char* text;
    int index;
    int position;
  };
  // Past the end, the index lands on the last character and not on the terminator: 3 and 1000 both
  // give position 2 in "abc". In an empty string each index gives position 0, where the terminator
  // is.
  const Case cases[] = {
      {"abc", 0, 0},  {"abc", 2, 2}, {"abc", 3, 2}, {"abc", 1000, 2},
      {"abc", -1, 0}, {"", 0, 0},    {"", 5, 0},    {"", -5, 0},
  };
  for (const auto& c : cases) {
    Krelvo::string s(c.text);
    EXPECT_EQ(s.c_str() + c.position, &s[c.index]) << c.text << " [" << c.index << "]";
  }
}

TEST(KrelvoString, ComparisonsAreByteExactInEveryForm) {
  struct Case {
    const char* left;
    const char* right;
    bool equal;
  };
  // Null equals no string, not even the empty one, and bytes above 0x7F are compared as they are,
  // without folding case.
  const Case cases[] = {
      {"ab", "ab", true},     {"ab", "AB", false},     {"ab", "abc", false}, {"abc", "ab", false},
      {"ab", "ac", false},    {"", "", true},          {"", nullptr, false}, {"ab", nullptr, false},
      {"\xE9", "\xE9", true}, {"\xE9", "\xC9", false},
  };
  for (const auto& c : cases) {
    const Krelvo::string s(c.left);
    const std::string name = std::string(c.left) + " vs " + (c.right ? c.right : "null");
    EXPECT_EQ(c.equal, s == c.right) << name;
    EXPECT_EQ(!c.equal, s != c.right) << name;
    EXPECT_EQ(c.equal, c.right == s) << name;
    EXPECT_EQ(!c.equal, c.right != s) << name;
    // A string built from null is empty and would equal "", unlike the null pointer itself, so the
    // null rows have no string-to-string form.
    if (c.right != nullptr) {
      const Krelvo::string other(c.right);
      EXPECT_EQ(c.equal, s == other) << name;
      EXPECT_EQ(!c.equal, s != other) << name;
    }
  }
}

TEST(KrelvoString, StringComparisonUsesTheStoredLength) {
  Krelvo::string s("abc");
  // Writing a zero through the index leaves the length at 3. A comparison that stopped at the
  // first zero would take this for "a"; here it must differ from "a" in both forms, and equal
  // another string with the same three bytes.
  s[1] = '\0';
  EXPECT_FALSE(s == Krelvo::string("a"));
  EXPECT_FALSE(s == "a");
  Krelvo::string same("abc");
  same[1] = '\0';
  EXPECT_TRUE(s == same);
}

}  // namespace
