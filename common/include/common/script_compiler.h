// Script text to script image: a head of one 16-byte record per line and a body holding the
// lines' bytes, compiled from a file into two temporary files or from text in memory one line
// per call into caller buffers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Whose rules the compiler follows. The driver's build reads fields more leniently (blanks
// inside fields, hex PPS digits, expected data without '#', clamped compare range) and puts
// the baud code in byte 15 and a reset's PPS in byte 9.
enum class ScriptBuild { Krelvo, Velmara };

inline constexpr int SCRIPT_HEAD_RECORD_SIZE = 16;
// The head file ends with eight 0xFF after the last record (file mode only).
inline constexpr int SCRIPT_END_MARKER_SIZE = 8;
inline constexpr std::uint8_t SCRIPT_FILL_BYTE = 0xFF;
// One file line, its line feed included, and the longest line taken from memory.
inline constexpr int SCRIPT_LINE_BUFFER_SIZE = 2048;
// Bytes of one converted field: the APDU, one status word, the expected data.
inline constexpr int SCRIPT_WORK_AREA_SIZE = 1024;
// Digits of one delimited field in the driver's build.
inline constexpr int SCRIPT_SCRATCH_SIZE = 1024;

// Kind values of the head record (an APDU line carries its byte count instead).
inline constexpr std::uint16_t SCRIPT_KIND_RESET = 0x0000;
inline constexpr std::uint16_t SCRIPT_KIND_DELAY = 0x8001;
inline constexpr std::uint16_t SCRIPT_KIND_POWER_DOWN = 0xFFFF;

// Results of CompileNextContentLine.
inline constexpr int SCRIPT_LINE_DONE = 0;
inline constexpr int SCRIPT_BUFFER_FULL = -1;  // the line is pushed back
inline constexpr int SCRIPT_SYNTAX_ERROR = -2;  // the line is pushed back
inline constexpr int SCRIPT_NO_MORE_LINES = -3;
// CompileFile: no script file, or a temporary file could not be made or written.
inline constexpr int SCRIPT_FILE_ERROR = -1;

// One line of the head image; multi-byte values big-endian.
struct ScriptHeadRecord {
  std::uint8_t bodyOffset[4];  // the line's first body byte, counted from the script's start
  std::uint8_t kind[2];        // APDU byte count, or one of the SCRIPT_KIND_ values
  std::uint8_t statusWords;    // '$' fields; a delay's milliseconds, high byte
  std::uint8_t compareOffset;  // '%'; a delay's milliseconds, low byte
  std::uint8_t compareLength;  // '*', or the expected-data byte count when that is 0
  std::uint8_t baudCode;       // code of the '@' value; the driver's reset records: the PPS
  std::uint8_t pps;            // reset records of Krelvo's build; else 0xFF
  std::uint8_t reserved[4];    // 0xFF
  std::uint8_t trailer;        // 0xFF; the driver's build: code of the '@' value
};
static_assert(sizeof(ScriptHeadRecord) == SCRIPT_HEAD_RECORD_SIZE);
static_assert(offsetof(ScriptHeadRecord, bodyOffset) == 0);
static_assert(offsetof(ScriptHeadRecord, kind) == 4);
static_assert(offsetof(ScriptHeadRecord, statusWords) == 6);
static_assert(offsetof(ScriptHeadRecord, compareOffset) == 7);
static_assert(offsetof(ScriptHeadRecord, compareLength) == 8);
static_assert(offsetof(ScriptHeadRecord, baudCode) == 9);
static_assert(offsetof(ScriptHeadRecord, pps) == 10);
static_assert(offsetof(ScriptHeadRecord, reserved) == 11);
static_assert(offsetof(ScriptHeadRecord, trailer) == 15);

// The baud code of an '@' value; 0xFF for a value not in the table (0 and -1 included).
std::uint8_t ScriptBaudCode(std::int32_t baud);

class ScriptCompiler {
 public:
  // Content mode: SetContent, then CompileNextContentLine until -3 or -2.
  explicit ScriptCompiler(ScriptBuild build = ScriptBuild::Krelvo);
  // File mode: reads the script file now; a file that cannot be read leaves the compiler
  // without one, and CompileFile then returns -1.
  explicit ScriptCompiler(const std::string& path, ScriptBuild build = ScriptBuild::Krelvo);
  ~ScriptCompiler() = default;
  ScriptCompiler(const ScriptCompiler&) = delete;
  ScriptCompiler& operator=(const ScriptCompiler&) = delete;

  // Compiles the whole file into temp_head.bin<thread id> and temp_body.bin<thread id> in the
  // current folder. The names are set whenever a script file was read. 0 on success, the
  // number of the first bad line, or -1.
  int CompileFile(std::string& headFileName, std::string& bodyFileName);

  // Keeps the pointer (nothing is copied; the caller keeps the text alive). A length of 0
  // means the text ends at its NUL.
  void SetContent(const char* text, int length);

  // Compiles the next line. On entry the rooms hold the free bytes at head and body; after a
  // result of 0 they hold the bytes written (16 and the line's body length). On -1 and -2 the
  // rooms are left as they were and nothing written counts.
  int CompileNextContentLine(std::uint8_t* head, int& headRoom, std::uint8_t* body, int& bodyRoom);

 private:
  // What the body step found in a line, kept for its head record.
  struct LineFields {
    std::int32_t kind = 0;
    std::int32_t statusWords = 0;
    std::int32_t compareLength = 0;
    std::int32_t compareOffset = 0;
    std::int32_t baudOrDelay = 0;
    std::int32_t expectedBytes = 0;
    std::int32_t pps = 0;
    bool isReset = false;
    bool isDelay = false;
    bool isApdu = false;
    int apduDigits = 0;
  };
  enum class FieldScan { Absent, Closed, Failed };

  int NextFileLine();
  int NextContentLine();
  void UngetContentLine();
  bool FindLineStart();
  bool ParseCommand();
  int BuildBodyBytes(std::uint8_t* body, int bodyRoom, int& written, bool contentMode);
  int BuildHeadRecord(std::uint8_t* head, int& headRoom, std::uint32_t bodyOffset);
  int WriteFileLine();

  FieldScan ScanField(int from, char delimiter, bool hexDigits, int& after);
  std::int32_t ReadNumber(int from, char delimiter);
  std::int32_t ReadBaudOrDelay();
  std::int32_t ReadPPS();
  int ReadStatusWord(int& cursor);
  bool ReadExpectedData(int paren);
  bool ReadBareExpectedData(int paren);

  char At(int i) const { return i >= 0 && i < lineLength_ ? line_[i] : '\0'; }

  ScriptBuild build_;

  // File mode: the script as read, CR before LF dropped.
  bool hasFile_ = false;
  std::vector<char> fileText_;
  std::size_t filePosition_ = 0;
  std::int32_t lineNumber_ = 0;
  std::string path_;
  std::uint32_t runningBodyOffset_ = 0;
  std::FILE* headFile_ = nullptr;
  std::FILE* bodyFile_ = nullptr;
  bool writeFailed_ = false;

  // The line being compiled: it ends at a line feed, a NUL or lineLength_.
  const char* line_ = nullptr;
  int lineLength_ = 0;
  int cursor_ = 0;  // the line's first letter or digit
  LineFields fields_;

  // Digits of the field read last, blanks left out.
  char scratch_[SCRIPT_LINE_BUFFER_SIZE] = {};
  int scratchCount_ = 0;
  // File mode: the body of the line being written.
  std::uint8_t lineBody_[SCRIPT_LINE_BUFFER_SIZE] = {};

  // Content mode.
  const char* content_ = nullptr;
  std::int32_t contentPosition_ = 0;
  std::int32_t contentLineStart_ = 0;
  std::uint32_t contentBodyOffset_ = 0;
  std::int32_t contentLength_ = 0;
};

// A script text compiled in memory into loads, as the in-memory downloads send them: a load
// holds what filled a buffer of SCRIPT_LOAD_SIZE bytes of each part, body and head, up to the
// line that no longer fitted either.
inline constexpr int SCRIPT_LOAD_SIZE = 2048;

struct ScriptLoads {
  struct Load {
    std::size_t body = 0;  // bytes of each part in this load
    std::size_t head = 0;
  };
  std::vector<std::uint8_t> body;  // the loads of each part, one behind the other
  std::vector<std::uint8_t> head;
  std::vector<Load> loads;
};

// Compiles the compiler's content to its end into loads. 0; the step count of a line that does
// not compile or does not fit even empty buffers; noMemory when memory runs short; or what
// afterLine returns when it is not 0, which is asked after every line compiled with the bytes
// of each part compiled so far (body, head).
int CompileIntoLoads(ScriptCompiler& compiler, ScriptLoads& image, int noMemory,
                     const std::function<int(std::size_t body, std::size_t head)>& afterLine = nullptr);
