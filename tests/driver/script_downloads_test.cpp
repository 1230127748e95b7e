// Script and table downloads against a simulated script memory: the chunk frames on the
// wire, the order of erase, head and body, the copy files, and where each download stops.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "bytes.h"
#include "files.h"
#include "reader_link.h"
#include "script_checker_internal.h"
#include "script_converter_internal.h"
#include "script_downloads_internal.h"
#include "script_memory_sim.h"

namespace {

namespace fs = std::filesystem;
using testlib::BigEndian;
using testlib::Commands;
using testlib::ReadBytes;
using vtest::Kind;
using vtest::ReaderLink;
using vtest::ScriptMemory;

// Runs the download functions against a ScriptMemory attached to a simulated reader, then judges
// them by the requests the reader logged and by the bytes that ended up in the memory. Chunks
// decodes the logged chunk requests into comparable values, and Commands keeps just the command
// bytes, erases included. The log grows through a whole test, so later checks allow for what
// earlier calls sent. DownloadFixture ties link, memory and a private working folder together;
// DownloadOnEachLink repeats a test over the three links, while DownloadTest uses TCP alone.
struct Chunk {
  std::uint8_t command = 0;
  int table = -1;  // -1: script area
  std::uint32_t offset = 0;
  std::size_t size = 0;
  bool operator==(const Chunk&) const = default;
};

// Lets a failed comparison print readable chunks. The command is cast to int because a uint8_t
// would be streamed as a character.
std::ostream& operator<<(std::ostream& os, const Chunk& c) {
  return os << "{cmd " << int(c.command) << " table " << c.table << " at " << c.offset << " n " << c.size << "}";
}

bool IsTableChunk(std::uint8_t c) { return c == ScriptMemory::kTableBody || c == ScriptMemory::kTableHead; }

// Skips requests that are not chunks, such as erases. A chunk's data is a four-byte offset, high
// byte first, then the payload; table chunks carry the table number in front, which moves both
// along by one.
std::vector<Chunk> Chunks(const std::vector<sim::Request>& requests) {
  std::vector<Chunk> out;
  for (const auto& r : requests) {
    if (r.command != ScriptMemory::kBody && r.command != ScriptMemory::kHead && !IsTableChunk(r.command)) continue;
    const std::size_t at = IsTableChunk(r.command) ? 1 : 0;
    // Too short to hold an offset. Table -2 matches neither the script area's -1 nor a real table
    // byte, so the malformed chunk makes a comparison fail instead of vanishing.
    if (r.data.size() < at + 4) {
      out.push_back({r.command, -2, 0, 0});
      continue;
    }
    // Offset bytes 00 00 01 80 give 0x180. The size counts the payload only: 132 data bytes
    // without a table number are a chunk of 128.
    Chunk c{r.command, at ? r.data[0] : -1,
            (std::uint32_t{r.data[at]} << 24) | (std::uint32_t{r.data[at + 1]} << 16) |
                (std::uint32_t{r.data[at + 2]} << 8) | r.data[at + 3],
            r.data.size() - at - 4};
    out.push_back(c);
  }
  return out;
}

sim::Bytes Pattern(std::size_t size) { return testlib::Pattern(size, 0xA7, 53); }

// A line that compiles to seven body bytes, 00 A4 04 00 00 90 00, and one head record.
const std::string kLine = "00A4040000($9000$)\n";
const sim::Bytes kLineBody{0x00, 0xA4, 0x04, 0x00, 0x00, 0x90, 0x00};

// n lines compile to 7n body bytes and 16n head bytes; 300 lines give 2100 and 4800.
std::string Lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kLine;
  return s;
}

// Each test runs in its own folder, where the copy files land.
class DownloadFixture {
 public:
  // The current folder belongs to the whole process, so these tests cannot share a process with
  // others running at the same time. The reader pointer is set for each Kind, even when the
  // connection failed, so it can be dereferenced before SetUp checks ok().
  explicit DownloadFixture(Kind kind) : link(kind), memory(*link.reader) {
    old_ = fs::current_path();
    fs::current_path(work.path());
  }
  // Runs before the members are destroyed, so the process has left the work folder by the time
  // that folder object goes.
  ~DownloadFixture() { fs::current_path(old_); }

  std::string WriteScript(const std::string& text, const std::string& name = "script.txt") {
    const std::string path = work.File(name);
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // path is returned. Binary mode keeps the line ends as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::vector<sim::Request> Requests() const { return link.reader->Requests(); }

  sim::TempFolder work{"vlmdl"};
  // Must stay ahead of memory and ctx, which refer into it: members are built in this order and
  // destroyed in reverse.
  ReaderLink link;
  ScriptMemory memory;
  ReaderContext& ctx = link.ctx;

 private:
  fs::path old_;
};

class DownloadOnEachLink : public ::testing::TestWithParam<Kind>, public DownloadFixture {
 protected:
  DownloadOnEachLink() : DownloadFixture(GetParam()) {}
  // The link is checked here and not in the constructor, where ASSERT macros cannot be used; a
  // failure here also keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(link.ok()); }
};

INSTANTIATE_TEST_SUITE_P(Links, DownloadOnEachLink, ::testing::Values(Kind::Serial, Kind::Udp, Kind::Tcp),
                         vtest::KindName);

class DownloadTest : public ::testing::Test, public DownloadFixture {
 protected:
  DownloadTest() : DownloadFixture(Kind::Tcp) {}
  void SetUp() override { ASSERT_TRUE(link.ok()); }
};

// ---- images the host holds ---------------------------------------------------------------

TEST_P(DownloadOnEachLink, LoadScriptBodyExactFramesAndTimeLimits) {
  const sim::Bytes image = Pattern(300);
  ASSERT_EQ(0, VLM_LoadScriptBody(&ctx, image.data(), 300));

  const auto requests = Requests();
  ASSERT_EQ(3u, requests.size());
  const std::uint32_t offsets[] = {0, 128, 256};
  const std::size_t sizes[] = {128, 128, 44};
  for (int i = 0; i < 3; ++i) {
    const sim::Bytes chunk(image.begin() + offsets[i], image.begin() + offsets[i] + sizes[i]);
    EXPECT_EQ(sim::RequestFrame(0xFF, 0x0E, vtest::Concat(BigEndian(offsets[i]), chunk)), requests[i].raw) << i;
  }
  EXPECT_EQ(2000, ctx.t1);
  EXPECT_EQ(2000, ctx.t2);
  EXPECT_EQ(image, memory.Area().body);
}

TEST_F(DownloadTest, LoadScriptChunking) {
  struct Case {
    int length;
    std::vector<std::pair<std::uint32_t, std::size_t>> chunks;
  };
  const Case cases[] = {
      {300, {{0, 128}, {128, 128}, {256, 44}}},
      {256, {{0, 128}, {128, 128}}},
      {129, {{0, 128}, {128, 1}}},
      {1, {{0, 1}}},
      {0, {}},
      {-5, {}},
  };
  const sim::Bytes image = Pattern(300);
  // Number of chunks already logged by earlier rounds; only those after it belong to the current
  // call.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    for (const bool head : {true, false}) {
      // Put back before each call, so that the 2000 below is proof of this call's work, even for
      // lengths 0 and -5, which send nothing.
      ctx.t1 = ctx.t2 = 300;
      const int r = head ? VLM_LoadScriptHead(&ctx, image.data(), c.length)
                         : VLM_LoadScriptBody(&ctx, image.data(), c.length);
      EXPECT_EQ(0, r) << c.length;
      EXPECT_EQ(2000, ctx.t1);
      const auto all = Chunks(Requests());
      std::vector<Chunk> got(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
      seen = all.size();
      std::vector<Chunk> want;
      for (const auto& [o, n] : c.chunks) want.push_back({std::uint8_t(head ? 0x0F : 0x0E), -1, o, n});
      EXPECT_EQ(want, got) << c.length << (head ? " head" : " body");
    }
  }
}

TEST_F(DownloadTest, LoadScriptHeadStopsAtTheFailingChunk) {
  // One head chunk succeeds and the following ones fail, so the failure falls on offset 128.
  memory.FailFrom(0x0F, 1);
  const sim::Bytes image = Pattern(300);
  EXPECT_EQ(-47, VLM_LoadScriptHead(&ctx, image.data(), 300));
  const auto chunks = Chunks(Requests());
  // The first chunk, then the second with the executor's three resends; never the third.
  ASSERT_EQ(5u, chunks.size());
  EXPECT_EQ(0u, chunks[0].offset);
  for (std::size_t i = 1; i < chunks.size(); ++i) EXPECT_EQ(128u, chunks[i].offset);
}

// ---- chunk senders -----------------------------------------------------------------------

TEST_F(DownloadTest, ChunkSendersCommandsOffsetsAndTablePrefix) {
  const sim::Bytes image = Pattern(300);
  // The last argument is a base added to each chunk's offset: 300 bytes from 0x100 go to 0x100,
  // 0x180 and 0x200.
  ASSERT_EQ(0, velmara::DownloadBinEx(&ctx, 1, image.data(), 300, 0x100));
  ASSERT_EQ(0, velmara::DownloadBinEx(&ctx, 2, image.data(), 129, 0));
  // Selector 7 is sent with the body command 0x0E, just like 1; of the values tried here, only 2
  // selects the head.
  ASSERT_EQ(0, velmara::DownloadBinEx(&ctx, 7, image.data(), 5, 0x10));
  ASSERT_EQ(0, velmara::DownloadBinEx(&ctx, 2, image.data(), 0, 0));
  // For tables, selector 2 gives 0x27 and 1 gives 0x26; the last argument is the table number put
  // before the offset.
  ASSERT_EQ(0, velmara::DownloadTableBin(&ctx, 2, image.data(), 130, 0, 5));
  ASSERT_EQ(0, velmara::DownloadTableBin(&ctx, 1, image.data(), 3, 0x20, 5));
  const std::vector<Chunk> want{
      {0x0E, -1, 0x100, 128}, {0x0E, -1, 0x180, 128}, {0x0E, -1, 0x200, 44},
      {0x0F, -1, 0, 128},     {0x0F, -1, 128, 1},     {0x0E, -1, 0x10, 5},
      {0x27, 5, 0, 128},      {0x27, 5, 128, 2},      {0x26, 5, 0x20, 3},
  };
  const auto requests = Requests();
  EXPECT_EQ(want, Chunks(requests));
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x26, {0x05, 0x00, 0x00, 0x00, 0x20, image[0], image[1], image[2]}),
            requests.back().raw);
  // The context's own time limits are used.
  EXPECT_EQ(300, ctx.t1);
  EXPECT_EQ(300, ctx.t2);
}

TEST_F(DownloadTest, ChunkSendersRefuseUnknownTransportAndStopOnFailure) {
  const sim::Bytes image = Pattern(200);
  ctx.transport = 4;
  EXPECT_EQ(-2, velmara::DownloadBinEx(&ctx, 1, image.data(), 200, 0));
  EXPECT_EQ(-2, velmara::DownloadTableBin(&ctx, 1, image.data(), 200, 0, 1));
  EXPECT_EQ(0u, link.reader->RequestCount());

  ctx.transport = VLM_TRANSPORT_TCP;
  ctx.resultLength = 0;
  memory.FailFrom(0x0E, 0);
  EXPECT_EQ(-2, velmara::DownloadBinEx(&ctx, 1, image.data(), 200, 0));
  // 200 bytes would need a second chunk at 128. Resends of the first are allowed, but the sender
  // must not move on after a failure.
  for (const auto& c : Chunks(Requests())) EXPECT_EQ(0u, c.offset);
}

TEST_F(DownloadTest, EraseTable) {
  ASSERT_EQ(0, velmara::EraseTable(&ctx, 200));
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x25, {0xC8}), Requests().at(0).raw);

  ctx.transport = 9;
  // Unlike the chunk senders, which give -2 in both cases, the erase tells an unknown transport
  // (-40) from a failed exchange (-46). The request count stays at 1 because nothing was sent.
  EXPECT_EQ(-40, velmara::EraseTable(&ctx, 1));
  EXPECT_EQ(1u, link.reader->RequestCount());

  ctx.transport = VLM_TRANSPORT_TCP;
  memory.FailFrom(0x25, 0);
  EXPECT_EQ(-46, velmara::EraseTable(&ctx, 1));
}

// ---- streamed download -------------------------------------------------------------------

TEST_P(DownloadOnEachLink, DownloadScriptSmallScriptOneFlush) {
  const std::string path = WriteScript("Reset(@9600@!11!)\n" + kLine + "Delay(@500@)\n");
  ASSERT_EQ(0, DownloadScript(&ctx, path.c_str()));

  const auto requests = Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x11, {}), requests[0].raw);
  const std::vector<Chunk> want{{0x0E, -1, 0, 7}, {0x0F, -1, 0, 48}};
  EXPECT_EQ(want, Chunks(requests));
  EXPECT_EQ(3u, requests.size());

  const auto area = memory.Area();
  EXPECT_EQ(kLineBody, area.body);
  // Velmara's records: a reset's PPS in byte 9, the baud code in byte 15.
  const sim::Bytes head{
      0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0C,
      0, 0, 0, 0, 0x00, 0x05, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0, 0, 0, 7, 0x80, 0x01, 0x01, 0xF4, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
  };
  EXPECT_EQ(head, area.head);
  EXPECT_EQ(area.head, ReadBytes(work.File("head12343.bin")));
  EXPECT_EQ(area.body, ReadBytes(work.File("body12343.bin")));
  EXPECT_EQ(300, ctx.t1);
}

TEST_F(DownloadTest, DownloadScriptLargeScriptFlushesWithRunningOffsets) {
  // 300 records overflow the 2048-byte head portion (128 records) twice.
  const std::string path = WriteScript(Lines(300));
  ASSERT_EQ(0, DownloadScript(&ctx, path.c_str()));

  // Each flush: the body portion, then the head portion, from where the last one ended.
  std::vector<std::uint8_t> order;
  std::uint32_t expectBody = 0;
  std::uint32_t expectHead = 0;
  for (const auto& c : Chunks(Requests())) {
    if (order.empty() || order.back() != c.command) order.push_back(c.command);
    std::uint32_t& next = c.command == 0x0E ? expectBody : expectHead;
    EXPECT_EQ(next, c.offset);
    next += static_cast<std::uint32_t>(c.size);
  }
  EXPECT_EQ((std::vector<std::uint8_t>{0x0E, 0x0F, 0x0E, 0x0F, 0x0E, 0x0F}), order);

  const auto area = memory.Area();
  ASSERT_EQ(300u * 16, area.head.size());
  ASSERT_EQ(300u * 7, area.body.size());
  for (std::size_t i = 0; i < 300; ++i) {
    const std::uint32_t at = (std::uint32_t{area.head[i * 16 + 2]} << 8) | area.head[i * 16 + 3];
    ASSERT_EQ(i * 7, at) << "record " << i;
    ASSERT_EQ(kLineBody, sim::Bytes(area.body.begin() + i * 7, area.body.begin() + i * 7 + 7)) << i;
  }
  EXPECT_EQ(area.head, ReadBytes("head12343.bin"));
  EXPECT_EQ(area.body, ReadBytes("body12343.bin"));
}

// The whole image is compiled before the erase: a script that cannot be used leaves the
// reader and the copy files of the last download as they were.
TEST_F(DownloadTest, DownloadScriptOfAnUnusableFileSendsNothing) {
  const std::string good = WriteScript(kLine, "good.txt");
  ASSERT_EQ(0, DownloadScript(&ctx, good.c_str()));
  const std::size_t before = link.reader->RequestCount();
  const auto area = memory.Area();

  const std::string badAfterAFlush = WriteScript(Lines(200) + "00A4040(9000)\n" + kLine, "bad.txt");
  const std::string empty = WriteScript("", "empty.txt");
  const std::string missing = work.File("missing.txt");
  const struct {
    const char* name;
    const char* path;
    int result;
  } cases[] = {
      {"Missing", missing.c_str(), -38},
      {"Empty", empty.c_str(), -38},
      {"Folder", work.path().c_str(), -38},
      {"NullPath", nullptr, -38},
      {"BadLineAfterAFlush", badAfterAFlush.c_str(), -46},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, DownloadScript(&ctx, c.path));
    EXPECT_EQ(before, link.reader->RequestCount());
  }
  EXPECT_EQ(area.head, memory.Area().head);
  EXPECT_EQ(area.body, memory.Area().body);
  EXPECT_EQ(area.head, ReadBytes("head12343.bin"));
  EXPECT_EQ(kLineBody, ReadBytes("body12343.bin"));
}

TEST_F(DownloadTest, DownloadScriptFailures) {
  // A busy reader is not asked again.
  const std::string path = WriteScript(kLine);
  memory.SetClearBusy(1);
  EXPECT_EQ(-46, DownloadScript(&ctx, path.c_str()));
  EXPECT_EQ((std::vector<std::uint8_t>{0x11}), Commands(Requests()));

  // A chunk that fails ends the download.
  memory.FailFrom(0x0E, 0);
  EXPECT_EQ(-46, DownloadScript(&ctx, path.c_str()));
  for (const auto& r : Requests()) EXPECT_NE(0x0F, r.command);
}

TEST_F(DownloadTest, CopyFilesAreFreshAndOwnerOnly) {
  std::ofstream("head12343.bin") << "old head bytes, longer than what comes now";
  std::ofstream("body12343.bin") << "old body bytes, longer than what comes now";
#if !defined(_WIN32)
  // A stale link under a copy file's name is replaced, never written through.
  const std::string victim = work.File("victim");
  std::ofstream(victim) << "keep";
  fs::remove("head12343.bin");
  fs::create_symlink(victim, "head12343.bin");
#endif

  ASSERT_EQ(0, DownloadScript(&ctx, WriteScript(kLine).c_str()));
  EXPECT_EQ(kLineBody, ReadBytes("body12343.bin"));
  EXPECT_EQ(memory.Area().head, ReadBytes("head12343.bin"));
#if !defined(_WIN32)
  EXPECT_EQ(4u, fs::file_size(victim));
  for (const char* name : {"head12343.bin", "body12343.bin"}) {
    EXPECT_FALSE(fs::is_symlink(name)) << name;
    struct stat st {};
    ASSERT_EQ(0, ::stat(name, &st)) << name;
    EXPECT_EQ(0600u, st.st_mode & 0777) << name;
  }
#endif
}

// ---- converted download ------------------------------------------------------------------

struct Converted {
  sim::Bytes head;
  sim::Bytes body;
};

// Produces the expected images with the host's converter, in its required order: ask for the
// sizes, allocate, convert. The buffers are then cut to the reported lengths, so spare bytes do
// not enter a comparison.
Converted ConvertForTest(const std::string& path) {
  int headSize = 0;
  int bodySize = 0;
  EXPECT_EQ(0, VLM_CheckSrpHBSize(path.c_str(), &headSize, &bodySize));
  Converted c{sim::Bytes(static_cast<std::size_t>(headSize)), sim::Bytes(static_cast<std::size_t>(bodySize) + 1024)};
  int headLength = 0;
  int bodyLength = 0;
  EXPECT_EQ(0, VLM_ConverScript(path.c_str(), c.head.data(), &headLength, c.body.data(), &bodyLength));
  c.head.resize(static_cast<std::size_t>(headLength));
  c.body.resize(static_cast<std::size_t>(bodyLength));
  return c;
}

// Has to pass VLM_CheckScript, or the converted downloads would refuse it before sending anything.
// Its four lines give 4 * 16 + 8 = 72 head bytes, end marker included.
const std::string kCheckedScript =
    "Reset()\n00A4040007A0000000031010($9000$)\n00B0000010($9000$)\n0084000008=9000\n";

TEST_P(DownloadOnEachLink, DownloadScriptExEraseHeadThenBody) {
  const std::string path = WriteScript(kCheckedScript);
  const Converted image = ConvertForTest(path);
  ASSERT_FALSE(image.head.empty());
  ASSERT_FALSE(image.body.empty());
  // Two busy answers and then a success make the three erase requests checked below.
  memory.SetClearBusy(2);

  ASSERT_EQ(0, VLM_DownloadScriptEx(&ctx, path.c_str()));
  const auto requests = Requests();
  ASSERT_GE(requests.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sim::RequestFrame(0xFF, 0x11, {}), requests[i].raw);
  // The whole head, then the whole body.
  std::vector<std::uint8_t> order;
  for (const auto& c : Chunks(requests)) {
    if (order.empty() || order.back() != c.command) order.push_back(c.command);
  }
  // The reverse of the streamed download, where each flush sends body before head.
  EXPECT_EQ((std::vector<std::uint8_t>{0x0F, 0x0E}), order);
  EXPECT_EQ(image.head, memory.Area().head);
  EXPECT_EQ(image.body, memory.Area().body);
  EXPECT_EQ(2000, ctx.t1);
  EXPECT_EQ(2000, ctx.t2);
}

TEST_F(DownloadTest, DownloadScriptExEraseTakesAtMost4097BusyAnswers) {
  const std::string path = WriteScript(kCheckedScript);
  memory.SetClearBusy(4097);
  ASSERT_EQ(0, VLM_DownloadScriptEx(&ctx, path.c_str()));
  auto commands = Commands(Requests());
  // 4097 busy answers plus the one that succeeds.
  EXPECT_EQ(4098, std::count(commands.begin(), commands.end(), 0x11));
  EXPECT_FALSE(Chunks(Requests()).empty());

  const std::size_t before = commands.size();
  memory.SetClearBusy(4098);
  EXPECT_EQ(-46, VLM_DownloadScriptEx(&ctx, path.c_str()));
  commands = Commands(Requests());
  // With one more busy answer the last permitted request is refused as well. The log grows by
  // exactly 4098 erases, so no chunk followed.
  EXPECT_EQ(before + 4098, commands.size());
  EXPECT_EQ(4098 * 2, std::count(commands.begin(), commands.end(), 0x11));
}

// The checker's own code is not passed on: it gives -43 for the unclosed bracket and -38 for a
// missing file, yet both come back as -41.
TEST_F(DownloadTest, DownloadScriptExFailures) {
  // A script the checker rejects, or no file at all: nothing is sent.
  EXPECT_EQ(-41, VLM_DownloadScriptEx(&ctx, WriteScript("00A40400(9000\n", "bad.txt").c_str()));
  EXPECT_EQ(-41, VLM_DownloadScriptEx(&ctx, work.File("missing.txt").c_str()));
  EXPECT_EQ(-41, VLM_DownloadScriptExByNum(&ctx, work.File("missing.txt").c_str(), 3));
  EXPECT_EQ(0u, link.reader->RequestCount());

  const std::string path = WriteScript(kCheckedScript);
  memory.FailFrom(0x11, 0);
  EXPECT_EQ(-46, VLM_DownloadScriptEx(&ctx, path.c_str()));
  EXPECT_TRUE(Chunks(Requests()).empty());

  // Setting a new failure replaces the previous one. The erase has to work again here, or the
  // result would be -46 and not the -47 of a failed chunk.
  memory.FailFrom(0x0E, 0);
  EXPECT_EQ(-47, VLM_DownloadScriptEx(&ctx, path.c_str()));
  memory.FailFrom(0x0F, 0);
  EXPECT_EQ(-47, VLM_DownloadScriptEx(&ctx, path.c_str()));
  memory.FailFrom(0x27, 0);
  EXPECT_EQ(-47, VLM_DownloadScriptExByNum(&ctx, path.c_str(), 1));
  memory.FailFrom(0x25, 0);
  EXPECT_EQ(-46, VLM_DownloadScriptExByNum(&ctx, path.c_str(), 1));
}

TEST_F(DownloadTest, DownloadScriptExByNumWritesTheTable) {
  const std::string path = WriteScript(kCheckedScript);
  const Converted image = ConvertForTest(path);

  // No range check: 200 goes out as C8; 0x1C8 as its low byte too.
  ASSERT_EQ(0, VLM_DownloadScriptExByNum(&ctx, path.c_str(), 0x1C8));
  const auto requests = Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x25, {0xC8}), requests[0].raw);
  std::vector<std::uint8_t> order;
  for (const auto& c : Chunks(requests)) {
    // Table 0x1C8 is cut to one byte in the chunks too, not just in the erase.
    EXPECT_EQ(0xC8, c.table);
    if (order.empty() || order.back() != c.command) order.push_back(c.command);
  }
  EXPECT_EQ((std::vector<std::uint8_t>{0x27, 0x26}), order);
  // The head may be shorter than one chunk; at 72 bytes, the first chunk here carries the whole of
  // it.
  const std::size_t first = std::min<std::size_t>(128, image.head.size());
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x27, vtest::Concat({0xC8, 0, 0, 0, 0},
                                                        sim::Bytes(image.head.begin(), image.head.begin() + first))),
            requests.at(1).raw);
  const auto table = memory.Table(0xC8);
  EXPECT_EQ(image.head, table.head);
  EXPECT_EQ(image.body, table.body);
  // Writing a table must leave the script area untouched.
  EXPECT_TRUE(memory.Area().head.empty());
  EXPECT_EQ(2000, ctx.t1);
  EXPECT_EQ(2000, ctx.t2);
}

// A delay line whose expected part holds a '#' inside a '$' pair passes the checker and
// converts to more body bytes than half the file (40 against 35): the body's room (that
// size plus 1024 bytes) takes all 40, and the valid line after it keeps its tail.
TEST_P(DownloadOnEachLink, DownloadScriptExSendsTheWholeBodyOfSharedFieldCharacters) {
  const std::string a(20, 'A');
  const std::string b(20, 'B');
  const std::string script = "Delay($" + a + "#" + b + "$#)\n" + kLine;
  ASSERT_EQ(71u, script.size());
  const std::string path = WriteScript(script);
  ASSERT_EQ(0, VLM_DownloadScriptEx(&ctx, path.c_str()));

  const sim::Bytes head{
      0, 0, 0, 0x00, 0x00, 0x02, 0x01, 0x00, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0, 0, 0, 0x21, 0x00, 0x05, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
  };
  sim::Bytes body{0xDE, 0x5A, 0x2A};
  body.insert(body.end(), 9, 0xAA);
  body.push_back(0xA0);
  body.insert(body.end(), 20, 0xBB);
  body.insert(body.end(), kLineBody.begin(), kLineBody.end());
  ASSERT_EQ(40u, body.size());
  const auto requests = Requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x11, {}), requests[0].raw);
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x0F, vtest::Concat(BigEndian(0), head)), requests[1].raw);
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x0E, vtest::Concat(BigEndian(0), body)), requests[2].raw);
}

// An image that does not fit is not cut: nothing is sent at all. The body's room is half
// the file plus 1024 bytes, and a line's body passes through a 1024-byte work area.
TEST_F(DownloadTest, DownloadScriptExOfAnImageTooLargeSendsNothing) {
  // Four delay lines of 1003 body bytes each (the B's are in the '$' pair and in the '#'
  // field): 4019 bytes with the first line's against 2033 + 1024 of room.
  std::string beyondTheRoom = kLine;
  for (int i = 0; i < 4; ++i) beyondTheRoom += "Delay($#" + std::string(1000, 'B') + "$#)\n";
  // One line of 1453 body bytes, beyond its work area though the room would take it.
  const std::string beyondTheLine = kLine + "Delay($" + std::string(1100, 'A') + "#" + std::string(900, 'B') + "$#)\n";
  for (const std::string& script : {beyondTheRoom, beyondTheLine}) {
    SCOPED_TRACE(script.size());
    const std::string path = WriteScript(script);
    ASSERT_EQ(0, VLM_CheckScript(path.c_str()));
    EXPECT_EQ(velmara::kDownloadImageTooLarge, VLM_DownloadScriptEx(&ctx, path.c_str()));
    EXPECT_EQ(velmara::kDownloadImageTooLarge, VLM_DownloadScriptExByNum(&ctx, path.c_str(), 2));
  }
  EXPECT_EQ(0u, link.reader->RequestCount());
}

// The file reader that the converted downloads go through, replacing the file on disk right
// after it was read: whatever comes after the read must not look at the file again.
struct ReplacingReader {
  static inline std::string path;
  static inline std::string replacement;
  static inline int reads = 0;
  static int Read(const char* p, velmara::ScriptText& text) {
    ++reads;
    const int r = velmara::ReadScriptText(p, text);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << replacement;
    return r;
  }
};

class ReaderSeam {
 public:
  ReaderSeam() : saved_(velmara::scriptFileReader) { velmara::scriptFileReader = ReplacingReader::Read; }
  ~ReaderSeam() { velmara::scriptFileReader = saved_; }

 private:
  velmara::ScriptFileReader saved_;
};

TEST_F(DownloadTest, ConvertedDownloadsSizeAndConvertOneReadOfTheFile) {
  const std::string path = WriteScript(kCheckedScript);
  const Converted image = ConvertForTest(path);
  // A larger file whose body is far beyond the room the first one's size gives.
  const std::string larger = Lines(300);
  const Converted grown = ConvertForTest(WriteScript(larger, "larger.txt"));
  ASSERT_GT(grown.body.size(), kCheckedScript.size() / 2 + 1024);

  ReplacingReader::path = path;
  ReplacingReader::replacement = larger;
  ReplacingReader::reads = 0;
  {
    const ReaderSeam seam;
    ASSERT_EQ(0, VLM_DownloadScriptEx(&ctx, path.c_str()));
  }
  EXPECT_EQ(1, ReplacingReader::reads);
  EXPECT_EQ(image.head, memory.Area().head);
  EXPECT_EQ(image.body, memory.Area().body);

  // And the other way round: the larger file is read, the small one put in its place.
  ReplacingReader::replacement = kCheckedScript;
  {
    const ReaderSeam seam;
    ASSERT_EQ(0, VLM_DownloadScriptExByNum(&ctx, path.c_str(), 4));
  }
  EXPECT_EQ(2, ReplacingReader::reads);
  EXPECT_EQ(grown.head, memory.Table(4).head);
  EXPECT_EQ(grown.body, memory.Table(4).body);
}

// Two streamed downloads of one process: the second waits for the first to be done with the
// copy files before it erases anything, so the pair always holds one download's image.
TEST_F(DownloadTest, StreamedDownloadsUseTheCopyFilesOneAtATime) {
  ReaderLink first{Kind::Tcp};
  ASSERT_TRUE(first.ok());
  first.ctx.t1 = first.ctx.t2 = 10000;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  first.reader->SetResponder([released](const sim::Request& r) {
    if (r.command == ScriptMemory::kBody) released.wait_for(std::chrono::seconds(8));
    return sim::AckThenAnswer(0, {});
  });
  const std::string firstScript = WriteScript("00B0000004($9000$)\n", "first.txt");
  const std::string secondScript = WriteScript(Lines(3), "second.txt");

  std::future<int> one = std::async(std::launch::async, [&] { return DownloadScript(&first.ctx, firstScript.c_str()); });
  ASSERT_TRUE(first.reader->WaitForRequests(2, 5000));  // the erase, then the body chunk held
  std::future<int> two = std::async(std::launch::async, [&] { return DownloadScript(&ctx, secondScript.c_str()); });
  EXPECT_EQ(std::future_status::timeout, two.wait_for(std::chrono::milliseconds(300)));
  EXPECT_EQ(0u, link.reader->RequestCount());
#if !defined(_WIN32)
  // The pair still holds the first download's part-way state (Windows keeps files that are
  // open for writing from other openers).
  EXPECT_EQ((sim::Bytes{0x00, 0xB0, 0x00, 0x00, 0x04, 0x90, 0x00}), ReadBytes("body12343.bin"));
  EXPECT_TRUE(ReadBytes("head12343.bin").empty());
#endif

  release.set_value();
  EXPECT_EQ(0, one.get());
  EXPECT_EQ(0, two.get());
  first.reader->SetResponder(nullptr);
  EXPECT_EQ(memory.Area().head, ReadBytes("head12343.bin"));
  EXPECT_EQ(memory.Area().body, ReadBytes("body12343.bin"));
  EXPECT_EQ(3u * 16, memory.Area().head.size());
}

}  // namespace
