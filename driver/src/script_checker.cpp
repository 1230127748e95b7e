#include "script_checker_internal.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace velmara {
namespace {

// Messages as the host's console shows them: GBK bytes, printed after the line number.
// 行脚本有歧义，多个“=”!
constexpr const char kMsgManyEquals[] =
    "\xD0\xD0\xBD\xC5\xB1\xBE\xD3\xD0\xC6\xE7\xD2\xE5\xA3\xAC\xB6\xE0\xB8\xF6\xA1\xB0=\xA1\xB1!";
// 行APDU命令为空!
constexpr const char kMsgEmptyApdu[] = "\xD0\xD0" "APDU\xC3\xFC\xC1\xEE\xCE\xAA\xBF\xD5!";
// 行缺失“=”或“()”!
constexpr const char kMsgNoSplit[] =
    "\xD0\xD0\xC8\xB1\xCA\xA7\xA1\xB0=\xA1\xB1\xBB\xF2\xA1\xB0()\xA1\xB1!";
// 行括号不匹配!
constexpr const char kMsgBrackets[] = "\xD0\xD0\xC0\xA8\xBA\xC5\xB2\xBB\xC6\xA5\xC5\xE4!";
// 行脚本有歧义，多个“(“或”“)”!
constexpr const char kMsgManyBrackets[] =
    "\xD0\xD0\xBD\xC5\xB1\xBE\xD3\xD0\xC6\xE7\xD2\xE5\xA3\xAC\xB6\xE0\xB8\xF6\xA1\xB0(\xA1\xB0"
    "\xBB\xF2\xA1\xB1\xA1\xB0)\xA1\xB1!";
// 行指令类型非法或字符集不被识别!
constexpr const char kMsgApduForm[] =
    "\xD0\xD0\xD6\xB8\xC1\xEE\xC0\xE0\xD0\xCD\xB7\xC7\xB7\xA8\xBB\xF2\xD7\xD6\xB7\xFB\xBC\xAF"
    "\xB2\xBB\xB1\xBB\xCA\xB6\xB1\xF0!";
// 行复位指令非法!
constexpr const char kMsgBadReset[] = "\xD0\xD0\xB8\xB4\xCE\xBB\xD6\xB8\xC1\xEE\xB7\xC7\xB7\xA8!";
// 行下电指令非法!
constexpr const char kMsgBadPowerDown[] =
    "\xD0\xD0\xCF\xC2\xB5\xE7\xD6\xB8\xC1\xEE\xB7\xC7\xB7\xA8!";
// 行指令APDU部分长度非法!
constexpr const char kMsgApduLength[] =
    "\xD0\xD0\xD6\xB8\xC1\xEE" "APDU\xB2\xBF\xB7\xD6\xB3\xA4\xB6\xC8\xB7\xC7\xB7\xA8!";
// 行指令APDU部分有非法字符!
constexpr const char kMsgApduChar[] =
    "\xD0\xD0\xD6\xB8\xC1\xEE" "APDU\xB2\xBF\xB7\xD6\xD3\xD0\xB7\xC7\xB7\xA8\xD7\xD6\xB7\xFB!";
// 行指令返回状态内分隔符不匹配!
constexpr const char kMsgFieldSeparator[] =
    "\xD0\xD0\xD6\xB8\xC1\xEE\xB7\xB5\xBB\xD8\xD7\xB4\xCC\xAC\xC4\xDA\xB7\xD6\xB8\xF4\xB7\xFB"
    "\xB2\xBB\xC6\xA5\xC5\xE4!";
// 行指令返回状态内有非法字符!
constexpr const char kMsgFieldChar[] =
    "\xD0\xD0\xD6\xB8\xC1\xEE\xB7\xB5\xBB\xD8\xD7\xB4\xCC\xAC\xC4\xDA\xD3\xD0\xB7\xC7\xB7\xA8"
    "\xD7\xD6\xB7\xFB!";
// 行指令返回状态分隔符不匹配!
constexpr const char kMsgStatusSeparator[] =
    "\xD0\xD0\xD6\xB8\xC1\xEE\xB7\xB5\xBB\xD8\xD7\xB4\xCC\xAC\xB7\xD6\xB8\xF4\xB7\xFB\xB2\xBB"
    "\xC6\xA5\xC5\xE4!";

constexpr const char kSeparators[] = "@#$%*!";

// An APDU's text: the header (CLA INS P1 P2) in 8 hex digits, then a short length (Lc or
// Le) in 2, or "00" and an extended length in 4.
constexpr std::size_t kHeaderDigits = 8;
constexpr std::size_t kShortLengthDigits = 2;
constexpr std::size_t kExtendedMarkDigits = 2;  // the "00" in front of an extended length
constexpr std::size_t kExtendedLengthDigits = 4;
constexpr std::size_t kShortLengthEnd = kHeaderDigits + kShortLengthDigits;
constexpr std::size_t kExtendedLengthEnd = kHeaderDigits + kExtendedMarkDigits + kExtendedLengthDigits;
// The keyword lines are told apart by their first characters.
constexpr std::size_t kKeywordPrefix = 5;

// A span of characters of the current line; lines may hold any byte, NUL included.
struct Text {
  const char* chars;
  std::size_t size;

  Text Sub(std::size_t from, std::size_t count) const { return Text{chars + from, count}; }
  bool Holds(char c) const { return Find(c) < size; }
  std::size_t Find(char c) const {
    for (std::size_t i = 0; i < size; ++i) {
      if (chars[i] == c) return i;
    }
    return size;
  }
};

struct Verdict {
  int code;
  const char* message;  // nullptr when the line passed
};

constexpr Verdict kPass{kCheckPassed, nullptr};

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsSeparator(char c) { return c != '\0' && std::strchr(kSeparators, c) != nullptr; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Value of a text of hex digits, last digit least significant; -1 when a character is not a
// hex digit, 0 for an empty text. Callers pass at most four digits.
int HexTextToInt(Text digits) {
  int value = 0;
  int shift = 0;
  for (std::size_t i = digits.size; i > 0; --i, shift += 4) {
    const int digit = HexDigitValue(digits.chars[i - 1]);
    if (digit < 0) return -1;
    value += digit << shift;
  }
  return value;
}

// memcmp-style comparison of n bytes; both sides hold at least n.
int CompareFixed(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The whole part, lower-cased, equals the keyword.
bool IsKeyword(Text part, const char* keyword) {
  const std::size_t length = std::strlen(keyword);
  if (part.size != length) return false;
  char lowered[16];
  if (length > sizeof lowered) return false;
  for (std::size_t i = 0; i < length; ++i) lowered[i] = LowerAscii(part.chars[i]);
  return CompareFixed(lowered, keyword, length) == 0;
}

bool IsTwoZeros(Text s, std::size_t at) { return s.chars[at] == '0' && s.chars[at + 1] == '0'; }

// The data of an APDU that start at dataStart match the Lc: exactly 2 x Lc characters, or
// those followed by "00" and a non-zero four-digit Le.
bool DataMatchLc(Text s, std::size_t dataStart, int lc) {
  if (lc < 0) return false;
  const std::size_t data = s.size - dataStart;
  const std::size_t expected = 2 * static_cast<std::size_t>(lc);
  if (data == expected) return true;
  if (data != expected + kExtendedMarkDigits + kExtendedLengthDigits) return false;
  const std::size_t le = dataStart + expected;
  const char* extendedLe = s.chars + le + kExtendedMarkDigits;
  return IsTwoZeros(s, le) && CompareFixed(extendedLe, "0000", kExtendedLengthDigits) != 0;
}

// The form of the APDU part: a keyword line, or an APDU whose length fits its Lc.
bool CheckApduPart(Text s) {
  const std::size_t n = s.size;
  if (n < kKeywordPrefix) return false;
  const char first = s.chars[0];
  if (first == 'R' || first == 'r' || first == 'I' || first == 'i') return true;
  // The header alone, with a short Le, or with an extended Le.
  if (n == kHeaderDigits || n == kShortLengthEnd || (n == kExtendedLengthEnd && IsTwoZeros(s, kHeaderDigits)))
    return true;
  if (first == 'D' || first == 'd') return true;
  if (n % 2 != 0 || n < kShortLengthEnd) return false;
  if (IsTwoZeros(s, kHeaderDigits)) {
    if (n < kExtendedLengthEnd) return false;
    const Text lc = s.Sub(kHeaderDigits + kExtendedMarkDigits, kExtendedLengthDigits);
    return DataMatchLc(s, kExtendedLengthEnd, HexTextToInt(lc));
  }
  return DataMatchLc(s, kShortLengthEnd, HexTextToInt(s.Sub(kHeaderDigits, kShortLengthDigits)));
}

// The expected part: hex digits and blanks, and fields of hex digits each closed by the
// separator that opened it.
Verdict CheckStatusPart(Text part) {
  char open = '\0';
  for (std::size_t i = 0; i < part.size; ++i) {
    const char c = part.chars[i];
    if (open == '\0') {
      if (HexDigitValue(c) >= 0 || c == ' ') continue;
      if (!IsSeparator(c)) return {kCheckStatusPart, kMsgStatusSeparator};
      open = c;
    } else if (c == open) {
      open = '\0';
    } else if (HexDigitValue(c) < 0) {
      return {kCheckStatusPart, IsSeparator(c) ? kMsgFieldSeparator : kMsgFieldChar};
    }
  }
  if (open != '\0') return {kCheckStatusPart, kMsgStatusSeparator};
  return kPass;
}

Verdict CheckLine(Text line) {
  Text apdu{};
  Text expected{};
  const std::size_t equals = line.Find('=');
  if (equals < line.size) {
    apdu = line.Sub(0, equals);
    expected = line.Sub(equals + 1, line.size - equals - 1);
    if (expected.Holds('=')) return {kCheckAmbiguous, kMsgManyEquals};
    if (apdu.size == 0) return {kCheckEmptyApdu, kMsgEmptyApdu};
  } else {
    const std::size_t open = line.Find('(');
    if (open == line.size) return {kCheckAmbiguous, kMsgNoSplit};
    const std::size_t close = line.Find(')');
    if (close == line.size || close < open) return {kCheckBrackets, kMsgBrackets};
    apdu = line.Sub(0, open);
    expected = line.Sub(open + 1, close - open - 1);
    if (apdu.size == 0) return {kCheckEmptyApdu, kMsgEmptyApdu};
    if (close != line.size - 1) return {kCheckAmbiguous, kMsgManyBrackets};
  }

  if (!CheckApduPart(apdu)) return {kCheckApduForm, kMsgApduForm};

  // CheckApduPart has made sure of at least kKeywordPrefix characters.
  char head[kKeywordPrefix];
  for (std::size_t i = 0; i < sizeof head; ++i) head[i] = LowerAscii(apdu.chars[i]);
  if (CompareFixed(head, "reset", sizeof head) == 0) {
    if (apdu.size % 2 == 0 && !IsKeyword(apdu, "resets")) return {kCheckAmbiguous, kMsgBadReset};
  } else if (CompareFixed(head, "iccpo", sizeof head) == 0) {
    if (!IsKeyword(apdu, "iccpowerdown")) return {kCheckAmbiguous, kMsgBadPowerDown};
  } else if (CompareFixed(head, "delay", sizeof head) == 0) {
    return kPass;  // a delay line's expected part is not looked at
  } else {
    if (apdu.size % 2 != 0) return {kCheckApduLength, kMsgApduLength};
    for (std::size_t i = 0; i < apdu.size; ++i) {
      if (HexDigitValue(apdu.chars[i]) < 0) return {kCheckApduForm, kMsgApduChar};
    }
  }
  return CheckStatusPart(expected);
}

// Where the checker's characters come from: the file as it is read, or a text in memory.
class FileSource {
 public:
  explicit FileSource(std::FILE* file) : file_(file) {}
  int Get() { return std::getc(file_); }
  void Unget(int c) { std::ungetc(c, file_); }

 private:
  std::FILE* file_;
};

class TextSource {
 public:
  TextSource(const char* text, std::size_t length) : text_(text), length_(length) {}
  int Get() { return at_ < length_ ? static_cast<unsigned char>(text_[at_++]) : EOF; }
  void Unget(int) { --at_; }

 private:
  const char* text_;
  std::size_t length_;
  std::size_t at_ = 0;
};

// Reads one line into buffer (room for kScriptLineMax characters), without its line feed
// and with a carriage return dropped right before the line feed. Sets cut when the line
// goes on beyond the buffer; the rest of it stays unread. False at the end of the text
// when nothing was read.
template <typename Source>
bool ReadLine(Source& source, char* buffer, std::size_t& length, bool& cut) {
  length = 0;
  cut = false;
  bool any = false;
  for (;;) {
    int c = source.Get();
    if (c == EOF) return any;
    any = true;
    if (c == '\n') return true;
    if (c == '\r') {
      const int next = source.Get();
      if (next == '\n') return true;
      if (next != EOF) source.Unget(next);
    }
    if (length == static_cast<std::size_t>(kScriptLineMax)) {
      cut = true;
      return true;
    }
    buffer[length++] = static_cast<char>(c);
  }
}

// Checks line by line up to the end (or the first empty line): 0, or the code of the first
// faulty line after its message is printed.
template <typename Source>
int CheckLines(Source& source) {
  char line[kScriptLineMax];
  for (int number = 1;; ++number) {
    std::size_t length = 0;
    bool cut = false;
    if (!ReadLine(source, line, length, cut) || length == 0) return kCheckPassed;
    const Verdict verdict = CheckLine(Text{line, length});
    if (verdict.message != nullptr) {
      std::printf("%d%s\n", number, verdict.message);
      std::fflush(stdout);
      return verdict.code;
    }
    if (cut) return kCheckPassed;  // the rest of an overlong line is never looked at
  }
}

}  // namespace

int CheckScriptText(const char* text, std::size_t length) {
  if (text == nullptr && length > 0) return kCheckCannotOpen;
  TextSource source(text, length);
  return CheckLines(source);
}

}  // namespace velmara

extern "C" PLATFORM_EXPORT int PLATFORM_CDECL VLM_CheckScript(const char* path) {
  using namespace velmara;
  if (path == nullptr) return kCheckCannotOpen;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return kCheckCannotOpen;
  FileSource source(file);
  int result = CheckLines(source);
  // A file that opens but cannot be read (a folder, an I/O error) has not been checked.
  if (result == kCheckPassed && std::ferror(file)) result = kCheckCannotOpen;
  std::fclose(file);
  return result;
}
