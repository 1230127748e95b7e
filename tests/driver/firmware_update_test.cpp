// Firmware update against a simulated boot loader: the frames on the wire, the block order
// and sum, the pauses, and where the update stops.
#include <ostream>
#include <string>
#include <vector>

#include "boot_loader_sim.h"
#include "bytes.h"
#include "common/boot_loader.h"
#include "files.h"
#include "platform/time.h"
#include "reader_link.h"
#include "small_stack.h"
#include "velmara/firmware_update.h"

namespace {

using testlib::Commands;
using testlib::Slice;
using testlib::Sum16;
using vtest::BootLoader;
using vtest::Kind;
using vtest::ReaderLink;

// Runs the reader's firmware update on image files written to a temporary folder, while a
// simulated boot loader answers each request and rebuilds the image from the blocks. An update
// sends the entry command 0xE7, the page count 0x01, the blocks 0x03 with the one at offset 0
// last, and the byte sum 0x04. The tests compare the recorded requests with frames worked out
// here, then vary the image size, the status of single steps and the file. The file is judged
// after the entry command, so a bad one still leaves one request on the wire.
const sim::Bytes kEntryWord(BOOT_ENTRY_WORD, BOOT_ENTRY_WORD + BOOT_ENTRY_WORD_SIZE);

// Bytes of every value, most of them above 0x7F somewhere in the image.
sim::Bytes Pattern(std::size_t size) { return testlib::Pattern(size, 0x91, 37); }

// The data of a block request: offset with its high byte first, count, then the image bytes. The
// offset is passed apart from the slice position, so a test spells out the wire bytes, such as
// 0x01 0x00 for 256. The count is a single byte, so n must stay below 256.
sim::Bytes Block(std::uint8_t hi, std::uint8_t lo, const sim::Bytes& image, std::size_t from, std::size_t n) {
  return vtest::Concat({hi, lo, static_cast<std::uint8_t>(n)}, Slice(image, from, n));
}

class FirmwareFixture {
 public:
  explicit FirmwareFixture(Kind kind) : link(kind) {}

  std::string WriteImage(const sim::Bytes& image, const std::string& name = "firmware.bin") {
    return testlib::WriteFile(folder.File(name), image);
  }
  int Update(const std::string& path) { return VLM_UpdateReaderFirmware(&link.ctx, path.c_str()); }

  sim::TempFolder folder{"vlmfw"};
  ReaderLink link;
};

// The parameter is handed to FirmwareFixture in the constructor, which means the link is already
// set up when SetUp checks it.
class FirmwareOnEachLink : public ::testing::TestWithParam<Kind>, public FirmwareFixture {
 protected:
  FirmwareOnEachLink() : FirmwareFixture(GetParam()) {}
  void SetUp() override { ASSERT_TRUE(link.ok()); }
};

INSTANTIATE_TEST_SUITE_P(Links, FirmwareOnEachLink, ::testing::Values(Kind::Serial, Kind::Udp, Kind::Tcp),
                         vtest::KindName);

TEST_P(FirmwareOnEachLink, ThreeHundredBytesExactFramesAndPauses) {
  BootLoader loader(*link.reader);
  const sim::Bytes image = Pattern(300);
  const std::string path = WriteImage(image);

  ASSERT_EQ(0, Update(path));

  const std::vector<sim::Bytes> expected = {
      sim::RequestFrame(0xFF, 0xE7, kEntryWord),
      sim::RequestFrame(0xFF, 0x01, {0x01}),
      sim::RequestFrame(0xFF, 0x03, Block(0x00, 0x80, image, 128, 128)),
      sim::RequestFrame(0xFF, 0x03, Block(0x01, 0x00, image, 256, 44)),
      sim::RequestFrame(0xFF, 0x03, Block(0x00, 0x00, image, 0, 128)),
      sim::RequestFrame(0xFF, 0x04, Sum16(image)),
  };
  const auto requests = link.reader->Requests();
  ASSERT_EQ(expected.size(), requests.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], requests[i].raw) << "request " << i;
  EXPECT_EQ(image, loader.Image());
  EXPECT_EQ(2000, link.ctx.t1);
  EXPECT_EQ(3000, link.ctx.t2);

  // 158 ms after the entry answer and after the page count; the blocks follow at once.
  const auto times = loader.Times();
  ASSERT_EQ(6u, times.size());
  EXPECT_GE(times[1] - times[0], 158u);
  EXPECT_GE(times[2] - times[1], 158u);
  EXPECT_LT(times[5] - times[2], 1500u);
}

// Block layout and page count by image size, over UDP.
struct Layout {
  std::size_t size;
  // The rows fit size / 512 + 1: 511 bytes give 1, 512 give 2 and 700 give 2. An exact multiple of
  // 512 thus counts one page more than it fills, and an empty image still counts one.
  std::uint8_t pages;
  std::vector<std::pair<int, int>> blocks;  // offset, count, in the order sent
};

// GoogleTest finds this by its argument type and prints the size in messages instead of raw bytes
// of the struct.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.size << " bytes"; }

class FirmwareLayout : public ::testing::TestWithParam<Layout>, public FirmwareFixture {
 protected:
  FirmwareLayout() : FirmwareFixture(Kind::Udp) {}
  void SetUp() override { ASSERT_TRUE(link.ok()); }
};

// The sizes sit at the edges: 128 and 129 around one block, 511 and 512 around one page. An image
// of up to 128 bytes has the block at offset 0 alone.
INSTANTIATE_TEST_SUITE_P(Sizes, FirmwareLayout,
                         ::testing::Values(Layout{0, 1, {{0, 0}}}, Layout{100, 1, {{0, 100}}},
                                           Layout{128, 1, {{0, 128}}}, Layout{129, 1, {{128, 1}, {0, 128}}},
                                           Layout{511, 1, {{128, 128}, {256, 128}, {384, 127}, {0, 128}}},
                                           Layout{512, 2, {{128, 128}, {256, 128}, {384, 128}, {0, 128}}},
                                           Layout{700, 2, {{128, 128}, {256, 128}, {384, 128}, {512, 128},
                                                           {640, 60}, {0, 128}}}),
                         [](const ::testing::TestParamInfo<Layout>& p) { return "Bytes" + std::to_string(p.param.size); });

TEST_P(FirmwareLayout, PagesBlocksAndSum) {
  BootLoader loader(*link.reader);
  const sim::Bytes image = Pattern(GetParam().size);
  ASSERT_EQ(0, Update(WriteImage(image)));

  const auto requests = link.reader->Requests();
  const auto& blocks = GetParam().blocks;
  ASSERT_EQ(blocks.size() + 3, requests.size());
  EXPECT_EQ(kEntryWord, requests[0].data);
  EXPECT_EQ(sim::Bytes{GetParam().pages}, requests[1].data);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& r = requests[2 + i];
    EXPECT_EQ(0x03, r.command);
    EXPECT_EQ(blocks[i].first, BootLoader::Offset(r)) << "block " << i;
    EXPECT_EQ(blocks[i].second, BootLoader::Count(r)) << "block " << i;
    EXPECT_EQ(static_cast<std::size_t>(blocks[i].second) + 3, r.data.size()) << "block " << i;
  }
  EXPECT_EQ(0x04, requests.back().command);
  EXPECT_EQ(Sum16(image), requests.back().data);
  EXPECT_EQ(image, loader.Image());
}

TEST(FirmwareImage, EmptyImageIsOneEmptyBlockAndZeroSum) {
  FirmwareFixture f(Kind::Udp);
  ASSERT_TRUE(f.link.ok());
  BootLoader loader(*f.link.reader);
  ASSERT_EQ(0, f.Update(f.WriteImage({})));
  const auto requests = f.link.reader->Requests();
  // Entry, page count, one block and the sum. The block at offset 0 is sent even with nothing in
  // it, with count 0.
  ASSERT_EQ(4u, requests.size());
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x01, {0x01}), requests[1].raw);
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x03, {0x00, 0x00, 0x00}), requests[2].raw);
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x04, {0x00, 0x00}), requests[3].raw);
}

TEST(FirmwareImage, SumKeepsTheLowSixteenBitsOfUnsignedBytes) {
  FirmwareFixture f(Kind::Udp);
  ASSERT_TRUE(f.link.ok());
  BootLoader loader(*f.link.reader);
  // 300 * 0xFF = 0x12AD4.
  ASSERT_EQ(0, f.Update(f.WriteImage(sim::Bytes(300, 0xFF))));
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x04, {0x2A, 0xD4}), f.link.reader->Requests().back().raw);
}

TEST(FirmwareImage, FullBufferIsSentAndOneByteMoreIsRefusedBeforeTheEntry) {
  FirmwareFixture f(Kind::Udp);
  ASSERT_TRUE(f.link.ok());
  BootLoader loader(*f.link.reader);
  const sim::Bytes image = Pattern(BOOT_IMAGE_CAPACITY);
  ASSERT_EQ(0, f.Update(f.WriteImage(image)));
  auto requests = f.link.reader->Requests();
  ASSERT_EQ(3u + 480u, requests.size());
  EXPECT_EQ(sim::Bytes{121}, requests[1].data);
  EXPECT_EQ(61312, BootLoader::Offset(requests[2 + 478]));
  EXPECT_EQ(0, BootLoader::Offset(requests[2 + 479]));
  EXPECT_EQ(Sum16(image), requests.back().data);
  EXPECT_EQ(image, loader.Image());

  const std::size_t before = requests.size();
  EXPECT_EQ(-10, f.Update(f.WriteImage(Pattern(BOOT_IMAGE_CAPACITY + 1), "big.bin")));
  platform::SleepMs(50);
  EXPECT_EQ(before, f.link.reader->RequestCount());
}

// The image is held on the heap: a host thread with a small stack can send the largest one.
TEST(FirmwareImage, LargestImageFromAThreadWithASmallStack) {
  FirmwareFixture f(Kind::Udp);
  ASSERT_TRUE(f.link.ok());
  BootLoader loader(*f.link.reader);
  const sim::Bytes image = Pattern(BOOT_IMAGE_CAPACITY);
  const std::string path = f.WriteImage(image);
  int result = 1;
  ASSERT_TRUE(testlib::RunOnSmallStack(64 * 1024, [&] { result = f.Update(path); }));
  EXPECT_EQ(0, result);
  EXPECT_EQ(image, loader.Image());
}

// Where a status byte or an exchange failure stops the update of a 300-byte image.
struct Verdict {
  const char* name;
  // The step whose answer carries the status below; all other steps are answered with 0.
  std::uint8_t command;
  int offset;  // blocks only
  std::uint8_t status;
  // Either the status byte itself, handed through as a positive number, or the error code of a
  // failed exchange.
  int result;
  std::vector<std::uint8_t> sent;  // commands on the wire, resends included
};

void PrintTo(const Verdict& v, std::ostream* os) { *os << v.name; }

class FirmwareVerdict : public ::testing::TestWithParam<Verdict>, public FirmwareFixture {
 protected:
  FirmwareVerdict() : FirmwareFixture(Kind::Udp) {}
  void SetUp() override { ASSERT_TRUE(link.ok()); }
};

// A nonzero status ends the update at the page count and at blocks other than offset 0; at the
// entry, offset 0 and the sum it is ignored. Status 0xCE is different, since the exchange takes it
// as a request to resend and fails after four sends, which ends the update at any of the steps
// listed with it. With the block at 256 failing, 0x03 appears five times: once for offset 128 and
// four times for 256.
INSTANTIATE_TEST_SUITE_P(
    Steps, FirmwareVerdict,
    ::testing::Values(
        Verdict{"EntryStatusIgnored", 0xE7, -1, 4, 0, {0xE7, 0x01, 0x03, 0x03, 0x03, 0x04}},
        Verdict{"PagesStatusEnds", 0x01, -1, 5, 5, {0xE7, 0x01}},
        Verdict{"FirstBlockStatusEnds", 0x03, 128, 3, 3, {0xE7, 0x01, 0x03}},
        Verdict{"LaterBlockStatusEnds", 0x03, 256, 3, 3, {0xE7, 0x01, 0x03, 0x03}},
        Verdict{"OffsetZeroStatusIgnored", 0x03, 0, 7, 0, {0xE7, 0x01, 0x03, 0x03, 0x03, 0x04}},
        Verdict{"SumStatusIgnored", 0x04, -1, 9, 0, {0xE7, 0x01, 0x03, 0x03, 0x03, 0x04}},
        Verdict{"PagesExchangeFails", 0x01, -1, 0xCE, ERR_BAD_REPLY, {0xE7, 0x01, 0x01, 0x01, 0x01}},
        Verdict{"BlockExchangeFails", 0x03, 256, 0xCE, ERR_BAD_REPLY,
                {0xE7, 0x01, 0x03, 0x03, 0x03, 0x03, 0x03}},
        Verdict{"OffsetZeroExchangeFails", 0x03, 0, 0xCE, ERR_BAD_REPLY,
                {0xE7, 0x01, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03}},
        Verdict{"SumExchangeFails", 0x04, -1, 0xCE, ERR_BAD_REPLY,
                {0xE7, 0x01, 0x03, 0x03, 0x03, 0x04, 0x04, 0x04, 0x04}}),
    [](const ::testing::TestParamInfo<Verdict>& p) { return std::string(p.param.name); });

TEST_P(FirmwareVerdict, EndsWhereTheStepDecides) {
  const Verdict& v = GetParam();
  BootLoader loader(*link.reader, [&v](const sim::Request& r) -> std::uint8_t {
    // The offset counts only for block requests, because Offset would read the first two data
    // bytes of any other request as an offset too.
    const bool hit = r.command == v.command && (v.command != 0x03 || BootLoader::Offset(r) == v.offset);
    return hit ? v.status : 0;
  });
  EXPECT_EQ(v.result, Update(WriteImage(Pattern(300))));
  const auto requests = link.reader->Requests();
  EXPECT_EQ(v.sent, Commands(requests));
  // A resend carries the same frame.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    // Blocks are left out, since two 0x03 requests in a row may be different blocks and not a
    // resend.
    if (requests[i].command == requests[i - 1].command && requests[i].command != 0x03) {
      EXPECT_EQ(requests[i - 1].raw, requests[i].raw);
    }
  }
  EXPECT_EQ(2000, link.ctx.t1);
  EXPECT_EQ(3000, link.ctx.t2);
}

// The image file is read whole before the entry command: a file that cannot be used leaves
// the reader out of its loader.
struct FileCase {
  // Serves both as the test's name and as the key by which PathFor chooses the path.
  const char* name;
  int result;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// A folder opens as a file on Linux and then cannot be sized; Windows refuses to open it.
#if defined(_WIN32)
constexpr int kFolderResult = -38;
#else
constexpr int kFolderResult = -10;
#endif

class FirmwareFile : public ::testing::TestWithParam<FileCase>, public FirmwareFixture {
 protected:
  FirmwareFile() : FirmwareFixture(Kind::Udp) {}
  void SetUp() override { ASSERT_TRUE(link.ok()); }
  // Any name other than the two tested here gets the path that cannot be sized.
  std::string PathFor(const std::string& name) {
    if (name == "Missing") return folder.File("none.bin");
    if (name == "Folder") return folder.path();
    return "/proc/self/status";  // cannot be sized by seeking to its end
  }
};

INSTANTIATE_TEST_SUITE_P(Files, FirmwareFile,
                         ::testing::Values(FileCase{"Missing", -38}, FileCase{"Folder", kFolderResult},
                                           FileCase{"Unsizable", -10}),
                         [](const ::testing::TestParamInfo<FileCase>& p) { return std::string(p.param.name); });

TEST_P(FirmwareFile, RefusedWithNothingSent) {
  BootLoader loader(*link.reader);
  EXPECT_EQ(GetParam().result, Update(PathFor(GetParam().name)));
  platform::SleepMs(50);
  EXPECT_EQ(0u, link.reader->RequestCount());
  EXPECT_EQ(2000, link.ctx.t1);
  EXPECT_EQ(3000, link.ctx.t2);
}

TEST(FirmwareFileArgument, NoPathCannotBeOpened) {
  FirmwareFixture f(Kind::Udp);
  ASSERT_TRUE(f.link.ok());
  BootLoader loader(*f.link.reader);
  EXPECT_EQ(-38, VLM_UpdateReaderFirmware(&f.link.ctx, nullptr));
  platform::SleepMs(50);
  EXPECT_EQ(0u, f.link.reader->RequestCount());
}

TEST(FirmwareEntry, FailedEntryEndsAfterThePause) {
  FirmwareFixture f(Kind::Tcp);
  ASSERT_TRUE(f.link.ok());
  // A damaged answer ends a TCP exchange at once, without resend.
  f.link.reader->Queue({sim::Send{sim::WithBadCrc(sim::ReplyFrame(0, {}))}});
  // A valid image, so that -9 can come only from the exchange and not from the file.
  const std::string path = f.WriteImage(Pattern(300));
  const auto start = platform::TickCount();
  EXPECT_EQ(-9, f.Update(path));
  // The pause after the entry is kept even when the entry failed, so the call cannot return sooner
  // than 158 ms.
  EXPECT_GE(platform::TickCount() - start, 158u);
  EXPECT_EQ(1u, f.link.reader->RequestCount());
}

}  // namespace
