/*
 * Checks the log files kept per address, both by calling the log functions directly and by running
 * card commands against the simulated terminal and reading back what they left. SetLog chooses the
 * level before anything is logged: 0 writes nothing, 1 writes errors and 2 adds a dump of each
 * request and reply. At level 2 Connect already logs its own two frames, so the command under test
 * starts at line index 2. log_path is shared library state, which two tests redirect after SetLog.
 */
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "platform/net.h"
#include "terminal_fixture.h"
#include "zn_card.h"
#include "zn_comm.h"

namespace {

using sim::TerminalFault;

std::string HexText(const std::string& s) { return Hex(Bytes(s.begin(), s.end())); }

// "2024/05/01 13:30:02|ERROR|" and the like.
const std::regex kErrorLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\|ERROR\|(.*))");
const std::regex kInfoLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\|INFO\|(.*))");

// regex_match must cover the whole line, so a missing stamp or another kind fails. The text
// returned then carries the line itself, which makes the failed comparison readable.
std::string BodyOf(const std::string& line, const std::regex& kind) {
  std::smatch m;
  return std::regex_match(line, m, kind) ? m[1].str() : "<not a line of that kind: " + line + ">";
}

// A text is written as hex between FF and 00, so "x" becomes FF7800, while zn_log_hex writes the
// bare hex of its bytes. The empty text gives an empty body without FF and 00, and so does a null
// pointer with length 5.
TEST_F(TerminalTest, LineKindsAndBodies) {
  SetLog(1);
  zunela::zn_log_str(zunela::kLogError, "10.0.0.1", "Select Timeout[%d]", 0);
  zunela::zn_log_str(zunela::kLogInfo, "10.0.0.1", "%s", "");
  zunela::zn_log_hex(zunela::kLogInfo, "10.0.0.1", Bytes{0x00, 0xAB, 0xFF}.data(), 3);
  zunela::zn_log_hex(zunela::kLogError, "10.0.0.1", nullptr, 5);
  zunela::zn_log_str(3, "10.0.0.1", "x");
  auto lines = Lines(ReadFile(logs.File("10.0.0.1.log")));
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("FF53656C6563742054696D656F75745B305D00", BodyOf(lines[0], kErrorLine));
  EXPECT_EQ("", BodyOf(lines[1], kInfoLine));
  EXPECT_EQ("00ABFF", BodyOf(lines[2], kInfoLine));
  EXPECT_EQ("", BodyOf(lines[3], kErrorLine));
  EXPECT_EQ("FF7800", lines[4]);  // no stamp for another type
}

TEST_F(TerminalTest, LogFilesAreOwnerOnly) {
  SetLog(1);
  zunela::zn_log_str(zunela::kLogError, "10.0.0.1", "x");
  struct stat st {};
  ASSERT_EQ(0, ::stat(logs.File("10.0.0.1.log").c_str(), &st));
  // The mask drops the file type bits and keeps the permission bits.
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(TerminalTest, LongMessagesAreCutToTheirRoom) {
  SetLog(1);
  // More than the room allows. The cut text keeps kLogMessageRoom - 1 characters and still gets
  // its FF and 00.
  std::string message(5000, 'a');
  zunela::zn_log_str(zunela::kLogError, "10.0.0.2", "%s", message.c_str());
  auto lines = Lines(ReadFile(logs.File("10.0.0.2.log")));
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("FF" + HexText(std::string(zunela::kLogMessageRoom - 1, 'a')) + "00", BodyOf(lines[0], kErrorLine));
}

TEST_F(TerminalTest, FrameDumpsAtLevelTwo) {
  SetLog(2);
  Connect();
  std::uint16_t freq = 0;
  ASSERT_EQ(0, card_getfreq(&obj, &freq));
  Bytes sent = Last().raw;
  auto lines = Lines(Log());
  ASSERT_EQ(4u, lines.size());  // connect and getfreq, each request and reply
  EXPECT_EQ(Hex(terminal.Requests()[0].raw), BodyOf(lines[0], kInfoLine));
  EXPECT_EQ(Hex(sim::SimTerminal::ReplyFrame(0xF0, 0x50, 0xA1, 0x09, 0, {})), BodyOf(lines[1], kInfoLine));
  // Length 3 appears as 03000000 and covers 43, A1 and 08. Only the CRC is taken from the frame
  // that was sent.
  EXPECT_EQ("F00300000043A108" + Hex(Bytes(sent.end() - 2, sent.end())), BodyOf(lines[2], kInfoLine));
  EXPECT_EQ(Hex(sim::SimTerminal::ReplyFrame(0xF0, 0x50, 0xA1, 0x08, 0, {0, 0})), BodyOf(lines[3], kInfoLine));
}

TEST_F(TerminalTest, LevelOneWritesErrorsOnly) {
  SetLog(1);
  Connect();
  terminal.SetFault(TerminalFault::kBadCrc);
  std::uint16_t freq = 0;
  ASSERT_EQ(0x4013, card_getfreq(&obj, &freq));
  Bytes reply = sim::SimTerminal::ReplyFrame(0xF0, 0x50, 0xA1, 0x08, 0, {0, 0});
  // The reply has 8 header bytes, 2 status bytes and 2 data bytes, so its CRC sits at index 12 and
  // 13, low byte first. The message shows this value, then the received one, which the fault
  // changes in the lowest bit.
  std::uint16_t good = static_cast<std::uint16_t>(reply[12] | reply[13] << 8);
  char message[64];
  std::snprintf(message, sizeof message, "Recv Data CRC Check Failed[CRC=%02x:%02x]", good, good ^ 0x0001);
  auto lines = Lines(Log());
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("FF" + HexText(message) + "00", BodyOf(lines[0], kErrorLine));
}

TEST_F(TerminalTest, LevelZeroWritesNothing) {
  SetLog(0);
  // A bad CRC is logged as an error at level 1, so the empty folder is due to the level.
  terminal.SetFault(TerminalFault::kBadCrc);
  EXPECT_EQ(0x4013, ea_card_connect(&obj, terminal.ip().c_str()));
  EXPECT_TRUE(std::filesystem::is_empty(logs.path()));
}

TEST_F(TerminalTest, MissingLogFolderLosesLinesQuietly) {
  SetLog(2);
  std::snprintf(zunela::log_path, sizeof zunela::log_path, "%s", logs.File("missing").c_str());
  Connect();
  int model = 0;
  EXPECT_EQ(0, card_getmodel(&obj, &model));
  EXPECT_TRUE(std::filesystem::is_empty(logs.path()));
}

// The address text names the file, but never one outside the log folder.
TEST_F(TerminalTest, AddressTextCannotLeaveTheLogFolder) {
  // One folder inside another, so that ../x taken from inner would land at outer/x.log, where the
  // test can look.
  sim::TempFolder outer("zunela");
  std::string inner = outer.File("logs");
  ASSERT_TRUE(std::filesystem::create_directory(inner));
  SetLog(1);
  std::snprintf(zunela::log_path, sizeof zunela::log_path, "%s", inner.c_str());
  EXPECT_EQ(0x4004, card_open(&obj, 1, "../x"));
  EXPECT_EQ(0x4004, card_open(&obj, 1, "/tmp/y"));
  EXPECT_FALSE(std::filesystem::exists(outer.File("x.log")));
  // Slashes and letters become underscores while dots stay: ../x gives ..__ and /tmp/y gives six
  // underscores.
  auto lines = Lines(ReadFile(inner + "/..__.log"));
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("FF" + HexText("Connect Failed[10049]") + "00", BodyOf(lines[0], kErrorLine));
  EXPECT_TRUE(std::filesystem::exists(inner + "/______.log"));
  EXPECT_EQ(2, std::distance(std::filesystem::directory_iterator(inner), std::filesystem::directory_iterator()));
}

// A key in a request shows neither in its bytes nor in the CRC computed over them.
TEST_F(TerminalTest, KeyBytesAreMaskedInFrameDumps) {
  SetLog(2);
  Connect();
  zunela::comm_cmd cmd;
  cmd.cm = 0xC3;
  cmd.pm = 0x02;
  Bytes data{0x60, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x04};
  ASSERT_TRUE(zunela::alloc_request(&cmd, static_cast<std::uint32_t>(data.size())));
  std::memcpy(cmd.data, data.data(), data.size());
  // The offset counts from the start of the data, not of the frame: 1 skips 0x60, and six bytes
  // reach up to 0x66, so 0x04 stays readable.
  cmd.key_offset = 1;
  cmd.key_len = 6;
  zunela::comm_resp resp;
  ASSERT_EQ(0, zunela::run_command(&obj, zunela::head_picc, &cmd, &resp));
  Bytes wire = Last().raw;
  ASSERT_EQ(18u, wire.size());
  EXPECT_EQ(data, Last().data);  // sent unmasked
  auto lines = Lines(Log());
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("F10B00000043C30260" + std::string(12, '*') + "04" + "****", BodyOf(lines[2], kInfoLine));
}

}  // namespace
