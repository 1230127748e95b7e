#include "script_converter_internal.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/guarded.h"
#include "script_file.h"
#include "velmara/reader_context.h"

namespace velmara {
namespace {

// Console messages, GBK bytes as the host's console shows them.
// 内存分配失败
constexpr const char kMsgNoMemory[] = "\xC4\xDA\xB4\xE6\xB7\xD6\xC5\xE4\xCA\xA7\xB0\xDC";
// 有错误啊!
constexpr const char kMsgHexTooShort[] = "\xD3\xD0\xB4\xED\xCE\xF3\xB0\xA1!";

constexpr int kHeadTextSize = 2 * kHeadRecordSize;

enum class LineKind { kSkipped, kReset, kDelay, kPowerDown, kApdu };

void Print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

int ReadScriptText(const char* path, ScriptText& out) {
  out.bytes.reset();
  out.length = 0;
  // The body size is half the file size and must fit the int the caller gets.
  constexpr std::uint64_t kLargestText = 2 * static_cast<std::uint64_t>(INT_MAX) + 1;
  ScriptFile file;
  switch (ReadScriptFile(path, kLargestText, file)) {
    case ScriptFileStatus::kOk:
      out.bytes = std::move(file.bytes);
      out.length = file.length;
      return kConvertOk;
    case ScriptFileStatus::kCannotSeek:
      return kConvertSeekFailed;
    case ScriptFileStatus::kTooLarge:
    case ScriptFileStatus::kNoMemory:
      Print(kMsgNoMemory);
      return kConvertNoMemory;
    case ScriptFileStatus::kCannotOpen:
    case ScriptFileStatus::kCannotRead:
      break;
  }
  return kConvertCannotOpen;
}

ScriptFileReader scriptFileReader = ReadScriptText;

namespace {

// Calls visit with every non-empty line, split at line feeds (the LF not included).
template <typename Visit>
void ForEachLine(const ScriptText& text, Visit visit) {
  const std::string_view all(text.bytes.get(), text.length);
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    if (end > start) visit(all.substr(start, end - start));
    start = end + 1;
  }
}

// Head size for the file: every non-empty line counts, also those the converter skips.
bool HeadSizeOf(const ScriptText& text, int& headSize) {
  std::uint64_t lines = 0;
  ForEachLine(text, [&lines](std::string_view) { ++lines; });
  const std::uint64_t size = lines * kHeadRecordSize + kHeadEndMarkerSize;
  if (size > static_cast<std::uint64_t>(INT_MAX)) return false;
  headSize = static_cast<int>(size);
  return true;
}

// A line is worked on as a NUL-terminated text: a NUL ends it.
std::string_view LineText(std::string_view line) {
  const std::size_t nul = line.find('\0');
  return nul == std::string_view::npos ? line : line.substr(0, nul);
}

LineKind KindOf(std::string_view line) {
  if (line.empty() || line[0] == '\r') return LineKind::kSkipped;
  const char first = line[0];
  if (first == 'R' || first == 'r') return LineKind::kReset;
  if (first == 'd' && line.size() > 2 && (line[2] == 'L' || line[2] == 'l')) {
    return LineKind::kDelay;
  }
  if (first == 'I' || first == 'i') return LineKind::kPowerDown;
  if ((first >= '0' && first <= '9') || (first >= 'A' && first <= 'F') ||
      (first >= 'a' && first <= 'f')) {
    return LineKind::kApdu;
  }
  return LineKind::kSkipped;
}

// The text between the first delimiter and the next one; to the line end when the field is
// not closed; none when the line holds no delimiter.
std::optional<std::string_view> TextBetween(std::string_view line, char delimiter) {
  const std::size_t open = line.find(delimiter);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = line.find(delimiter, open + 1);
  if (close == std::string_view::npos) return line.substr(open + 1);
  return line.substr(open + 1, close - open - 1);
}

// The text of every pair of '$' in order: between the first and second, third and fourth...
std::vector<std::string_view> StatusWordTexts(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t from = 0;
  for (;;) {
    const std::size_t open = line.find('$', from);
    if (open == std::string_view::npos) break;
    const std::size_t close = line.find('$', open + 1);
    if (close == std::string_view::npos) break;
    words.push_back(line.substr(open + 1, close - open - 1));
    from = close + 1;
  }
  return words;
}

std::string_view ApduTokenText(std::string_view line) {
  // An APDU's hex text ends at the first field or comment delimiter.
  const auto delimiter = [](char c) { return c == '#' || c == '!' || c == '$' || c == ')' || c == '('; };
  std::size_t end = 0;
  while (end < line.size() && !delimiter(line[end])) ++end;
  return line.substr(0, end);
}

std::string ApduBodyText(std::string_view line) {
  std::string text(ApduTokenText(line));
  for (std::string_view word : StatusWordTexts(line)) text += word;
  if (const auto data = TextBetween(line, '#')) text += *data;
  return text;
}

// Upper-case hex digits of value, zero-padded to width; a wider value keeps its low digits
// so that every record stays 32 characters.
std::string UIntToHexText(std::uint32_t value, int width) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return text;
}

// Read like a decimal integer: leading blanks, a sign, digits; wraps instead of overflowing.
std::uint32_t DecimalValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
  }
  return negative ? 0u - value : value;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 0;
}

// count characters of text to count / 2 bytes; any character converts, none is refused.
int HexTextToBytes(std::string_view text, unsigned char* bytes, std::size_t count) {
  if (count > text.size()) {
    Print(kMsgHexTooShort);
    return 0;
  }
  const std::size_t n = count / 2;
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<unsigned char>((DigitValue(text[2 * i]) << 4) +
                                          DigitValue(text[2 * i + 1]));
  }
  return static_cast<int>(n);
}

std::uint32_t ByteCount(std::string_view text) {
  return static_cast<std::uint32_t>(text.size() / 2);
}

// The two characters of the PPS byte: the '!' field as written when it has two characters;
// cut to its first two or padded with a leading '0' otherwise; "FF" when absent or empty.
std::string PpsText(std::string_view line) {
  const auto pps = TextBetween(line, '!');
  if (!pps || pps->empty()) return "FF";
  if (pps->size() == 1) return std::string("0") + (*pps)[0];
  return std::string(pps->substr(0, 2));
}

// The 32 hex characters of a line's head record; none for a delay line without '@'.
std::optional<std::string> HeadEntryText(std::string_view line, LineKind kind,
                                         std::uint32_t bodyOffset) {
  std::string text = UIntToHexText(bodyOffset, 8);
  switch (kind) {
    case LineKind::kReset: {
      const auto data = TextBetween(line, '#');
      text += "00000000";
      text += UIntToHexText(data ? ByteCount(*data) : 0, 2);
      text += PpsText(line);
      text += "FFFFFFFFFFFF";
      break;
    }
    case LineKind::kDelay: {
      const auto ms = TextBetween(line, '@');
      if (!ms) return std::nullopt;
      text += "8001";
      text += UIntToHexText(DecimalValue(*ms), 4);
      text += "00FFFFFFFFFFFFFF";
      break;
    }
    case LineKind::kPowerDown:
      text += "FFFF000000FFFFFFFFFFFFFF";
      break;
    case LineKind::kApdu: {
      std::uint32_t dollars = 0;
      for (char c : line) dollars += c == '$' ? 1 : 0;
      const auto offset = TextBetween(line, '%');
      const auto length = TextBetween(line, '*');
      const auto data = TextBetween(line, '#');
      text += UIntToHexText(ByteCount(ApduTokenText(line)), 4);
      text += UIntToHexText(dollars / 2, 2);
      text += UIntToHexText(offset ? DecimalValue(*offset) : 0, 2);
      if (length) {
        text += UIntToHexText(DecimalValue(*length), 2);
      } else {
        text += UIntToHexText(data ? ByteCount(*data) : 0, 2);
      }
      text += "FFFFFFFFFFFFFF";
      break;
    }
    case LineKind::kSkipped:
      return std::nullopt;
  }
  return text;
}

// The text of a line's body bytes: a reset's '#' field, an APDU line's APDU, status words
// and '#' field; nothing for the other kinds.
std::string BodyText(std::string_view line, LineKind kind) {
  if (kind == LineKind::kApdu) return ApduBodyText(line);
  if (kind == LineKind::kReset) {
    if (const auto data = TextBetween(line, '#')) return std::string(*data);
  }
  return {};
}

// Calls visit(record text, body text) for every line that yields a head record, in order,
// with each record's body offset counted from the bodies before it.
template <typename Visit>
void ForEachRecord(const ScriptText& text, Visit visit) {
  std::uint64_t bodyOffset = 0;
  ForEachLine(text, [&](std::string_view rawLine) {
    const std::string_view line = LineText(rawLine);
    const LineKind kind = KindOf(line);
    const auto entry = HeadEntryText(line, kind, static_cast<std::uint32_t>(bodyOffset));
    if (!entry) return;
    const std::string body = BodyText(line, kind);
    visit(*entry, body);
    bodyOffset += body.size() / 2;
  });
}

}  // namespace

int ScriptImageSizes(const ScriptText& text, int& headSize, int& bodySize) {
  headSize = 0;
  bodySize = 0;
  int head = 0;
  if (!HeadSizeOf(text, head)) {
    Print(kMsgNoMemory);
    return kConvertNoMemory;
  }
  // Half the file covers the hex digits of every line once. Fields that share characters
  // (a '#' inside a '$' pair) convert to more; the conversion refuses those rather than
  // cut them.
  const std::uint64_t body = text.length / 2;
  if (body > static_cast<std::uint64_t>(INT_MAX)) {
    Print(kMsgNoMemory);
    return kConvertNoMemory;
  }
  headSize = head;
  bodySize = static_cast<int>(body);
  return kConvertOk;
}

int ConvertScriptText(const ScriptText& text, unsigned char* head, int headRoom, unsigned char* body,
                      int bodyRoom, int& headLength, int& bodyLength) {
  headLength = 0;
  bodyLength = 0;
  if (headRoom < 0 || bodyRoom < 0) return kConvertImageTooLarge;
  // One pass into an image of its own: a cut image would run wrong on the reader, so only a
  // whole one goes into the caller's buffers, and one that does not fit leaves them untouched.
  std::vector<unsigned char> headImage;
  std::vector<unsigned char> bodyImage;
  bool lineTooLarge = false;  // a line's body beyond its work area
  ForEachRecord(text, [&](const std::string& record, const std::string& bodyText) {
    const std::size_t bytes = bodyText.size() / 2;
    if (bytes > static_cast<std::size_t>(kLineBodyMax)) lineTooLarge = true;
    const std::size_t h = headImage.size();
    headImage.resize(h + kHeadRecordSize);
    headImage.resize(h + static_cast<std::size_t>(HexTextToBytes(record, headImage.data() + h,
                                                                 static_cast<std::size_t>(kHeadTextSize))));
    const std::size_t b = bodyImage.size();
    bodyImage.resize(b + bytes);
    bodyImage.resize(b + static_cast<std::size_t>(HexTextToBytes(bodyText, bodyImage.data() + b, bodyText.size())));
  });
  if (lineTooLarge || headImage.size() + kHeadEndMarkerSize > static_cast<std::size_t>(headRoom) ||
      bodyImage.size() > static_cast<std::size_t>(bodyRoom)) {
    return kConvertImageTooLarge;
  }
  if (!headImage.empty()) std::memcpy(head, headImage.data(), headImage.size());
  std::memset(head + headImage.size(), kHeadEndMarkerByte, kHeadEndMarkerSize);
  if (!bodyImage.empty()) std::memcpy(body, bodyImage.data(), bodyImage.size());
  headLength = static_cast<int>(headImage.size() + kHeadEndMarkerSize);
  bodyLength = static_cast<int>(bodyImage.size());
  return kConvertOk;
}

}  // namespace velmara

extern "C" PLATFORM_EXPORT int PLATFORM_CDECL VLM_CheckSrpHBSize(const char* path,
                                                                 int* headSize, int* bodySize) {
  using namespace velmara;
  if (headSize != nullptr) *headSize = 0;
  if (bodySize != nullptr) *bodySize = 0;
  if (headSize == nullptr || bodySize == nullptr) return ERR_NULL_OUT;
  ScriptText text;
  const int result = ReadScriptText(path, text);
  if (result != kConvertOk) return result;
  return ScriptImageSizes(text, *headSize, *bodySize);
}

extern "C" PLATFORM_EXPORT int PLATFORM_CDECL VLM_ConverScript(const char* path,
                                                               unsigned char* head,
                                                               int* headLength,
                                                               unsigned char* body,
                                                               int* bodyLength) {
  using namespace velmara;
  if (headLength != nullptr) *headLength = 0;
  if (bodyLength != nullptr) *bodyLength = 0;
  if (head == nullptr || headLength == nullptr || body == nullptr || bodyLength == nullptr) {
    return ERR_NULL_OUT;
  }
  // The conversion works on strings: no memory for them is no memory for the image.
  return Guarded(kConvertNoMemory, [&] {
    ScriptText text;
    int result = ReadScriptText(path, text);
    if (result != kConvertOk) return result;
    // What the size query announces for this file is all the room the caller has made: an
    // image larger than that is refused whole, not cut to it.
    int headRoom = 0;
    int bodyRoom = 0;
    result = ScriptImageSizes(text, headRoom, bodyRoom);
    if (result != kConvertOk) return result;
    return ConvertScriptText(text, head, headRoom, body, bodyRoom, *headLength, *bodyLength);
  });
}

extern "C" PLATFORM_EXPORT char* PLATFORM_CDECL left(char* dest, const char* source, int n) {
  if (dest == nullptr) return dest;
  int copied = 0;
  if (source != nullptr) {
    for (; copied < n && source[copied] != '\0'; ++copied) dest[copied] = source[copied];
  }
  dest[copied] = '\0';
  return dest;
}
