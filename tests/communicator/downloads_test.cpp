// Script and table downloads, erasing and read-back against the simulated script memory.
#include "krelvo/downloads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/commands.h"
#include "common/hex.h"
#include "common/script_compiler.h"
#include "bytes.h"
#include "downloads_internal.h"
#include "files.h"
#include "log_capture.h"
#include "platform/time.h"
#include "script_rig.h"

namespace {

using sim::Bytes;
using testlib::BigEndian;
using testlib::Concat;
using testlib::ReadBytes;
using testlib::Slice;

Bytes Pattern(std::size_t n) { return testlib::Pattern(n, 1, 7); }

std::string ToHex(const Bytes& b) { return HexText(b.data(), static_cast<int>(b.size())); }

// The image that file mode makes of a script: what the reader must end up holding.
struct Image {
  Bytes head;  // with the end marker
  Bytes body;
};
Image CompileImage(const std::string& path) {
  ScriptCompiler compiler(path);
  std::string head, body;
  EXPECT_EQ(0, compiler.CompileFile(head, body));
  Image image{ReadBytes(head), ReadBytes(body)};
  std::remove(head.c_str());
  std::remove(body.c_str());
  return image;
}

// n APDU lines of 23 body bytes each, line i carrying i in its data.
std::string ApduLines(int n) {
  std::ostringstream s;
  for (int i = 0; i < n; ++i) {
    char line[80];
    // The line compiles to 5 header bytes, 16 data bytes (%032X gives 32 hex digits) and 2 for the
    // 9000 between the dollar signs: 23. The text is 51 characters plus the terminator, so it fits
    // in the 80-byte buffer.
    std::snprintf(line, sizeof line, "00A4040010%032X($9000$)\n", i);
    s << line;
  }
  return s.str();
}

// Four lines give four head records of 16 bytes; with the 8-byte end marker that is the 72-byte
// head the tests count on. Head and body each fit in one 128-byte chunk, so one download of this
// script is two requests.
const char* const kGoodScript = "Reset(@9600@)\n00A4040002A1B2($9000$)\n00B0000004(#11223344#$9000$)\nIccPowerDown()\n";

// Google Test builds a new fixture for each test and link, so request counts and reader memory
// start afresh. The log member is declared after rig, and so is constructed after it and destroyed
// before it.
class DownloadsTest : public testing::TestWithParam<Link> {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.ok()); }
  // Several functions exist for a Communicator pointer and for a reference. Passing comm() picks
  // the pointer form and rig.comm() the reference form, and they differ: the pointer form of
  // DownloadScript remembers the path.
  Communicator* comm() { return &rig.comm(); }
  ScriptRig rig{GetParam()};
  LogCapture log;
};

INSTANTIATE_TEST_SUITE_P(Links, DownloadsTest, testing::Values(Link::Serial, Link::Udp, Link::Tcp), LinkParamName);

// A chunk is a four-byte offset followed by the data, and the limit of 128 counts the data alone.
// 300 bytes from 0x100 go out as 128 at 0x100, 128 at 0x180 and 44 at 0x200. Zero bytes send no
// request and still return 0.
TEST_P(DownloadsTest, ChunksCarryOffsetsAndAtMost128Bytes) {
  struct Case {
    const char* name;
    int type;
    std::size_t length;
    int start;
    int macNo;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {"300 body bytes at 0x100", FILE_BODY, 300, 0x100, 1, {128, 128, 44}},
      {"256 head bytes", FILE_HEAD, 256, 0, 7, {128, 128}},
      {"type 0 is the body", 0, 5, 0x00012345, 255, {5}},
      {"nothing", FILE_HEAD, 0, 0, 1, {}},
  };
  // The request list of the rig grows through the whole test, so seen marks where the requests of
  // the current case begin.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    const Bytes data = Pattern(c.length);
    EXPECT_EQ(0, DownloadBinEx(rig.comm(), c.type, reinterpret_cast<const char*>(data.data()),
                               static_cast<unsigned int>(c.length), c.start, c.macNo))
        << c.name;
    const auto requests = rig.Requests();
    // Fatal, because the loop below indexes requests by the expected chunk count and would read
    // past the end if fewer had come.
    ASSERT_EQ(seen + c.chunks.size(), requests.size()) << c.name;
    const std::uint8_t command = c.type == FILE_HEAD ? CMD_SCRIPT_HEAD : CMD_SCRIPT_BODY;
    std::size_t p = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const Bytes expected = Concat(BigEndian(static_cast<std::uint32_t>(c.start) + static_cast<std::uint32_t>(p)),
                                    Slice(data, p, c.chunks[i]));
      EXPECT_EQ(sim::RequestFrame(static_cast<std::uint8_t>(c.macNo), command, expected), requests[seen + i].raw)
          << c.name << " chunk " << i;
      p += c.chunks[i];
    }
    seen = requests.size();
  }
  // DownloadBin is the same from offset 0; the reader holds what was sent where it was sent.
  const Bytes data = Pattern(130);
  EXPECT_EQ(0, DownloadBin(rig.comm(), FILE_BODY, reinterpret_cast<const char*>(data.data()), 130, 1));
  // The cases above also wrote body bytes at 0x100 and 0x12345, so just the first 130 are
  // compared.
  EXPECT_EQ(Slice(data, 0, 130), Slice(rig.memory.Script().body, 0, 130));
  EXPECT_TRUE(log.Lines().empty());
}

// A table chunk is one byte of table number, the four-byte offset, then up to 128 data bytes; the
// number does not reduce the data limit. 130 bytes from 0x10 split into 128 at 0x10 and 2 at 0x90.
TEST_P(DownloadsTest, TableChunksPutTheTableNumberFirst) {
  const Bytes data = Pattern(130);
  EXPECT_EQ(0, DownloadTableBin(rig.comm(), 5, FILE_HEAD, data.data(), 130, 0x10, 2));
  EXPECT_EQ(0, DownloadTableBin(rig.comm(), 73, FILE_BODY, data.data(), 3, 0, 2));
  const auto r = rig.Requests();
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ(sim::RequestFrame(2, CMD_TABLE_HEAD, Concat(Concat({5}, BigEndian(0x10)), Slice(data, 0, 128))), r[0].raw);
  EXPECT_EQ(sim::RequestFrame(2, CMD_TABLE_HEAD, Concat(Concat({5}, BigEndian(0x90)), Slice(data, 128, 2))), r[1].raw);
  EXPECT_EQ(sim::RequestFrame(2, CMD_TABLE_BODY, Concat(Concat({73}, BigEndian(0)), Slice(data, 0, 3))), r[2].raw);
  EXPECT_EQ(data, Slice(rig.memory.Table(5).head, 0x10, 130));
}

// 300 bytes would need three chunks. The first is accepted, the second refused, and neither a
// repeat nor the third may follow, which leaves two requests. The pause is checked by a lower
// bound of 20 ms, so a slow machine cannot fail it.
TEST_P(DownloadsTest, RefusedChunkEndsTheTransferAfterItsPause) {
  rig.memory.Refuse(CMD_SCRIPT_BODY, 0x01, 1);
  const Bytes data = Pattern(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-4, DownloadBin(rig.comm(), FILE_BODY, reinterpret_cast<const char*>(data.data()), 300, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(2u, rig.Requests().size());
}

TEST_P(DownloadsTest, DownloadFileSendsThePiecesOfTheFile) {
  const Bytes data = Pattern(200);
  const std::string path = rig.File("image.bin", std::string(data.begin(), data.end()));
  // Success returns the number of bytes sent, unlike DownloadBin, which returns 0. For the empty
  // file below that number is 0 too, while a missing file gives -8; neither of them sends a
  // request.
  EXPECT_EQ(200, DownloadFile(comm(), FILE_HEAD, path.c_str(), 3));
  auto r = rig.Requests();
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(sim::RequestFrame(3, CMD_SCRIPT_HEAD, Concat(BigEndian(0), Slice(data, 0, 128))), r[0].raw);
  EXPECT_EQ(sim::RequestFrame(3, CMD_SCRIPT_HEAD, Concat(BigEndian(128), Slice(data, 128, 72))), r[1].raw);

  EXPECT_EQ(0, DownloadFile(comm(), FILE_BODY, rig.File("empty.bin", "").c_str(), 3));
  EXPECT_EQ(-8, DownloadFile(comm(), FILE_BODY, (rig.rig.folder() + "/missing.bin").c_str(), 3));
  EXPECT_EQ(2u, rig.Requests().size());
}

TEST_P(DownloadsTest, DownloadScriptSendsBodyThenHeadAndCleansUp) {
  const std::string path = rig.File("good.txt", kGoodScript);
  const Image image = CompileImage(path);
  // Four records of 16 bytes plus the end marker, whose eight 0xFF bytes are checked below at
  // offset 64.
  ASSERT_EQ(4u * 16 + 8, image.head.size());
  EXPECT_EQ(0, DownloadScript(rig.comm(), path.c_str(), 0));  // the machine number is not used
  const auto r = rig.Requests();
  ASSERT_EQ(2u, r.size());
  // Both frames go to address 255 although 0 was passed. The body is sent first and the head last,
  // with its end marker, each in a single chunk at offset 0.
  EXPECT_EQ(sim::RequestFrame(255, CMD_SCRIPT_BODY, Concat(BigEndian(0), image.body)), r[0].raw);
  EXPECT_EQ(sim::RequestFrame(255, CMD_SCRIPT_HEAD, Concat(BigEndian(0), image.head)), r[1].raw);
  EXPECT_EQ(Bytes(8, 0xFF), Slice(image.head, 64, 8));
  // Compiling goes through files with temp_ in their names; none may remain in the rig's folder
  // after the download.
  for (const auto& entry : std::filesystem::directory_iterator(rig.rig.folder()))
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find("temp_")) << entry.path();
  const std::string summary =
      "head file:72 bytes \r\n body file:" + std::to_string(image.body.size()) + " bytes\r\n============\r\n\r\n";
  const std::string raw = log.Raw();
  // Fatal, because the subtraction below is unsigned and would wrap around for a shorter log. The
  // summary is compared with the tail, since other text may come before it.
  ASSERT_GE(raw.size(), summary.size());
  EXPECT_EQ(summary, raw.substr(raw.size() - summary.size()));
  EXPECT_EQ(std::string::npos, raw.find(rig.rig.Prefix()));
  // The handle's path is the pointer form's business alone.
  EXPECT_STREQ("", rig.comm().scriptPath.c_str());
}

TEST_P(DownloadsTest, DownloadScriptReportsTheBadLineAndSendsNothing) {
  const std::string bad = rig.File("bad.txt", "Reset()\n00A4040000($9000$)\n00A4040(\nIccPowerDown()\n");
  EXPECT_EQ(3, DownloadScript(rig.comm(), bad.c_str(), 1));
  EXPECT_EQ(3, DownloadScript(comm(), bad.c_str(), 1));
  // A missing file is -5 here, while DownLoadScriptV2 reports -8 for the same case.
  EXPECT_EQ(-5, DownloadScript(comm(), (rig.rig.folder() + "/missing.txt").c_str(), 1));
  EXPECT_EQ(0u, rig.Requests().size());
  EXPECT_STREQ("", rig.comm().scriptPath.c_str());
}

// The temporary files can hold the APDUs' keys and PINs: no way out of a download leaves them.
TEST_P(DownloadsTest, DownloadScriptLeavesNoTemporaryFiles) {
  const struct {
    const char* name;
    const char* script;
    std::uint8_t refused;  // a command the reader refuses, or 0
    bool connected;
    int result;
    std::size_t sent;
  } cases[] = {
      {"bad line", "Reset()\n00A4040000($9000$)\n00A4040(\n", 0, true, 3, 0},
      {"body refused", kGoodScript, CMD_SCRIPT_BODY, true, -4, 1},
      {"head refused", kGoodScript, CMD_SCRIPT_HEAD, true, -4, 2},
      {"not connected", kGoodScript, 0, false, -2, 0},
      {"sent", kGoodScript, 0, true, 0, 2},
  };
  for (const auto& c : cases) {
    ScriptRig one(GetParam());  // works in a folder of its own
    ASSERT_TRUE(one.ok());
    if (c.refused != 0) one.memory.Refuse(c.refused, 0x01);
    const std::string path = one.File("script.txt", c.script);
    Communicator none;
    EXPECT_EQ(c.result, DownloadScript(c.connected ? one.comm() : none, path.c_str(), 1)) << c.name;
    EXPECT_EQ(c.sent, one.Requests().size()) << c.name;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(one.rig.folder())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("temp_", 0) == 0) left.push_back(name);
    }
    EXPECT_EQ(std::vector<std::string>{}, left) << c.name;
  }
}

// A file is read to its end before its first chunk goes out.
TEST_P(DownloadsTest, DownloadFileThatCannotBeReadSendsNothing) {
  const std::string folder = rig.rig.folder() + "/images";
  std::filesystem::create_directory(folder);
#if defined(_WIN32)
  constexpr int kFolderResult = -8;  // Windows does not open a folder as a file
#else
  constexpr int kFolderResult = -4;  // a folder opens, and its first read fails
#endif
  EXPECT_EQ(kFolderResult, DownloadFile(comm(), FILE_BODY, folder.c_str(), 1));
  EXPECT_EQ(-8, DownloadFile(comm(), FILE_BODY, nullptr, 1));
  EXPECT_EQ(0u, rig.Requests().size());
}

// After a successful download the pointer form stores the path in scriptPath, and a second call
// with that path returns 0 without sending. This holds only while the reader still has the script,
// hence ClearMem empties the path.
TEST_P(DownloadsTest, PointerFormsSkipThePathDownloadedLastUntilTheAreaIsErased) {
  const std::string path = rig.File("good.txt", kGoodScript);
  const struct {
    const char* name;
    std::function<int(Communicator*, const char*)> download;
  } forms[] = {
      {"DownloadScript", [](Communicator* c, const char* p) { return DownloadScript(c, p, 1); }},
      {"DownLoadScriptV2", [](Communicator* c, const char* p) { return DownLoadScriptV2(c, p, 1); }},
  };
  for (const auto& form : forms) {
    const std::size_t before = rig.Requests().size();
    // The erase is what lets the second form download at all: scriptPath still holds this path
    // from the first form, and without the erase the call would be skipped and the three requests
    // would not be seen.
    EXPECT_EQ(0, ClearMem(comm(), 1)) << form.name;
    EXPECT_EQ(0, form.download(comm(), path.c_str())) << form.name;
    EXPECT_STREQ(path.c_str(), rig.comm().scriptPath.c_str()) << form.name;
    const std::size_t once = rig.Requests().size();
    EXPECT_EQ(before + 3, once) << form.name;  // erase, body, head
    EXPECT_EQ(0, form.download(comm(), path.c_str())) << form.name;
    EXPECT_EQ(once, rig.Requests().size()) << form.name;
  }
  EXPECT_EQ(2, rig.memory.Erases());
}

// An attempt is two requests, an accepted body and a refused head. With two downloads per pass
// that makes 4 requests for the settings 0 and 2, and 8 for 1, the one value here that adds an
// attempt. A failure must leave scriptPath empty, or the second function would skip the file and
// return 0.
TEST_P(DownloadsTest, LoadScriptRetryMakesOneMoreAttempt) {
  const std::string path = rig.File("good.txt", kGoodScript);
  rig.memory.Refuse(CMD_SCRIPT_HEAD, 0x01);
  for (int setting : {0, 1, 2}) {
    g_Settings.LoadScriptRetry = setting;
    const std::size_t before = rig.Requests().size();
    EXPECT_EQ(-4, DownloadScript(comm(), path.c_str(), 1));
    EXPECT_EQ(-4, DownLoadScriptV2(comm(), path.c_str(), 1));
    const std::size_t attempts = setting == 1 ? 2 : 1;
    EXPECT_EQ(before + 2 * 2 * attempts, rig.Requests().size()) << "LoadScriptRetry=" << setting;
    EXPECT_STREQ("", rig.comm().scriptPath.c_str());
  }
}

TEST_P(DownloadsTest, ContentIsStreamedInBufferLoadsWithRunningOffsets) {
  // 100 lines of 23 body bytes: the body buffer fills at line 90, the rest goes at the end.
  const std::string text = ApduLines(100);
  const Image image = CompileImage(rig.File("long.txt", text));
  ASSERT_EQ(2300u, image.body.size());
  EXPECT_EQ(0, DownloadScriptContent(comm(), text.c_str(), 0));

  const auto r = rig.Requests();
  struct Run {
    std::uint8_t command;
    std::uint32_t from, to;
  };
  std::vector<Run> runs;
  for (const auto& q : r) {
    ASSERT_EQ(255, q.address);
    // At least four offset bytes and one data byte: the indexing below stays in range, and an
    // empty chunk would fail here.
    ASSERT_GE(q.data.size(), 5u);
    const std::uint32_t offset =
        static_cast<std::uint32_t>(q.data[0] << 24 | q.data[1] << 16 | q.data[2] << 8 | q.data[3]);
    const auto size = static_cast<std::uint32_t>(q.data.size() - 4);
    // Consecutive requests with the same command are merged into one run, and inside a run each
    // offset must start where the chunk before it ended. The bounds of the four runs then show
    // that offsets continue across the two loads instead of restarting at 0.
    if (runs.empty() || runs.back().command != q.command) {
      runs.push_back({q.command, offset, offset + size});
    } else {
      EXPECT_EQ(runs.back().to, offset);
      runs.back().to = offset + size;
    }
  }
  ASSERT_EQ(4u, runs.size());
  const std::uint32_t firstBody = 89 * 23;  // what the buffer held when line 90 did not fit
  EXPECT_EQ((std::vector<std::uint32_t>{CMD_SCRIPT_BODY, 0, firstBody}),
            (std::vector<std::uint32_t>{runs[0].command, runs[0].from, runs[0].to}));
  EXPECT_EQ((std::vector<std::uint32_t>{CMD_SCRIPT_HEAD, 0, 89 * 16}),
            (std::vector<std::uint32_t>{runs[1].command, runs[1].from, runs[1].to}));
  EXPECT_EQ((std::vector<std::uint32_t>{CMD_SCRIPT_BODY, firstBody, 2300}),
            (std::vector<std::uint32_t>{runs[2].command, runs[2].from, runs[2].to}));
  EXPECT_EQ((std::vector<std::uint32_t>{CMD_SCRIPT_HEAD, 89 * 16, 1600}),
            (std::vector<std::uint32_t>{runs[3].command, runs[3].from, runs[3].to}));
  // The reader holds the same image as file mode makes, the end marker aside.
  EXPECT_EQ(image.body, rig.memory.Script().body);
  // Streaming leaves out the 8-byte end marker, so the reader holds 100 * 16 = 1600 head bytes.
  EXPECT_EQ(Slice(image.head, 0, 1600), rig.memory.Script().head);
}

TEST_P(DownloadsTest, ContentErrorsGiveTheStepCount) {
  struct Case {
    const char* name;
    std::string text;
    int length;
    int result;
    std::size_t requests;
  };
  const std::string good4 = "Reset()\n00A4040000($9000$)\nDelay(@10@)\n00B0000002($9000$)\n";
  const Case cases[] = {
      {"bad fifth line", good4 + "00B00000(\n", 0, 5, 0},
      // 89 lines fill the body buffer, line 90 would flush them (a step of its own), line 92
      // fails: the whole text is compiled before anything is sent.
      {"after a buffer load", ApduLines(91) + "XYZ()\n", 0, 93, 0},
      {"explicit length cuts the bad line off", good4 + "00B00000(\n", static_cast<int>(good4.size()), 0, 2},
      {"empty", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const std::size_t before = rig.Requests().size();
    EXPECT_EQ(c.result, DownloadScriptContentEx(comm(), c.text.c_str(), c.length, 9)) << c.name;
    EXPECT_EQ(before + c.requests, rig.Requests().size()) << c.name;
  }
}

TEST_P(DownloadsTest, TableScriptsKeepToTheTable) {
  struct Case {
    const char* name;
    int table;
    std::string text;
    int result;
    std::size_t requests;
  };
  // 7 body bytes a line; 128 head records fill the head buffer, so line 129 flushes.
  std::string lines250, lines251;
  for (int i = 0; i < 251; ++i) (i < 250 ? lines250 : lines251) += "0084000008($9000$)\n";
  lines251 = lines250 + lines251;
  const std::size_t flush = 7 + 16;  // 896 body bytes, 2048 head bytes
  const Case cases[] = {
      {"table 74", 74, "Reset()\n", -15, 0},
      {"table -1", -1, "Reset()\n", -15, 0},
      {"table 74, no line", 74, "", 0, 0},
      {"table 10 head at its limit", 10, lines250, 0, flush + 7 + 16},
      // Found when line 251 is compiled, long after the first load: nothing goes out.
      {"table 10 head over its limit", 10, lines251, -16, 0},
  };
  for (const auto& c : cases) {
    const std::size_t before = rig.Requests().size();
    EXPECT_EQ(c.result, KV_LoadTableScript(comm(), c.table, c.text.c_str(), 0, 1)) << c.name;
    const auto r = rig.Requests();
    EXPECT_EQ(before + c.requests, r.size()) << c.name;
    for (std::size_t i = before; i < r.size(); ++i) {
      EXPECT_EQ(255, r[i].address);
      EXPECT_TRUE(r[i].command == CMD_TABLE_BODY || r[i].command == CMD_TABLE_HEAD) << c.name;
      EXPECT_EQ(c.table, r[i].data[0]) << c.name;
    }
  }
  EXPECT_EQ(250u * 16, rig.memory.Table(10).head.size());
  EXPECT_EQ(250u * 7, rig.memory.Table(10).body.size());
}

TEST_P(DownloadsTest, TableScriptFromAFile) {
  const std::string path = rig.File("good.txt", kGoodScript);
  const Image image = CompileImage(path);
  EXPECT_EQ(0, KV_LoadTableScriptFile(comm(), 3, path.c_str(), 1));
  EXPECT_EQ(image.body, rig.memory.Table(3).body);
  // A table head is stored without the end marker, also when the script comes from a file.
  EXPECT_EQ(Slice(image.head, 0, 64), rig.memory.Table(3).head);
  EXPECT_EQ(2, KV_LoadTableScriptFile(comm(), 3, rig.File("bad.txt", "Reset()\n00A4(\n").c_str(), 1));
}

}  // namespace

namespace {

// Both functions return -8 for a missing and for an empty file, but just the missing one is
// logged, with the same text from either function. After the empty files the log therefore still
// has two lines.
TEST_P(DownloadsTest, ScriptFileErrors) {
  const std::string missing = rig.rig.folder() + "/missing.txt";
  EXPECT_EQ(-8, DownLoadScriptV2(comm(), missing.c_str(), 1));
  EXPECT_EQ(-8, KV_LoadTableScriptFile(comm(), 1, missing.c_str(), 1));
  const std::string line = "DownlodScriptV2:open file error,ret=2,file=" + missing;
  EXPECT_EQ((std::vector<std::string>{line, line}), log.Lines());
  const std::string empty = rig.File("empty.txt", "");
  EXPECT_EQ(-8, DownLoadScriptV2(comm(), empty.c_str(), 1));
  EXPECT_EQ(-8, KV_LoadTableScriptFile(comm(), 1, empty.c_str(), 1));
  EXPECT_EQ(2u, log.Lines().size());
  EXPECT_EQ(0u, rig.Requests().size());
}

TEST_P(DownloadsTest, TransScriptLeavesTheFilesToTheCaller) {
  Krelvo::string head, body;
  EXPECT_EQ(0, KV_TransScript(nullptr, rig.File("good.txt", kGoodScript).c_str(), head, body, CARD_A, 0));
  const std::string tid = std::to_string(platform::CurrentThreadId());
  EXPECT_EQ("temp_head.bin" + tid, std::string(head.c_str()));
  EXPECT_EQ("temp_body.bin" + tid, std::string(body.c_str()));
  EXPECT_EQ(72u, ReadBytes(head.c_str()).size());
  EXPECT_TRUE(std::filesystem::exists(body.c_str()));
  EXPECT_EQ(2, KV_TransScript(comm(), rig.File("bad.txt", "Reset()\nnonsense\n").c_str(), head, body, CARD_B, 1));
  EXPECT_EQ(-5, KV_TransScript(comm(), (rig.rig.folder() + "/missing.txt").c_str(), head, body, CARD_A, 1));
  EXPECT_EQ(0u, rig.Requests().size());
}

TEST_P(DownloadsTest, TransScriptRemovesWhatABadScriptLeftHalfWritten) {
  Krelvo::string head, body;
  const std::string tid = std::to_string(platform::CurrentThreadId());
  EXPECT_EQ(2, KV_TransScript(comm(), rig.File("bad.txt", "00A4040000($9000$)\nnonsense\n").c_str(), head, body,
                              CARD_A, 1));
  EXPECT_FALSE(std::filesystem::exists("temp_head.bin" + tid));
  EXPECT_FALSE(std::filesystem::exists("temp_body.bin" + tid));
}

// Unlike the table load, the erase goes to the machine number it is given, here 4. The table
// number is sent as one byte, so 7 + 256 = 263 erases table 7 a second time. The refusal code 3
// comes back as -4.
TEST_P(DownloadsTest, EraseTable) {
  ASSERT_EQ(0, KV_LoadTableScript(comm(), 7, kGoodScript, 0, 1));
  const std::size_t before = rig.Requests().size();
  EXPECT_EQ(0, KV_EraseTable(comm(), 7, 4));
  EXPECT_EQ(0, KV_EraseTable(comm(), 7 + 256, 4));  // the low byte, unchecked
  const auto r = rig.Requests();
  ASSERT_EQ(before + 2, r.size());
  EXPECT_EQ(sim::RequestFrame(4, CMD_TABLE_ERASE, {7}), r[before].raw);
  EXPECT_EQ(r[before].raw, r[before + 1].raw);
  EXPECT_TRUE(rig.memory.Table(7).body.empty());
  EXPECT_EQ(2, rig.memory.TableErases(7));
  rig.memory.Refuse(CMD_TABLE_ERASE, 0x03);
  EXPECT_EQ(-4, KV_EraseTable(comm(), 7, 4));
}

// Two busy answers make three requests but a single erase. scriptPath is preset so that the test
// can see the erase empty it.
TEST_P(DownloadsTest, ClearMemRepeatsWhileTheReaderIsBusy) {
  rig.comm().scriptPath = "/some/script.txt";
  rig.memory.SetEraseBusyAnswers(2);
  EXPECT_EQ(0, ClearMem(comm(), 6));
  const auto r = rig.Requests();
  ASSERT_EQ(3u, r.size());
  for (const auto& q : r) EXPECT_EQ(sim::RequestFrame(6, CMD_SCRIPT_CLEAR, {}), q.raw);
  EXPECT_EQ(1, rig.memory.Erases());
  EXPECT_STREQ("", rig.comm().scriptPath.c_str());

  // A refusal after the busy answers is -4.
  rig.before = [n = 0](const sim::Request& q) mutable -> std::optional<sim::Reaction> {
    if (q.command != CMD_SCRIPT_CLEAR) return std::nullopt;
    return ++n == 1 ? sim::AckThenAnswer(0, {0x01}) : sim::AckThenAnswer(0x05, {});
  };
  EXPECT_EQ(-4, ClearMem(comm(), 6));
  EXPECT_EQ(5u, rig.Requests().size());
}

TEST_P(DownloadsTest, ReadBack) {
  const Bytes head = Pattern(0x70);
  ASSERT_EQ(0, DownloadBin(rig.comm(), FILE_HEAD, reinterpret_cast<const char*>(head.data()), 0x70, 1));
  const Bytes body = Pattern(40);
  ASSERT_EQ(0, DownloadBin(rig.comm(), FILE_BODY, reinterpret_cast<const char*>(body.data()), 40, 1));
  const std::size_t before = rig.Requests().size();

  char buffer[70] = {};
  // Reads go in pieces of up to 32 bytes, so 70 bytes are 32, 32 and 6 at 0x10, 0x30 and 0x50.
  // Requests use one address range for both images, with the head at 0x0E0000 and the body at 0,
  // and end with the length of the piece.
  EXPECT_EQ(70, GetScriptBinData(comm(), 0x10, buffer, 70, FILE_HEAD, 2));
  EXPECT_EQ(Slice(head, 0x10, 70), Bytes(buffer, buffer + 70));
  auto r = rig.Requests();
  ASSERT_EQ(before + 3, r.size());
  EXPECT_EQ(sim::RequestFrame(2, CMD_SCRIPT_READ, {0x00, 0x0E, 0x00, 0x10, 32}), r[before].raw);
  EXPECT_EQ(sim::RequestFrame(2, CMD_SCRIPT_READ, {0x00, 0x0E, 0x00, 0x30, 32}), r[before + 1].raw);
  EXPECT_EQ(sim::RequestFrame(2, CMD_SCRIPT_READ, {0x00, 0x0E, 0x00, 0x50, 6}), r[before + 2].raw);

  EXPECT_EQ(5, GetScriptBinData(comm(), 3, buffer, 5, FILE_BODY, 2));
  EXPECT_EQ(Slice(body, 3, 5), Bytes(buffer, buffer + 5));
  EXPECT_EQ(sim::RequestFrame(2, CMD_SCRIPT_READ, {0, 0, 0, 3, 5}), rig.Requests().back().raw);
  EXPECT_EQ(0, GetScriptBinData(comm(), 0, buffer, 0, FILE_BODY, 2));
  EXPECT_EQ(before + 4, rig.Requests().size());

  Krelvo::string text = "old";
  // The pointer form replaces the string with hex text. The reference form below writes raw bytes
  // and returns 0, not a count; it needs one byte more than the data, so 15 bytes fit in 16 while
  // 16 give -12.
  EXPECT_EQ(0, GetScriptData(comm(), 0, 4, text, 2));
  EXPECT_EQ(ToHex(Slice(body, 0, 4)), std::string(text.c_str()));
  char small[16] = {};
  EXPECT_EQ(0, GetScriptData(rig.comm(), 0, 15, small, 16, 2));
  EXPECT_EQ(Slice(body, 0, 15), Bytes(small, small + 15));
  // Removes the result of the read before, so that the zeros checked below show that the refused
  // call wrote nothing.
  std::memset(small, 0, sizeof small);
  EXPECT_EQ(-12, GetScriptData(rig.comm(), 0, 16, small, 16, 2));  // 16 bytes leave no room
  EXPECT_EQ(Bytes(16, 0), Bytes(small, small + 16));

  // A refusal still hands over what came; a short answer is no full read.
  rig.before = [](const sim::Request& q) -> std::optional<sim::Reaction> {
    if (q.command != CMD_SCRIPT_READ) return std::nullopt;
    return sim::AckThenAnswer(0x09, {0xAB, 0xCD});
  };
  EXPECT_EQ(-4, GetScriptData(comm(), 0, 2, text, 2));
  EXPECT_STREQ("ABCD", text.c_str());
  EXPECT_EQ(-4, GetScriptData(rig.comm(), 0, 2, small, 16, 2));
  EXPECT_EQ(0xAB, static_cast<std::uint8_t>(small[0]));
  rig.before = nullptr;
}

// A read-back answer shorter than asked for would leave a hole in the caller's buffer.
TEST_P(DownloadsTest, ShortReadBackIsRefused) {
  // Each answer is one byte short, so the first piece of 32 brings 31 and the read stops there
  // with -4; the piece for the remaining 8 bytes is not requested.
  rig.memory.SetReadShortBy(1);
  char buffer[40] = {};
  EXPECT_EQ(-4, GetScriptBinData(comm(), 0, buffer, 40, FILE_BODY, 1));
  EXPECT_EQ(1u, rig.Requests().size());
}

TEST(DownloadsChecks, NothingIsSentWithoutALinkOrWithABadMachineNumber) {
  ScriptRig rig(Link::Udp);
  ASSERT_TRUE(rig.ok());
  const std::string file = rig.File("good.txt", kGoodScript);
  const char data[4] = {1, 2, 3, 4};
  Krelvo::string text;
  char buffer[64];
  const struct {
    const char* name;
    std::function<int(Communicator&, int)> call;
  } ops[] = {
      {"DownloadFile", [&](Communicator& c, int m) { return DownloadFile(c, FILE_BODY, file.c_str(), m); }},
      {"DownloadBin", [&](Communicator& c, int m) { return DownloadBin(c, FILE_BODY, data, 4, m); }},
      {"DownloadBinEx", [&](Communicator& c, int m) { return DownloadBinEx(c, FILE_HEAD, data, 0, 5, m); }},
      {"KV_EraseTable", [&](Communicator& c, int m) { return KV_EraseTable(&c, 1, m); }},
      {"ClearMem", [&](Communicator& c, int m) { return ClearMem(&c, m); }},
      {"GetScriptData", [&](Communicator& c, int m) { return GetScriptData(c, 0, 4, buffer, 64, m); }},
      {"GetScriptData text", [&](Communicator& c, int m) { return GetScriptData(&c, 0, 4, text, m); }},
      {"GetScriptBinData", [&](Communicator& c, int m) { return GetScriptBinData(&c, 0, buffer, 4, FILE_HEAD, m); }},
  };
  // A machine number outside 1 to 255 gives -3 and a handle without a link -2. Both checks come
  // before the work itself: DownloadBinEx fails here even with length 0, which would otherwise
  // return 0.
  for (const auto& op : ops) {
    for (int macNo : {0, 256, -1}) EXPECT_EQ(-3, op.call(rig.comm(), macNo)) << op.name << " " << macNo;
    Communicator none;
    EXPECT_EQ(-2, op.call(none, 1)) << op.name;
  }
  EXPECT_EQ(0u, rig.Requests().size());
  // The compile-and-send operations go to 255 whatever the caller gives.
  Communicator none;
  EXPECT_EQ(-2, DownloadScriptContent(&none, kGoodScript, 1));
  EXPECT_EQ(-2, DownloadScript(none, file.c_str(), 1));
  // Machine number 0 passes here although the operations above refuse it. The two requests are
  // body and head.
  EXPECT_EQ(0, DownloadScriptContent(&rig.comm(), kGoodScript, 0));
  EXPECT_EQ(2u, rig.Requests().size());
  // A null handle is one that is not connected.
  EXPECT_EQ(-2, DownloadFile(nullptr, FILE_BODY, file.c_str(), 1));
  EXPECT_EQ(-2, DownloadScript(static_cast<Communicator*>(nullptr), file.c_str(), 1));
  EXPECT_EQ(-2, DownLoadScriptV2(nullptr, file.c_str(), 1));
  EXPECT_EQ(-2, KV_LoadTableScript(nullptr, 1, kGoodScript, 0, 1));
  EXPECT_EQ(-2, ClearMem(static_cast<Communicator*>(nullptr), 1));
  EXPECT_EQ(-2, GetScriptBinData(nullptr, 0, buffer, 4, FILE_HEAD, 1));
}

// An erase that never ends is given up after 4097 busy answers.
TEST(DownloadsErase, ReaderThatStaysBusyIsGivenUp) {
  ScriptRig rig(Link::Tcp);
  ASSERT_TRUE(rig.ok());
  rig.memory.SetEraseBusyAnswers(sim::ScriptMemoryModel::kForever);
  // The count is the first request plus 4097 repeats. The second rig marks the boundary: after
  // 4097 busy answers, request 4098 finds the erase done and the call returns 0, while here that
  // same request is still answered busy and the result is -4.
  EXPECT_EQ(-4, ClearMem(&rig.comm(), 1));
  EXPECT_EQ(4098u, rig.Requests().size());
  ScriptRig done(Link::Tcp);
  ASSERT_TRUE(done.ok());
  done.memory.SetEraseBusyAnswers(4097);
  EXPECT_EQ(0, ClearMem(&done.comm(), 1));
  EXPECT_EQ(4098u, done.Requests().size());
}

}  // namespace
