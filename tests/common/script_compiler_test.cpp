/*
 * Compiles small scripts and compares the resulting head records and body bytes, written as hex,
 * with exact expected images. Content mode is driven line by line through CompileContent, which
 * owns the buffers and joins what they held; file mode runs in the ScriptFile fixture, which
 * changes into a temporary folder and reads the two output files back. Many cases run in both the
 * Krelvo and the Velmara build, because the two place and accept some fields differently. The
 * remaining tests cover line length limits, small buffers, text without a terminator and files
 * that cannot be opened or replaced.
 */
#include "common/script_compiler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/hex.h"
#include "platform/time.h"
#include "sim/pty.h"

namespace {

namespace fs = std::filesystem;

// Lets the expected hex be written in groups, one for each field. Only the space character is
// dropped.
std::string NoBlanks(const char* text) {
  std::string s;
  for (const char* p = text; *p != '\0'; ++p)
    if (*p != ' ') s += *p;
  return s;
}

// Both images are hex text, two characters for each byte, so one 16-byte head record is 32
// characters long.
struct Image {
  int result;  // the first result other than 0
  std::string head;
  std::string body;
};

// Compiles a whole text in content mode the way the download callers stream it: on -1 the
// buffers are flushed and the same line is compiled again.
Image CompileContent(ScriptBuild build, const char* text, int length = 0, int headSize = 2048,
                     int bodySize = 2048) {
  ScriptCompiler compiler(build);
  compiler.SetContent(text, length);
  // The buffers have exactly the sizes asked for, so a small headSize or bodySize forces the flush
  // path.
  std::vector<std::uint8_t> head(static_cast<std::size_t>(headSize));
  std::vector<std::uint8_t> body(static_cast<std::size_t>(bodySize));
  Image image{0, "", ""};
  int headUsed = 0;
  int bodyUsed = 0;
  // Empties both buffers together, even when only one of them was full. Since the used counts
  // restart at 0, the next line is written at the front of each.
  auto flush = [&] {
    image.head += HexText(head.data(), headUsed);
    image.body += HexText(body.data(), bodyUsed);
    headUsed = bodyUsed = 0;
  };
  // Keeps a line that can never fit from looping forever. The first full result may flush real
  // data; a second one, with nothing in the buffers, sets this flag and allows one more try; a
  // third is returned as the result.
  bool flushedEmpty = false;
  for (;;) {
    // The two room variables go in as free space and come back as bytes written, so they must be
    // worked out again before each call.
    int headRoom = headSize - headUsed;
    int bodyRoom = bodySize - bodyUsed;
    const int r = compiler.CompileNextContentLine(head.data() + headUsed, headRoom,
                                                  body.data() + bodyUsed, bodyRoom);
    if (r == SCRIPT_LINE_DONE) {
      // Each compiled line gives exactly one head record, whatever its body needs.
      EXPECT_EQ(SCRIPT_HEAD_RECORD_SIZE, headRoom);
      headUsed += headRoom;
      bodyUsed += bodyRoom;
      flushedEmpty = false;
      continue;
    }
    if (r == SCRIPT_BUFFER_FULL && !flushedEmpty) {
      flushedEmpty = headUsed == 0 && bodyUsed == 0;
      flush();
      continue;
    }
    // Also runs after an error, so the image keeps the lines that compiled before the bad one.
    flush();
    image.result = r;
    return image;
  }
}

// What a text gives in one build: the last result and the images in hex (blanks ignored).
struct Expected {
  int result;
  // A record starts with the 4-byte body offset of its line. In an APDU row the next 2 bytes are
  // the APDU length, then comes the number of status words: "00A4040000($9000$$6a82$)" gives 0005
  // and 02. In a Delay row the 2 bytes behind 8001 hold the time, 01 F4 for 500.
  const char* head;
  // Holds the APDU bytes first, then the status words, then the expected data, in that order even
  // where the text has other fields behind them.
  const char* body;
};

// The builds put the baud code in different places. For "Reset(@9600@!11!)" Krelvo writes 0C 11
// next to each other, while Velmara writes 11 there and 0C in the last byte of the record.
struct LineCase {
  const char* text;
  Expected krelvo;
  Expected velmara;
};

// Content mode runs until the text is used up, so a script that compiles ends with this value and
// not with the 0 of a single line.
constexpr int kOk = SCRIPT_NO_MORE_LINES;
constexpr int kBad = SCRIPT_SYNTAX_ERROR;

// clang-format off
const LineCase kLineCases[] = {
    {"Reset(@9600@!11!#3B6900FF#)",
     {kOk, "00000000 0000 00 00 04 0C 11 FFFFFFFF FF", "3B6900FF"},
     {kOk, "00000000 0000 00 00 04 11 FF FFFFFFFF 0C", "3B6900FF"}},
    {"Delay(@500@)",
     {kOk, "00000000 8001 01 F4 00 FF FF FFFFFFFF FF", ""},
     {kOk, "00000000 8001 01 F4 00 FF FF FFFFFFFF FF", ""}},
    {"IccPowerDown()",
     {kOk, "00000000 FFFF 00 00 00 FF FF FFFFFFFF FF", ""},
     {kOk, "00000000 FFFF 00 00 00 FF FF FFFFFFFF FF", ""}},
    {"00A404000E315041592E5359532E4444463031($9000$)",
     {kOk, "00000000 0013 01 00 00 FF FF FFFFFFFF FF", "00A404000E315041592E5359532E4444463031 9000"},
     {kOk, "00000000 0013 01 00 00 FF FF FFFFFFFF FF", "00A404000E315041592E5359532E4444463031 9000"}},
    {"00B0000010($9000$#00112233445566778899AABBCCDDEEFF#%4%*8*)",
     {kOk, "00000000 0005 01 04 08 FF FF FFFFFFFF FF", "00B0000010 9000 00112233445566778899AABBCCDDEEFF"},
     {kOk, "00000000 0005 01 04 08 FF FF FFFFFFFF FF", "00B0000010 9000 00112233445566778899AABBCCDDEEFF"}},
    {"Reset(@9600@!11!)",
     {kOk, "00000000 0000 00 00 00 0C 11 FFFFFFFF FF", ""},
     {kOk, "00000000 0000 00 00 00 11 FF FFFFFFFF 0C", ""}},
    // No PPS, or a PPS of 0, becomes 255.
    {"Reset()",
     {kOk, "00000000 0000 00 00 00 FF FF FFFFFFFF FF", ""},
     {kOk, "00000000 0000 00 00 00 FF FF FFFFFFFF FF", ""}},
    {"reset(!0!)",
     {kOk, "00000000 0000 00 00 00 FF FF FFFFFFFF FF", ""},
     {kOk, "00000000 0000 00 00 00 FF FF FFFFFFFF FF", ""}},
    {"Reset(!1A!)",
     {kBad, "", ""},
     {kOk, "00000000 0000 00 00 00 1A FF FFFFFFFF FF", ""}},
    {"Delay(@9600@)",
     {kOk, "00000000 8001 25 80 00 0C FF FFFFFFFF FF", ""},
     {kOk, "00000000 8001 25 80 00 FF FF FFFFFFFF 0C", ""}},
    // The baud rate counts only for the line that sets it.
    {"Reset(@115200@)\nIccPowerDown()",
     {kOk, "00000000 0000 00 00 00 01 FF FFFFFFFF FF  00000000 FFFF 00 00 00 FF FF FFFFFFFF FF", ""},
     {kOk, "00000000 0000 00 00 00 FF FF FFFFFFFF 01  00000000 FFFF 00 00 00 FF FF FFFFFFFF FF", ""}},
    // '*' absent or 0 takes the expected-data count; the driver clamps a range outside it.
    {"00B0000004(#A1B2C3D4#*0*)",
     {kOk, "00000000 0005 00 00 04 FF FF FFFFFFFF FF", "00B0000004 A1B2C3D4"},
     {kOk, "00000000 0005 00 00 04 FF FF FFFFFFFF FF", "00B0000004 A1B2C3D4"}},
    {"00B0000004(#A1B2C3D4#%1%*2*)",
     {kOk, "00000000 0005 00 01 02 FF FF FFFFFFFF FF", "00B0000004 A1B2C3D4"},
     {kOk, "00000000 0005 00 01 02 FF FF FFFFFFFF FF", "00B0000004 A1B2C3D4"}},
    {"00B0000004(#A1B2C3D4#%3%*2*)",
     {kOk, "00000000 0005 00 03 02 FF FF FFFFFFFF FF", "00B0000004 A1B2C3D4"},
     {kOk, "00000000 0005 00 00 04 FF FF FFFFFFFF FF", "00B0000004 A1B2C3D4"}},
    {"00B0000004(#A1B2C3D4#%5%)",
     {kOk, "00000000 0005 00 05 04 FF FF FFFFFFFF FF", "00B0000004 A1B2C3D4"},
     {kOk, "00000000 0005 00 00 04 FF FF FFFFFFFF FF", "00B0000004 A1B2C3D4"}},
    // Unclosed '%', '*' and '@' are no error: -1 goes into the record.
    {"00B0000004(#A1B2C3D4#%1)",
     {kOk, "00000000 0005 00 FF 04 FF FF FFFFFFFF FF", "00B0000004 A1B2C3D4"},
     {kOk, "00000000 0005 00 00 04 FF FF FFFFFFFF FF", "00B0000004 A1B2C3D4"}},
    {"00B0000004(*2)",
     {kOk, "00000000 0005 00 00 FF FF FF FFFFFFFF FF", "00B0000004"},
     {kOk, "00000000 0005 00 00 00 FF FF FFFFFFFF FF", "00B0000004"}},
    {"Delay(@5)",
     {kOk, "00000000 8001 FF FF 00 FF FF FFFFFFFF FF", ""},
     {kOk, "00000000 8001 FF FF 00 FF FF FFFFFFFF FF", ""}},
    // Bare expected data and blanks inside fields are the driver's.
    {"00B0000002(9000)",
     {kOk, "00000000 0005 00 00 00 FF FF FFFFFFFF FF", "00B0000002"},
     {kOk, "00000000 0005 00 00 02 FF FF FFFFFFFF FF", "00B0000002 9000"}},
    {"00A4040000($90 00$$6A 82$)",
     {kBad, "", ""},
     {kOk, "00000000 0005 02 00 00 FF FF FFFFFFFF FF", "00A4040000 9000 6A82"}},
    {"Delay(@ 500 @)",
     {kOk, "00000000 8001 FF FF 00 FF FF FFFFFFFF FF", ""},
     {kOk, "00000000 8001 01 F4 00 FF FF FFFFFFFF FF", ""}},
    {"Reset(!1 1!# 3B 00 #)",
     {kBad, "", ""},
     {kOk, "00000000 0000 00 00 02 11 FF FFFFFFFF FF", "3B00"}},
    // Status words side by side; lower-case digits; a status word that is not four digits.
    {"00a4040000($9000$$6a82$)",
     {kOk, "00000000 0005 02 00 00 FF FF FFFFFFFF FF", "00A4040000 9000 6A82"},
     {kOk, "00000000 0005 02 00 00 FF FF FFFFFFFF FF", "00A4040000 9000 6A82"}},
    {"00A4040000($90$)",
     {kBad, "", ""},
     {kOk, "00000000 0005 01 00 00 FF FF FFFFFFFF FF", "00A4040000 90"}},
    // Leading punctuation is skipped; body offsets run over the whole script.
    {" \t;-Reset(#3B00#)\n0084000008($9000$)",
     {kOk, "00000000 0000 00 00 02 FF FF FFFFFFFF FF  00000002 0005 01 00 00 FF FF FFFFFFFF FF",
      "3B00 0084000008 9000"},
     {kOk, "00000000 0000 00 00 02 FF FF FFFFFFFF FF  00000002 0005 01 00 00 FF FF FFFFFFFF FF",
      "3B00 0084000008 9000"}},
    // Numbers past 32 bits stop at the largest value, never wrap into a table entry.
    {"Reset(@4294976896@!99999999999!)\nDelay(@99999999999@)",
     {kOk, "00000000 0000 00 00 00 FF FF FFFFFFFF FF  00000000 8001 FF FF 00 FF FF FFFFFFFF FF", ""},
     {kOk, "00000000 0000 00 00 00 FF FF FFFFFFFF FF  00000000 8001 FF FF 00 FF FF FFFFFFFF FF", ""}},
    // An empty line ends the script.
    {"Reset()\n\nIccPowerDown()",
     {kOk, "00000000 0000 00 00 00 FF FF FFFFFFFF FF", ""},
     {kOk, "00000000 0000 00 00 00 FF FF FFFFFFFF FF", ""}},
};
// clang-format on

TEST(ScriptCompiler, LinesCompileToExactRecordsAndBodyInBothBuilds) {
  for (const auto& c : kLineCases) {
    for (const ScriptBuild build : {ScriptBuild::Krelvo, ScriptBuild::Velmara}) {
      const Expected& want = build == ScriptBuild::Krelvo ? c.krelvo : c.velmara;
      const char* name = build == ScriptBuild::Krelvo ? "krelvo" : "velmara";
      // A new compiler for every row and build, so no body offset carries over from one case to
      // the next.
      const Image got = CompileContent(build, c.text);
      EXPECT_EQ(want.result, got.result) << name << ": " << c.text;
      EXPECT_EQ(NoBlanks(want.head), got.head) << name << ": " << c.text;
      EXPECT_EQ(NoBlanks(want.body), got.body) << name << ": " << c.text;
    }
  }
}

// A working directory of the test's own: file mode writes into the current folder.
class ScriptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    // Saved before the change of folder so that TearDown can put it back; the current folder
    // belongs to the whole process, not to this test.
    old_ = fs::current_path();
    fs::current_path(folder_.path());
    // The output names end in the id of the compiling thread, so the names expected here hold only
    // for calls made on the test's own thread.
    const std::string id = std::to_string(platform::CurrentThreadId());
    headName_ = "temp_head.bin" + id;
    bodyName_ = "temp_body.bin" + id;
  }
  void TearDown() override { fs::current_path(old_); }

  std::string Write(const std::string& text, const char* name = "script.txt") {
    // Binary mode keeps CR LF as given. The stream is a temporary and closes at the end of the
    // statement, so the text is in the file before the path is returned.
    std::ofstream(folder_.File(name), std::ios::binary) << text;
    return folder_.File(name);
  }
  // A file that cannot be opened reads as "", the same as an empty one.
  static std::string ReadHex(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return HexText(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  }
  int Compile(const std::string& text, ScriptBuild build = ScriptBuild::Krelvo) {
    ScriptCompiler compiler(Write(text), build);
    std::string head, body;
    // Returns 0 or the number of the failing line. Both names are checked below in either case,
    // because they are set even when a line is bad.
    const int r = compiler.CompileFile(head, body);
    EXPECT_EQ(headName_, head);
    EXPECT_EQ(bodyName_, body);
    return r;
  }

  sim::TempFolder folder_{"script"};
  fs::path old_;
  std::string headName_;
  std::string bodyName_;
};

// Eight bytes of FF that close the head file behind the last record. Content mode gives records
// without it.
const std::string kMarker = "FFFFFFFFFFFFFFFF";
const std::string kResetRecord = NoBlanks("00000000 0000 00 00 02 0C 11 FFFFFFFF FF");
const std::string kApduRecord = NoBlanks("00000002 0005 01 00 00 FF FF FFFFFFFF FF");
// The offsets of these three records follow on from each other: Reset leaves 2 body bytes, so the
// APDU starts at 2, and its 5 + 2 bytes put the next line at 9. The records therefore match only
// in this order.
const std::string kDelayRecord = NoBlanks("00000009 8001 00 0A 00 FF FF FFFFFFFF FF");

TEST_F(ScriptFile, WholeFileGivesRecordsEndMarkerAndBody) {
  // CR LF line ends read as LF.
  EXPECT_EQ(0, Compile("Reset(@9600@!11!#3B00#)\r\n00A4040000($9000$)\r\nDelay(@10@)\r\n"));
  EXPECT_EQ(kResetRecord + kApduRecord + kDelayRecord + kMarker, ReadHex(headName_));
  EXPECT_EQ("3B0000A40400009000", ReadHex(bodyName_));
}

TEST_F(ScriptFile, TemporaryFilesAreOwnerOnly) {
  // They can hold keys and PINs.
  EXPECT_EQ(0, Compile("00A4040000($9000$)\n"));
  // Compared for equality, so an extra permission fails just as a missing one does.
  for (const auto& name : {headName_, bodyName_})
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
              fs::status(name).permissions() & fs::perms::all) << name;
}

TEST_F(ScriptFile, CompileStopsAtErrorOrEmptyLineAndKeepsTheMarker) {
  const std::string twoLines = "Reset(@9600@!11!#3B00#)\n00A4040000($9000$)\n";
  // The third line has a blank before '(' and gives the result 3. The two records before it stay
  // in the file, and the Delay behind it is not compiled.
  EXPECT_EQ(3, Compile(twoLines + "00A40400 ($9000$)\nDelay(@10@)\n"));
  EXPECT_EQ(kResetRecord + kApduRecord + kMarker, ReadHex(headName_));
  // A line of only a tab and a blank counts as empty: it ends the script with success, so the
  // Delay is left out here too.
  EXPECT_EQ(0, Compile(twoLines + "\t \nDelay(@10@)\n"));
  EXPECT_EQ(kResetRecord + kApduRecord + kMarker, ReadHex(headName_));
  EXPECT_EQ("3B0000A40400009000", ReadHex(bodyName_));
  // The last line needs no line feed.
  EXPECT_EQ(0, Compile(twoLines + "Delay(@10@)"));
  EXPECT_EQ(kResetRecord + kApduRecord + kDelayRecord + kMarker, ReadHex(headName_));
}

// Each bad line stands second in the script, so file mode names line 2 and content mode
// fails on its second call, in both builds.
TEST_F(ScriptFile, SyntaxErrorsNameTheirLine) {
  const char* kBadLines[] = {
      "DELAY(@1@)",         // capital Y: parsed as an APDU
      "IccOff()",           // not a power-down
      "00A40400 ($9000$)",  // blank before '('
      "00A4040($9000$)",    // odd APDU digits
      "00A40400",           // no parentheses
      "00A40400(",          // no ')'
      "00A40400($9000)",    // unclosed '$'
      "00A40400($9000$$6A)",
      "00B0000002(#ABC#)",  // odd '#'
      "00B0000002(#AB)",    // unclosed '#'
      "Reset(!11)",         // unclosed '!'
      "Reset(@9600@",
      "Reset",
  };
  for (const char* bad : kBadLines) {
    // The valid line in front shows that counting starts at 1, and the one behind shows that
    // nothing is compiled after the error, since only one record is expected below.
    const std::string text = std::string("IccPowerDown()\n") + bad + "\nIccPowerDown()\n";
    for (const ScriptBuild build : {ScriptBuild::Krelvo, ScriptBuild::Velmara}) {
      EXPECT_EQ(2, Compile(text, build)) << bad;
      const Image content = CompileContent(build, text.c_str());
      EXPECT_EQ(SCRIPT_SYNTAX_ERROR, content.result) << bad;
      EXPECT_EQ(NoBlanks("00000000 FFFF 00 00 00 FF FF FFFFFFFF FF"), content.head) << bad;
    }
  }
}

TEST_F(ScriptFile, LineTooLongForTheBufferFailsWithItsNumber) {
  // 2046 characters before the line feed fit; one more does not.
  const std::string fits = std::string(2044, '0') + "()";
  EXPECT_EQ(0, Compile("IccPowerDown()\n" + fits + "\nIccPowerDown()\n"));
  // Three records of 16 bytes at two digits each, plus the 16 digits of the marker, make 112.
  EXPECT_EQ(16 * 3 * 2 + 16, static_cast<int>(ReadHex(headName_).size()));
  EXPECT_EQ(std::string(2044, '0'), ReadHex(bodyName_));
  // The CR of a CR LF line end does not count.
  EXPECT_EQ(0, Compile("IccPowerDown()\r\n" + fits + "\r\nIccPowerDown()\r\n"));
  EXPECT_EQ(std::string(2044, '0'), ReadHex(bodyName_));
  // Two digits more rather than one, so that their number stays even and the length alone makes
  // the line fail.
  const std::string tooLong = std::string(2046, '0') + "()";
  EXPECT_EQ(2, Compile("IccPowerDown()\n" + tooLong + "\nIccPowerDown()\n"));
  EXPECT_EQ(NoBlanks("00000000 FFFF 00 00 00 FF FF FFFFFFFF FF") + kMarker, ReadHex(headName_));
}

TEST_F(ScriptFile, StaleFilesAndLinksAreReplacedNotFollowed) {
  const std::string victim = folder_.File("victim");
  std::ofstream(victim) << "keep";
  // The link sits where the head file goes. Writing through it would change the victim, which the
  // last check reads back as 6B656570, the bytes of "keep".
  fs::create_symlink(victim, headName_);
  std::ofstream(bodyName_) << "stale";
  EXPECT_EQ(0, Compile("IccPowerDown()\n"));
  EXPECT_FALSE(fs::is_symlink(headName_));
  EXPECT_EQ(NoBlanks("00000000 FFFF 00 00 00 FF FF FFFFFFFF FF") + kMarker, ReadHex(headName_));
  // IccPowerDown() has no body, so an empty file shows that the stale text is gone.
  EXPECT_EQ("", ReadHex(bodyName_));
  EXPECT_EQ("6B656570", ReadHex(victim));
}

TEST_F(ScriptFile, NoScriptOrNoTemporaryFileGivesMinusOne) {
  std::string head = "untouched", body = "untouched";
  ScriptCompiler missing(folder_.File("missing.txt"));
  EXPECT_EQ(SCRIPT_FILE_ERROR, missing.CompileFile(head, body));
  // When the script itself cannot be read, the name arguments keep their old values and no output
  // file appears.
  EXPECT_EQ("untouched", head);
  ScriptCompiler folder(folder_.path());
  EXPECT_EQ(SCRIPT_FILE_ERROR, folder.CompileFile(head, body));
  EXPECT_FALSE(fs::exists(headName_) || fs::exists(bodyName_));

  // A folder in the head file's place cannot be replaced: -1, and the body file is closed.
  fs::create_directory(headName_);
  ScriptCompiler blocked(Write("IccPowerDown()\n"));
  EXPECT_EQ(SCRIPT_FILE_ERROR, blocked.CompileFile(head, body));
  // Here the script was readable, so both names are set although the call fails.
  EXPECT_EQ(headName_, head);
  EXPECT_EQ(bodyName_, body);
  // Compiles once: the script is released afterwards.
  fs::remove(headName_);
  ScriptCompiler once(Write("IccPowerDown()\n"));
  EXPECT_EQ(0, once.CompileFile(head, body));
  // The second call on the same object fails as if there were no script, so a caller needs a new
  // compiler for each run.
  EXPECT_EQ(SCRIPT_FILE_ERROR, once.CompileFile(head, body));
}

const char* const kApdu2Words = "00A4040000($9000$$6A82$)";  // body 5 + 2 + 2

TEST(ScriptContent, LineThatDoesNotFitIsPushedBackAndNothingCounts) {
  ScriptCompiler compiler;
  const std::string text = std::string("IccPowerDown()\n") + kApdu2Words + "\n";
  // Length 0 takes the text up to its NUL.
  compiler.SetContent(text.c_str(), 0);
  std::uint8_t head[64];
  std::uint8_t body[64];
  int headRoom = 64, bodyRoom = 64;
  ASSERT_EQ(0, compiler.CompileNextContentLine(head, headRoom, body, bodyRoom));

  // The second word does not fit 8 bytes; a head room of 15 does not hold a record.
  struct { int headRoom, bodyRoom; } tight[] = {{64, 8}, {15, 64}, {0, 0}};
  // The same line is tried three times. Each failure must leave the rooms as they were and keep
  // the line waiting, or the exact fit below would not find it.
  for (const auto& t : tight) {
    headRoom = t.headRoom;
    bodyRoom = t.bodyRoom;
    EXPECT_EQ(SCRIPT_BUFFER_FULL, compiler.CompileNextContentLine(head, headRoom, body, bodyRoom));
    EXPECT_EQ(t.headRoom, headRoom);
    EXPECT_EQ(t.bodyRoom, bodyRoom);
  }
  // The smallest rooms that hold the line: one record of 16 bytes and a body of 5 + 2 + 2 = 9.
  headRoom = 16;
  bodyRoom = 9;
  ASSERT_EQ(0, compiler.CompileNextContentLine(head, headRoom, body, bodyRoom));
  EXPECT_EQ(16, headRoom);
  EXPECT_EQ(9, bodyRoom);
  // The offset is still 0: the first line had no body, and the failed tries must not have moved
  // it.
  EXPECT_EQ(NoBlanks("00000000 0005 02 00 00 FF FF FFFFFFFF FF"), HexText(head, 16));
  EXPECT_EQ("00A404000090006A82", HexText(body, 9));
  EXPECT_EQ(SCRIPT_NO_MORE_LINES, compiler.CompileNextContentLine(head, headRoom, body, bodyRoom));
  // Asking again at the end is allowed and gives the same answer.
  EXPECT_EQ(SCRIPT_NO_MORE_LINES, compiler.CompileNextContentLine(head, headRoom, body, bodyRoom));
}

TEST(ScriptContent, SmallBuffersStreamTheSameImage) {
  const char* text =
      "Reset(@9600@!11!#3B6900FF#)\n00A4040000($9000$$6A82$)\nDelay(@500@)\n"
      "00B0000010($9000$#00112233445566778899AABBCCDDEEFF#%4%*8*)\nIccPowerDown()\n";  // 23 body bytes
  for (const ScriptBuild build : {ScriptBuild::Krelvo, ScriptBuild::Velmara}) {
    const Image whole = CompileContent(build, text);
    ASSERT_EQ(SCRIPT_NO_MORE_LINES, whole.result);
    ASSERT_EQ(5 * 32, static_cast<int>(whole.head.size()));
    // The first pair holds one record and just the largest body of 23 bytes. The second holds two
    // records with 8 bytes left over, too few for a third. In the last only the body can fill up.
    for (const auto& [headSize, bodySize] : {std::pair{16, 23}, {40, 30}, {2048, 24}}) {
      const Image streamed = CompileContent(build, text, 0, headSize, bodySize);
      EXPECT_EQ(SCRIPT_NO_MORE_LINES, streamed.result) << headSize << "/" << bodySize;
      // This also proves that body offsets count on across flushes; if they restarted with the
      // buffer, the later records would differ.
      EXPECT_EQ(whole.head, streamed.head) << headSize << "/" << bodySize;
      EXPECT_EQ(whole.body, streamed.body) << headSize << "/" << bodySize;
    }
  }
}

TEST(ScriptContent, PushBackReturnsExactlyTheLineAfterANulOrAtTheEnd) {
  // Lines end at NUL too; the last one has no terminator at all. It does not fit behind the
  // first line's body and must come back whole, not as the line before it.
  const char raw[] = "Reset(#3B00#)\nIccPowerDown()\0" "00A4040000($9000$$6A82$)";
  // The length is given because the text has a NUL inside; the 1 taken off is the literal's own
  // terminator. With a body buffer of 9, the first line uses 2 and leaves 7, so the last line
  // needs a flush before its 9 bytes fit.
  const Image image = CompileContent(ScriptBuild::Krelvo, raw, sizeof raw - 1, 2048, 9);
  EXPECT_EQ(SCRIPT_NO_MORE_LINES, image.result);
  EXPECT_EQ(NoBlanks("00000000 0000 00 00 02 FF FF FFFFFFFF FF  00000002 FFFF 00 00 00 FF FF FFFFFFFF FF"
                     "00000002 0005 02 00 00 FF FF FFFFFFFF FF"),
            image.head);
  EXPECT_EQ("3B0000A404000090006A82", image.body);
}

TEST(ScriptContent, TextWithoutTerminatorIsNotReadPastItsEnd) {
  // Exactly sized copies: under the address sanitizer any read past them fails the test.
  const char* texts[] = {"00A40400($9000", "00A40400(#AB", "00A40400(%1", "Reset(!1", "Delay",
                         "Reset(@96", "00B0000002(90", "00A40400($90 0", "D"};
  for (const char* t : texts) {
    for (const ScriptBuild build : {ScriptBuild::Krelvo, ScriptBuild::Velmara}) {
      // Copies the characters without the NUL, so the end of the vector's data is the end of the
      // text.
      std::vector<char> exact(t, t + std::strlen(t));
      const Image image = CompileContent(build, exact.data(), static_cast<int>(exact.size()));
      EXPECT_EQ(SCRIPT_SYNTAX_ERROR, image.result) << t;
    }
  }
  // An explicit length ends the text before its NUL.
  const Image cut = CompileContent(ScriptBuild::Krelvo, "IccPowerDown()\nReset()", 15);
  EXPECT_EQ(SCRIPT_NO_MORE_LINES, cut.result);
  EXPECT_EQ(32u, cut.head.size());
}

TEST(ScriptContent, LinesLongerThanTheLineBufferAreRefused) {
  // Content mode takes 2048 characters in a line, two more than the 2046 that fit in file mode.
  const std::string fits = std::string(2046, '0') + "()";  // 2048 characters
  EXPECT_EQ(SCRIPT_NO_MORE_LINES, CompileContent(ScriptBuild::Krelvo, fits.c_str()).result);
  // Again two digits more, 2050 characters in all, so the digits stay even and only the length can
  // fail. The record of the line before it is kept.
  const std::string tooLong = "IccPowerDown()\n" + std::string(2048, '0') + "()\n";
  const Image image = CompileContent(ScriptBuild::Krelvo, tooLong.c_str());
  EXPECT_EQ(SCRIPT_SYNTAX_ERROR, image.result);
  EXPECT_EQ(32u, image.head.size());
}

TEST(ScriptContent, NoContentGivesNoMoreLines) {
  // No SetContent call was made, which must read as an empty text and not as an error.
  ScriptCompiler never;
  std::uint8_t head[16], body[16];
  int headRoom = 16, bodyRoom = 16;
  EXPECT_EQ(SCRIPT_NO_MORE_LINES, never.CompileNextContentLine(head, headRoom, body, bodyRoom));
  for (const char* text : {"", "\n", " \t\r\n"})
    EXPECT_EQ(SCRIPT_NO_MORE_LINES, CompileContent(ScriptBuild::Krelvo, text).result) << text;
}

TEST(ScriptContent, BaudCodes) {
  // Each valid code is 115200 divided by the baud rate: 115200 / 9600 = 12, the 0C seen in the
  // records above. It is still a fixed list and no calculation, since 4800 would divide evenly to
  // 24 but gives 0xFF. 9601 shows that a near value is not rounded to its neighbour.
  const std::pair<std::int32_t, std::uint8_t> table[] = {
      {9600, 12}, {12800, 9}, {14400, 8}, {19200, 6}, {23040, 5}, {28800, 4}, {38400, 3},
      {57600, 2}, {115200, 1}, {0, 0xFF}, {-1, 0xFF}, {4800, 0xFF}, {9601, 0xFF}};
  for (const auto& [baud, code] : table) EXPECT_EQ(code, ScriptBaudCode(baud)) << baud;
}

}  // namespace
