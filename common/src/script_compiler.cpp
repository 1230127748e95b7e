#include "common/script_compiler.h"

#include <memory>
#include <new>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "platform/fs.h"
#include "platform/time.h"

namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// At() gives NUL for an index outside the line, so a scan that tests for this stops at the end
// even when the text has no terminator.
bool IsLineEnd(char c) { return c == '\n' || c == '\0'; }

unsigned HexValue(char c) {
  if (IsDigit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 0;
}

// 2n hex characters of either case to n bytes; the callers have checked the digits.
void HexToBytes(const char* text, std::uint8_t* bytes, int n) {
  for (int i = 0; i < n; ++i)
    bytes[i] = static_cast<std::uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
}

// digits read in the given base; a value beyond 32 bits stops at the largest one.
std::int32_t DigitsValue(const char* digits, int count, unsigned base) {
  std::int64_t value = 0;
  for (int i = 0; i < count; ++i) {
    value = value * base + HexValue(digits[i]);
    // Tested after each digit, so the 64-bit value cannot overflow however long the field is:
    // 9999999999 gives 2147483647. An empty field gives 0.
    if (value > kInt32Max) return kInt32Max;
  }
  return static_cast<std::int32_t>(value);
}

void PutBigEndian32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

// Each code is 115200 divided by the rate: 115200 / 9600 = 12. Only the listed rates count, so
// 11520 gives 0xFF although it divides evenly.
std::uint8_t ScriptBaudCode(std::int32_t baud) {
  switch (baud) {
    case 9600: return 12;
    case 12800: return 9;
    case 14400: return 8;
    case 19200: return 6;
    case 23040: return 5;
    case 28800: return 4;
    case 38400: return 3;
    case 57600: return 2;
    case 115200: return 1;
    default: return SCRIPT_FILL_BYTE;
  }
}

ScriptCompiler::ScriptCompiler(ScriptBuild build) : build_(build) {}

ScriptCompiler::ScriptCompiler(const std::string& path, ScriptBuild build)
    : build_(build), path_(path) {
  std::error_code ec;
  // The error_code overload keeps a path that cannot be examined from throwing; the open below
  // then decides.
  if (path.empty() || std::filesystem::is_directory(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return;
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return;
  // As a text-mode read would give it: a CR directly before an LF is dropped.
  fileText_.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A CR elsewhere stays in the text. Content mode keeps every CR; one after the closing ')'
    // does no harm because nothing is read past it.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    fileText_.push_back(raw[i]);
  }
  // Set last, so each early return above leaves the compiler without a file. An empty file counts
  // as read and compiles to the end marker alone.
  hasFile_ = true;
}

// Skips blanks and punctuation before the command. A line with neither letter nor digit gives
// false, which both modes take as the end of the script, not as a line to skip.
bool ScriptCompiler::FindLineStart() {
  cursor_ = 0;
  while (!IsLetter(At(cursor_)) && !IsDigit(At(cursor_))) {
    if (IsLineEnd(At(cursor_))) return false;
    ++cursor_;
  }
  return true;
}

// 1 a line to compile, 0 end of file, -1 a line without letter or digit, -2 a line too long
// for the line buffer.
int ScriptCompiler::NextFileLine() {
  if (filePosition_ >= fileText_.size()) return 0;
  const std::size_t available = fileText_.size() - filePosition_;
  // At most 2047 characters, line feed included, are taken for one line.
  const std::size_t most = SCRIPT_LINE_BUFFER_SIZE - 1;
  std::size_t n = 0;
  while (n < most && n < available) {
    if (fileText_[filePosition_ + n++] == '\n') break;
  }
  line_ = fileText_.data() + filePosition_;
  lineLength_ = static_cast<int>(n);
  filePosition_ += n;
  ++lineNumber_;
  // A last line that fills the limit exactly and has no line feed is still whole; only when more
  // text follows has it been cut.
  if (n == most && line_[n - 1] != '\n' && filePosition_ < fileText_.size()) return -2;
  return FindLineStart() ? 1 : -1;
}

// 1 a line to compile, 0 end of the content, -1 a line without letter or digit, -2 a line
// too long for the line buffer.
int ScriptCompiler::NextContentLine() {
  if (content_ == nullptr || contentPosition_ >= contentLength_) return 0;
  contentLineStart_ = contentPosition_;
  const std::int32_t available = contentLength_ - contentPosition_;
  std::int32_t n = 0;
  // A NUL ends a line just as a line feed does. The count may go one past the limit, so that a
  // line of exactly 2048 characters is told from a longer one.
  while (n < available && n <= SCRIPT_LINE_BUFFER_SIZE && !IsLineEnd(content_[contentPosition_ + n]))
    ++n;
  line_ = content_ + contentPosition_;
  if (n > SCRIPT_LINE_BUFFER_SIZE) {
    lineLength_ = 0;
    return -2;
  }
  lineLength_ = n;
  // Past the line and its terminator.
  contentPosition_ = n < available ? contentPosition_ + n + 1 : contentLength_;
  return FindLineStart() ? 1 : -1;
}

// The body offset needs no undoing, since it moves only on success; a retry with larger buffers
// therefore produces the same record.
void ScriptCompiler::UngetContentLine() { contentPosition_ = contentLineStart_; }

// Looks for the opening delimiter from the given index, passing over other fields, then collects
// digits up to the same character again. Absent means ')' or the line end came first, and then
// scratch_ and its count still belong to an earlier field. Failed means a wrong character, too
// many digits or no closing delimiter. An empty field such as $$ is Closed with no digits.
ScriptCompiler::FieldScan ScriptCompiler::ScanField(int from, char delimiter, bool hexDigits,
                                                    int& after) {
  int i = from;
  while (At(i) != delimiter) {
    if (At(i) == ')' || IsLineEnd(At(i))) return FieldScan::Absent;
    ++i;
  }
  const bool lenient = build_ == ScriptBuild::Velmara;
  const int most = lenient ? SCRIPT_SCRATCH_SIZE : SCRIPT_LINE_BUFFER_SIZE;
  scratchCount_ = 0;
  for (++i;; ++i) {
    const char c = At(i);
    if (hexDigits ? IsHexDigit(c) : IsDigit(c)) {
      if (scratchCount_ >= most) return FieldScan::Failed;
      scratch_[scratchCount_++] = c;
    } else if (c == delimiter) {
      after = i + 1;
      return FieldScan::Closed;
    } else if (!(lenient && c == ' ')) {
      // Velmara reads $90 00$ as 9000; Krelvo rejects it. The line end also lands here, so an
      // unclosed field fails.
      return FieldScan::Failed;
    }
  }
}

// A decimal field: 0 when absent, -1 when not closed.
std::int32_t ScriptCompiler::ReadNumber(int from, char delimiter) {
  int after = 0;
  switch (ScanField(from, delimiter, false, after)) {
    case FieldScan::Absent: return 0;
    case FieldScan::Failed: return -1;
    case FieldScan::Closed: break;
  }
  return DigitsValue(scratch_, scratchCount_, 10);
}

std::int32_t ScriptCompiler::ReadBaudOrDelay() { return ReadNumber(cursor_, '@'); }

// Each digit weighs as a hex digit; Krelvo's build takes only 0-9.
std::int32_t ScriptCompiler::ReadPPS() {
  int after = 0;
  switch (ScanField(cursor_, '!', build_ == ScriptBuild::Velmara, after)) {
    case FieldScan::Absent: return 0;
    case FieldScan::Failed: return -1;
    case FieldScan::Closed: break;
  }
  return DigitsValue(scratch_, scratchCount_, 16);
}

// 1 a status word in the scratch area (cursor moved past its closing '$'), 0 none left,
// -1 a bad field.
int ScriptCompiler::ReadStatusWord(int& cursor) {
  int after = 0;
  switch (ScanField(cursor, '$', true, after)) {
    case FieldScan::Absent: return 0;
    case FieldScan::Failed: return -1;
    case FieldScan::Closed: break;
  }
  // Krelvo's reader takes two bytes per counted status word: any other size would make the
  // record's count and the body disagree.
  if (build_ == ScriptBuild::Krelvo && scratchCount_ != 4) return -1;
  // Moving past the closing '$' makes the next call look for a new opening one, so $9000$$6100$
  // gives two words.
  cursor = after;
  return 1;
}

bool ScriptCompiler::ReadExpectedData(int paren) {
  fields_.expectedBytes = 0;
  int after = 0;
  switch (ScanField(paren, '#', true, after)) {
    case FieldScan::Absent:
      return build_ == ScriptBuild::Velmara ? ReadBareExpectedData(paren) : true;
    case FieldScan::Failed: return false;
    case FieldScan::Closed: break;
  }
  // Two digits make a byte, so an odd count is an error.
  if (scratchCount_ % 2 != 0 || scratchCount_ / 2 > SCRIPT_WORK_AREA_SIZE) return false;
  fields_.expectedBytes = scratchCount_ / 2;
  return true;
}

// The driver's build: without a '#' field, the first run of hex digits after the '(' is the
// expected data, as in 00B0000002(9000).
bool ScriptCompiler::ReadBareExpectedData(int paren) {
  auto fieldStop = [](char c) {
    return IsLineEnd(c) || c == '!' || c == '$' || c == '%' || c == ')' || c == '*' || c == '@';
  };
  int i = paren + 1;
  while (!fieldStop(At(i)) && !IsHexDigit(At(i))) ++i;
  if (!IsHexDigit(At(i))) return true;
  scratchCount_ = 0;
  for (;; ++i) {
    const char c = At(i);
    if (IsHexDigit(c)) {
      if (scratchCount_ >= SCRIPT_SCRATCH_SIZE) return false;
      scratch_[scratchCount_++] = c;
    } else if (fieldStop(c)) {
      break;
    } else if (c != ' ') {
      return false;
    }
  }
  if (scratchCount_ % 2 != 0) return false;
  fields_.expectedBytes = scratchCount_ / 2;
  return true;
}

bool ScriptCompiler::ParseCommand() {
  // Clears the values of the previous line, which BuildHeadRecord would otherwise pack again.
  fields_ = LineFields{};
  const char first = At(cursor_);
  if (first == 'R' || first == 'r') {
    fields_.isReset = true;
    fields_.baudOrDelay = ReadBaudOrDelay();
    fields_.kind = SCRIPT_KIND_RESET;
    fields_.pps = ReadPPS();
    if (fields_.pps < 0) return false;
    // 255 is the fill byte, so an absent PPS and a written 0 look the same in the record.
    if (fields_.pps == 0) fields_.pps = 255;
    return true;
  }
  // 'D' is also a hex digit, so an APDU may start with it; its fifth character is then never 'y',
  // which keeps the two apart. This test must come before the digits are counted.
  if (first == 'D' && At(cursor_ + 4) == 'y') {
    fields_.isDelay = true;
    fields_.kind = SCRIPT_KIND_DELAY;
    fields_.baudOrDelay = ReadBaudOrDelay();
    return true;
  }
  if ((first == 'I' || first == 'i') && (At(cursor_ + 3) == 'p' || At(cursor_ + 3) == 'P')) {
    fields_.kind = -1;  // 0xFFFF in the record
    return true;
  }
  int digits = 0;
  while (IsHexDigit(At(cursor_ + digits))) ++digits;
  const char next = At(cursor_ + digits);
  // The digits must run right up to the '('. A blank or other character between them makes the
  // line an error.
  if (next != '(' && !IsLineEnd(next)) return false;
  if (digits % 2 != 0 || digits / 2 > SCRIPT_WORK_AREA_SIZE) return false;
  fields_.isApdu = true;
  fields_.apduDigits = digits;
  // Between 1 and 1024 here, so a byte count can never be mistaken for one of the SCRIPT_KIND_
  // values.
  fields_.kind = digits / 2;
  return true;
}

// 0 the line's body is in body[0..written), -1 it does not fit bodyRoom, -2 a syntax error.
int ScriptCompiler::BuildBodyBytes(std::uint8_t* body, int bodyRoom, int& written,
                                   bool contentMode) {
  written = 0;
  if (!ParseCommand()) return SCRIPT_SYNTAX_ERROR;
  if (fields_.isApdu) {
    if (fields_.kind > bodyRoom) return SCRIPT_BUFFER_FULL;
    HexToBytes(line_ + cursor_, body, fields_.kind);
    written = fields_.kind;
  }
  // For commands other than an APDU the digit count is 0 and the search starts at the command's
  // first letter. The parentheses are required for every kind of line.
  int paren = cursor_ + fields_.apduDigits;
  while (At(paren) != '(') {
    if (IsLineEnd(At(paren))) return SCRIPT_SYNTAX_ERROR;
    ++paren;
  }
  for (int cursor = paren;;) {
    const int found = ReadStatusWord(cursor);
    if (found == 0) break;
    if (found < 0) return SCRIPT_SYNTAX_ERROR;
    const int bytes = scratchCount_ / 2;
    if (written + bytes > bodyRoom) return SCRIPT_BUFFER_FULL;
    HexToBytes(scratch_, body + written, bytes);
    written += bytes;
    ++fields_.statusWords;
  }
  // This and the number fields search from the '(' again, so the different fields may stand in any
  // order inside the parentheses.
  if (!ReadExpectedData(paren)) return SCRIPT_SYNTAX_ERROR;
  if (written + fields_.expectedBytes > bodyRoom) return SCRIPT_BUFFER_FULL;
  HexToBytes(scratch_, body + written, fields_.expectedBytes);
  written += fields_.expectedBytes;

  fields_.compareOffset = ReadNumber(paren, '%');
  fields_.compareLength = ReadNumber(paren, '*');
  if (build_ == ScriptBuild::Velmara && contentMode) {
    // 64 bits keep the sum of two values near the 32-bit limit from wrapping.
    const std::int64_t offset = fields_.compareOffset;
    const std::int64_t length = fields_.compareLength;
    const std::int64_t count = fields_.expectedBytes;
    // The compared range must lie inside the expected data, otherwise all of it is compared: with
    // 2 expected bytes, %1% and *2* reach to 3, so offset 0 and length 2 are used. An unclosed
    // field, read as -1, ends here too.
    if (offset < 0 || length < 0 || offset > count || length > count || offset + length > count) {
      fields_.compareOffset = 0;
      fields_.compareLength = fields_.expectedBytes;
    }
  }
  if (fields_.compareLength == 0) fields_.compareLength = fields_.expectedBytes;

  // Nothing after the first ')' is looked at, so a remark may follow it.
  for (int i = paren;; ++i) {
    if (At(i) == ')') return SCRIPT_LINE_DONE;
    if (IsLineEnd(At(i))) return SCRIPT_SYNTAX_ERROR;
  }
}

int ScriptCompiler::BuildHeadRecord(std::uint8_t* head, int& headRoom, std::uint32_t bodyOffset) {
  if (headRoom < SCRIPT_HEAD_RECORD_SIZE) return SCRIPT_BUFFER_FULL;
  ScriptHeadRecord record;
  // Bytes not set below, the reserved ones among them, keep the fill value.
  std::memset(&record, SCRIPT_FILL_BYTE, sizeof record);
  PutBigEndian32(record.bodyOffset, bodyOffset);
  // The power-down kind -1 becomes FF FF when its low 16 bits are taken.
  const auto kind = static_cast<std::uint32_t>(fields_.kind);
  record.kind[0] = static_cast<std::uint8_t>(kind >> 8);
  record.kind[1] = static_cast<std::uint8_t>(kind);
  record.statusWords = static_cast<std::uint8_t>(fields_.statusWords);
  record.compareOffset = static_cast<std::uint8_t>(fields_.compareOffset);
  record.compareLength = static_cast<std::uint8_t>(fields_.compareLength);
  const std::uint8_t baudCode = ScriptBaudCode(fields_.baudOrDelay);
  if (build_ == ScriptBuild::Velmara) {
    record.trailer = baudCode;
    if (fields_.isReset) record.baudCode = static_cast<std::uint8_t>(fields_.pps);
  } else {
    record.baudCode = baudCode;
    if (fields_.isReset) record.pps = static_cast<std::uint8_t>(fields_.pps);
  }
  // Must follow the assignments above, because a delay reuses two of their bytes: 1000 ms is
  // 0x03E8, stored as 03 and E8.
  if (fields_.isDelay) {
    const auto ms = static_cast<std::uint32_t>(fields_.baudOrDelay);
    record.statusWords = static_cast<std::uint8_t>(ms >> 8);
    record.compareOffset = static_cast<std::uint8_t>(ms);
  }
  std::memcpy(head, &record, sizeof record);
  headRoom = SCRIPT_HEAD_RECORD_SIZE;
  return SCRIPT_LINE_DONE;
}

// One file line into both files: 0, or the line's number when it fails.
int ScriptCompiler::WriteFileLine() {
  int written = 0;
  // A file line has at most 2047 characters and each body byte takes two, so lineBody_ cannot fill
  // up; a failure here is a syntax error.
  if (BuildBodyBytes(lineBody_, sizeof lineBody_, written, false) != SCRIPT_LINE_DONE)
    return lineNumber_;
  const auto count = static_cast<std::size_t>(written);
  // A failed write is only noted. CompileFile reports it after both files are closed.
  if (count > 0 && std::fwrite(lineBody_, 1, count, bodyFile_) != count) writeFailed_ = true;
  std::uint8_t record[SCRIPT_HEAD_RECORD_SIZE];
  int headRoom = SCRIPT_HEAD_RECORD_SIZE;
  BuildHeadRecord(record, headRoom, runningBodyOffset_);
  if (std::fwrite(record, 1, sizeof record, headFile_) != sizeof record) writeFailed_ = true;
  // Advanced after the record is written, as the record needs the line's first byte: lines of 9
  // and 4 bytes get offsets 0 and 9.
  runningBodyOffset_ += static_cast<std::uint32_t>(written);
  return 0;
}

int ScriptCompiler::CompileFile(std::string& headFileName, std::string& bodyFileName) {
  if (!hasFile_) return SCRIPT_FILE_ERROR;
  // The thread id keeps compiles on different threads of one process from using the same file
  // names.
  const std::string id = std::to_string(platform::CurrentThreadId());
  headFileName = "temp_head.bin" + id;
  bodyFileName = "temp_body.bin" + id;
  // Fresh and owner-only: the APDUs can carry keys and PINs.
  bodyFile_ = platform::CreateFreshPrivate(bodyFileName);
  if (bodyFile_ == nullptr) return SCRIPT_FILE_ERROR;
  headFile_ = platform::CreateFreshPrivate(headFileName);
  if (headFile_ == nullptr) {
    std::fclose(bodyFile_);
    bodyFile_ = nullptr;
    return SCRIPT_FILE_ERROR;
  }

  int result = 0;
  for (;;) {
    const int next = NextFileLine();
    // A blank line ends the script like the end of the file does, and the lines after it are not
    // compiled.
    if (next == 0 || next == -1) break;
    // A line cut at the buffer would download half a script as a success.
    if (next == -2) {
      result = lineNumber_;
      break;
    }
    result = WriteFileLine();
    if (result != 0) break;
  }

  std::uint8_t marker[SCRIPT_END_MARKER_SIZE];
  std::memset(marker, SCRIPT_FILL_BYTE, sizeof marker);
  // Written even after a bad line; the result, not the marker, tells whether the files are usable.
  if (std::fwrite(marker, 1, sizeof marker, headFile_) != sizeof marker) writeFailed_ = true;
  if (std::fclose(bodyFile_) != 0) writeFailed_ = true;
  if (std::fclose(headFile_) != 0) writeFailed_ = true;
  bodyFile_ = nullptr;
  headFile_ = nullptr;
  // One object compiles its file once: a second call returns -1. line_ is cleared below because it
  // points into the text released here.
  hasFile_ = false;
  fileText_.clear();
  fileText_.shrink_to_fit();
  line_ = nullptr;
  lineLength_ = 0;

  // The number of a bad line takes precedence over a write failure.
  if (result == 0 && writeFailed_) return SCRIPT_FILE_ERROR;
  return result;
}

void ScriptCompiler::SetContent(const char* text, int length) {
  content_ = text;
  if (text == nullptr || length < 0) {
    contentLength_ = 0;
  } else if (length == 0) {
    const std::size_t n = std::strlen(text);
    contentLength_ = n > static_cast<std::size_t>(kInt32Max) ? kInt32Max : static_cast<std::int32_t>(n);
  } else {
    contentLength_ = length;
  }
}

int ScriptCompiler::CompileNextContentLine(std::uint8_t* head, int& headRoom, std::uint8_t* body,
                                           int& bodyRoom) {
  const int next = NextContentLine();
  if (next == 0) return SCRIPT_NO_MORE_LINES;
  if (next == -1) {
    // The compile ends here: asked again, the same line ends it again.
    UngetContentLine();
    return SCRIPT_NO_MORE_LINES;
  }
  if (next == -2) {
    UngetContentLine();
    return SCRIPT_SYNTAX_ERROR;
  }
  int written = 0;
  // A negative room counts as none. The room is passed by value, so a failed line leaves the
  // caller's variable alone.
  const int built = BuildBodyBytes(body, bodyRoom < 0 ? 0 : bodyRoom, written, true);
  if (built != SCRIPT_LINE_DONE) {
    UngetContentLine();
    return built;
  }
  // Works on a copy for the same reason. The body is already built here, so a head that is too
  // small can leave bytes in the body buffer that do not count.
  int room = headRoom;
  if (BuildHeadRecord(head, room, contentBodyOffset_) != SCRIPT_LINE_DONE) {
    UngetContentLine();
    return SCRIPT_BUFFER_FULL;
  }
  headRoom = room;
  bodyRoom = written;
  // Only now does the line count; the next record's offset starts after its bytes.
  contentBodyOffset_ += static_cast<std::uint32_t>(written);
  return SCRIPT_LINE_DONE;
}

int CompileIntoLoads(ScriptCompiler& compiler, ScriptLoads& image, int noMemory,
                     const std::function<int(std::size_t body, std::size_t head)>& afterLine) {
  std::unique_ptr<std::uint8_t[]> head(new (std::nothrow) std::uint8_t[SCRIPT_LOAD_SIZE]);
  std::unique_ptr<std::uint8_t[]> body(new (std::nothrow) std::uint8_t[SCRIPT_LOAD_SIZE]);
  if (!head || !body) return noMemory;
  int headUsed = 0;
  int bodyUsed = 0;
  // A load is kept whole in the image before the next one is compiled.
  const auto keep = [&] {
    image.body.insert(image.body.end(), body.get(), body.get() + bodyUsed);
    image.head.insert(image.head.end(), head.get(), head.get() + headUsed);
    image.loads.push_back({static_cast<std::size_t>(bodyUsed), static_cast<std::size_t>(headUsed)});
    headUsed = bodyUsed = 0;
  };
  try {
    for (int step = 1;; ++step) {
      int headRoom = SCRIPT_LOAD_SIZE - headUsed;
      int bodyRoom = SCRIPT_LOAD_SIZE - bodyUsed;
      const int r = compiler.CompileNextContentLine(head.get() + headUsed, headRoom, body.get() + bodyUsed, bodyRoom);
      if (r == SCRIPT_LINE_DONE) {
        headUsed += headRoom;
        bodyUsed += bodyRoom;
        if (afterLine) {
          const int checked = afterLine(image.body.size() + static_cast<std::size_t>(bodyUsed),
                                        image.head.size() + static_cast<std::size_t>(headUsed));
          if (checked != 0) return checked;
        }
      } else if (r == SCRIPT_BUFFER_FULL) {
        // A line that does not fit even empty buffers would come back for ever.
        if (headUsed == 0 && bodyUsed == 0) return step;
        keep();
      } else if (r == SCRIPT_SYNTAX_ERROR) {
        return step;
      } else {
        keep();
        return 0;
      }
    }
  } catch (const std::bad_alloc&) {
    return noMemory;
  }
}
