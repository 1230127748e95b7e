// Reader firmware update against a simulated boot loader: the frames on the wire, the block
// order and sum, where the update stops, the file checks and the time limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "answer_from.h"
#include "bytes.h"
#include "common/boot_loader.h"
#include "common/commands.h"
#include "exchange.h"
#include "files.h"
#include "krelvo/firmware.h"
#include "link_rig.h"
#include "platform/time.h"
#include "sim/boot_loader_model.h"
#include "sim/device_model.h"
#include "small_stack.h"

namespace {

using sim::Bytes;
using sim::BootLoaderModel;
using testlib::Commands;
using testlib::Sum16;

// The refusal cases use kMac + 1 as the address of some other reader.
constexpr int kMac = 7;
const Bytes kEntryWord(BOOT_ENTRY_WORD, BOOT_ENTRY_WORD + BOOT_ENTRY_WORD_SIZE);

// Every byte value turns up, most of them above 0x7F somewhere.
Bytes Pattern(std::size_t size) { return testlib::Pattern(size, 0x91, 37); }

// Builds the data of one block command: the offset high byte first, the count, then that part of
// the image. Offset 256 with 44 bytes gives 01 00 2C and image bytes 256 to 299. The caller keeps
// offset + n within the image; n = 0 gives the three head bytes alone.
Bytes BlockData(const Bytes& image, int offset, int n) {
  Bytes d(static_cast<std::size_t>(3 + n));
  d[0] = static_cast<std::uint8_t>(offset >> 8);
  d[1] = static_cast<std::uint8_t>(offset & 0xFF);
  d[2] = static_cast<std::uint8_t>(n);
  std::copy(image.begin() + offset, image.begin() + offset + n, d.begin() + 3);
  return d;
}

// A handle on its own reader whose boot loader answers.
class FirmwareRig {
 public:
  explicit FirmwareRig(Link link) : rig(link) {
    rig.reader->SetResponder(testlib::AnswerFrom(loader));
  }
  std::string WriteImage(const Bytes& image, const std::string& name = "firmware.bin") {
    return testlib::WriteFile(rig.folder() + "/" + name, image);
  }
  int Update(const std::string& path) { return KV_UpdateReaderProgram(&rig.comm, path.c_str(), kMac); }
  std::vector<sim::Request> Requests() const { return rig.reader->Requests(); }

  BootLoaderModel loader;
  LinkRig rig;
};

// ---- images on the wire -------------------------------------------------------------------

struct ImageCase {
  const char* name;
  int size;
  // Matches size / 512 + 1 in whole numbers: 511 gives 1, 512 gives 2 and 1025 gives 3.
  std::uint8_t pages;
  std::vector<std::pair<int, int>> blocks;  // offset, count, in the order sent
};

// Several sizes sit on or next to a block or page limit. Blocks go up from offset 128 and the one
// at offset 0 comes last, so 300 bytes go as 128, 256 with 44 bytes, then 0. An empty image still
// sends one block with count 0.
const std::vector<ImageCase> kImages = {
    {"Empty", 0, 1, {{0, 0}}},
    {"Size100", 100, 1, {{0, 100}}},
    {"Size128", 128, 1, {{0, 128}}},
    {"Size129", 129, 1, {{128, 1}, {0, 128}}},
    {"Size300", 300, 1, {{128, 128}, {256, 44}, {0, 128}}},
    {"Size511", 511, 1, {{128, 128}, {256, 128}, {384, 127}, {0, 128}}},
    {"Size512", 512, 2, {{128, 128}, {256, 128}, {384, 128}, {0, 128}}},
    {"Size1025", 1025, 3,
     {{128, 128}, {256, 128}, {384, 128}, {512, 128}, {640, 128}, {768, 128}, {896, 128}, {1024, 1}, {0, 128}}},
};

class FirmwareImageTest : public testing::TestWithParam<std::tuple<Link, int>> {
 protected:
  FirmwareRig fw{std::get<0>(GetParam())};
  const ImageCase& c = kImages[static_cast<std::size_t>(std::get<1>(GetParam()))];
};

INSTANTIATE_TEST_SUITE_P(Images, FirmwareImageTest,
                         testing::Combine(testing::Values(Link::Serial, Link::Udp),
                                          testing::Range(0, static_cast<int>(kImages.size()))),
                         [](const testing::TestParamInfo<std::tuple<Link, int>>& p) {
                           return std::string(LinkName(std::get<0>(p.param))) +
                                  kImages[static_cast<std::size_t>(std::get<1>(p.param))].name;
                         });

TEST_P(FirmwareImageTest, FramesOnTheWireAndTheRebuiltImage) {
  ASSERT_TRUE(fw.rig.ok());
  const Bytes image = Pattern(static_cast<std::size_t>(c.size));
  ASSERT_EQ(0, fw.Update(fw.WriteImage(image)));

  std::vector<Bytes> expected = {sim::RequestFrame(kMac, CMD_BOOT_ENTER, kEntryWord),
                                 sim::RequestFrame(kMac, CMD_BOOT_PAGES, {c.pages})};
  for (const auto& [offset, n] : c.blocks)
    expected.push_back(sim::RequestFrame(kMac, CMD_BOOT_BLOCK, BlockData(image, offset, n)));
  expected.push_back(sim::RequestFrame(kMac, CMD_BOOT_SUM, Sum16(image)));

  const auto requests = fw.Requests();
  ASSERT_EQ(expected.size(), requests.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], requests[i].raw) << "request " << i;
  EXPECT_TRUE(fw.loader.Finished());
  EXPECT_EQ(image, fw.loader.Image());
  EXPECT_EQ(std::vector<int>(image.size(), 1), fw.loader.Writes());
}

class FirmwareTest : public testing::TestWithParam<Link> {
 protected:
  FirmwareRig fw{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Links, FirmwareTest, testing::Values(Link::Serial, Link::Udp), LinkParamName);

TEST_P(FirmwareTest, LargestImageFillsTheWholeBuffer) {
  ASSERT_TRUE(fw.rig.ok());
  const Bytes image = Pattern(BOOT_IMAGE_CAPACITY);
  ASSERT_EQ(0, fw.Update(fw.WriteImage(image)));
  const auto requests = fw.Requests();
  constexpr int kBlocks = BOOT_IMAGE_CAPACITY / BOOT_BLOCK_SIZE;
  ASSERT_EQ(static_cast<std::size_t>(2 + kBlocks + 1), requests.size());
  EXPECT_EQ(sim::RequestFrame(kMac, CMD_BOOT_PAGES, {121}), requests[1].raw);
  EXPECT_EQ(BlockData(image, 128, 128), requests[2].data);
  EXPECT_EQ(BlockData(image, BOOT_IMAGE_CAPACITY - 128, 128), requests[kBlocks].data);
  EXPECT_EQ(BlockData(image, 0, 128), requests[kBlocks + 1].data);
  EXPECT_EQ(Sum16(image), requests.back().data);
  EXPECT_TRUE(fw.loader.Finished());
  EXPECT_EQ(image, fw.loader.Image());
  EXPECT_EQ(std::vector<int>(image.size(), 1), fw.loader.Writes());
}

// The loader's answers carry no data, but one that does must not spill over anything.
TEST_P(FirmwareTest, AnswerDataAreTakenAndIgnored) {
  ASSERT_TRUE(fw.rig.ok());
  fw.loader.AppendToAnswers(Pattern(282));
  const Bytes image = Pattern(300);
  EXPECT_EQ(0, fw.Update(fw.WriteImage(image)));
  EXPECT_TRUE(fw.loader.Finished());
  EXPECT_EQ(image, fw.loader.Image());
}

// Another exchange on the same link waits for the whole update: nothing comes between the
// loader's entry and the sum on the wire.
TEST_P(FirmwareTest, NoOtherExchangeComesBetweenTheLoadersEntryAndTheSum) {
  ASSERT_TRUE(fw.rig.ok());
  sim::DeviceState state;
  state.machineNo = kMac;
  sim::DeviceModel device(state);
  fw.rig.reader->SetResponder(testlib::AnswerFrom(fw.loader, device));
  std::atomic<bool> updated{false};
  std::thread other([&] {
    // Device-id queries, answered at once as the loader's steps are, one after another, until
    // one has gone out after the update.
    for (bool after = false; !after;) {
      after = updated.load();
      std::uint8_t data[300] = {};
      int length = 0;
      ExecuteCommandOnce(fw.rig.comm, kMac, CMD_GET_DEV_ID, 1000, 1000, length, data, fw.rig.comm.kind);
    }
  });
  ASSERT_TRUE(fw.rig.reader->WaitForRequests(1, 3000));
  const int r = fw.Update(fw.WriteImage(Pattern(1025)));
  updated = true;
  other.join();
  EXPECT_EQ(0, r);

  const std::vector<std::uint8_t> commands = Commands(fw.Requests());
  const auto enter = std::find(commands.begin(), commands.end(), CMD_BOOT_ENTER);
  const auto sum = std::find(commands.begin(), commands.end(), CMD_BOOT_SUM);
  ASSERT_NE(commands.end(), enter);
  ASSERT_NE(commands.end(), sum);
  EXPECT_EQ(9 + 2, sum - enter) << "pages, nine blocks, sum: nothing else between";
  EXPECT_NE(commands.begin(), enter);  // the other exchanges ran before the update ...
  EXPECT_NE(commands.end(), sum + 1);  // ... and after it
}

// ---- where the update stops -----------------------------------------------------------------

TEST_P(FirmwareTest, FirstRefusalOrForeignAnswerEndsTheUpdate) {
  ASSERT_TRUE(fw.rig.ok());
  // Refuse makes the loader answer with a status, which the update hands back as its result;
  // Foreign puts another address in the answer, which ends in -5.
  enum What { Refuse, Foreign };
  struct Case {
    const char* name;
    std::uint8_t command;
    int offset;
    What what;
    std::uint8_t value;
    int result;
    std::vector<std::uint8_t> sent;
  };
  const std::uint8_t E = CMD_BOOT_ENTER, P = CMD_BOOT_PAGES, B = CMD_BOOT_BLOCK, S = CMD_BOOT_SUM;
  // The 300-byte image sends offsets 128, 256 and 0, so a failure at 256 shows two B and one at 0
  // shows three. Status 0xFF must come back as 255, not as -1, the result for an unanswered step.
  const std::vector<Case> cases = {
      {"entry refused", E, -1, Refuse, 0x21, 0x21, {E}},
      {"entry from another reader", E, -1, Foreign, kMac + 1, -5, {E}},
      {"pages refused", P, -1, Refuse, 5, 5, {E, P}},
      {"block 256 refused", B, 256, Refuse, 3, 3, {E, P, B, B}},
      {"block 256 from any reader", B, 256, Foreign, 0xFF, -5, {E, P, B, B}},
      {"block 0 refused", B, 0, Refuse, 7, 7, {E, P, B, B, B}},
      {"sum refused", S, -1, Refuse, 0xFF, 0xFF, {E, P, B, B, B, S}},
  };
  const std::string path = fw.WriteImage(Pattern(300));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh loader and reader, so no request or refusal carries over; only the
    // image file is shared.
    FirmwareRig rig(GetParam());
    ASSERT_TRUE(rig.rig.ok());
    if (c.what == Refuse) rig.loader.RefuseWith(c.command, c.value, c.offset);
    else rig.loader.AnswerFrom(c.command, c.value, c.offset);
    EXPECT_EQ(c.result, rig.Update(path));
    EXPECT_EQ(c.sent, Commands(rig.Requests()));
    EXPECT_FALSE(rig.loader.Finished());
  }
}

// The image is read whole before the entry command: a file that cannot be sent whole leaves
// the reader out of its loader, with nothing sent.
TEST_P(FirmwareTest, ImageFileThatCannotBeSent) {
  ASSERT_TRUE(fw.rig.ok());
  const std::string tooLarge = fw.WriteImage(Pattern(BOOT_IMAGE_CAPACITY + 1), "large.bin");
  const std::string folder = fw.rig.folder() + "/images";
  std::filesystem::create_directory(folder);
  struct Case {
    const char* name;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"missing", "/nonexistent/firmware.bin"},
      {"null path", nullptr},
      {"a folder", folder.c_str()},
      {"larger than the buffer", tooLarge.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareRig rig(GetParam());
    ASSERT_TRUE(rig.rig.ok());
    EXPECT_EQ(-10, KV_UpdateReaderProgram(&rig.rig.comm, c.path, kMac));
    platform::SleepMs(50);
    EXPECT_EQ(0u, rig.rig.reader->RequestCount());
  }
}

// The image is held on the heap: a host thread with a small stack can send the largest one.
TEST_P(FirmwareTest, LargestImageFromAThreadWithASmallStack) {
  ASSERT_TRUE(fw.rig.ok());
  const Bytes image = Pattern(BOOT_IMAGE_CAPACITY);
  const std::string path = fw.WriteImage(image);
  int result = 1;
  ASSERT_TRUE(testlib::RunOnSmallStack(64 * 1024, [&] { result = fw.Update(path); }));
  EXPECT_EQ(0, result);
  EXPECT_TRUE(fw.loader.Finished());
  EXPECT_EQ(image, fw.loader.Image());
}

// ---- links ---------------------------------------------------------------------------------------

TEST(FirmwareLinkTest, OnlySerialAndUdpLinksAreUpdated) {
  FirmwareRig tcp(Link::Tcp);
  ASSERT_TRUE(tcp.rig.ok());
  const std::string path = tcp.WriteImage(Pattern(300));
  EXPECT_EQ(-2, tcp.Update(path));
  for (int kind : {COMM_KIND_TCP_ALT, COMM_KIND_NONE, 1, 6}) {
    Communicator comm;
    comm.kind = kind;
    // The handle carries the rig's TCP connection, so -2 has to come from the kind and not from a
    // missing link.
    comm.tcpConn = &tcp.rig.tcp;
    EXPECT_EQ(-2, KV_UpdateReaderProgram(&comm, path.c_str(), kMac)) << kind;
  }
  EXPECT_EQ(-2, KV_UpdateReaderProgram(nullptr, path.c_str(), kMac));
  // A frame sent by mistake needs time to arrive before a count of zero means anything.
  platform::SleepMs(100);
  EXPECT_EQ(0u, tcp.rig.reader->RequestCount());
}

// ---- time limits -----------------------------------------------------------------------------

// The loader gets a second between the entry and the page count; the blocks follow at once.
TEST_P(FirmwareTest, Slow_PauseOnlyBeforeThePageCount) {
  ASSERT_TRUE(fw.rig.ok());
  ASSERT_EQ(0, fw.Update(fw.WriteImage(Pattern(1000))));
  const auto times = fw.loader.Times();
  // 1000 bytes make seven full blocks and one of 104, so 1 + 1 + 8 + 1 = 11 requests.
  ASSERT_EQ(11u, times.size());
  EXPECT_GE(times[1] - times[0], 1000u);
  EXPECT_LT(times[1] - times[0], 3000u);
  // This span covers the eight blocks and the sum, and is shorter than one second, so a single
  // further pause would fail it.
  EXPECT_LT(times.back() - times[1], 900u);
}

struct SilentCase {
  const char* name;
  Link link;
  std::uint8_t command;
  int offset;
  std::uint32_t limitMs;  // t1 + t2 of the step
  // Counts the unanswered request too: block 256 is the fourth, after the entry, the page count
  // and block 128.
  std::size_t requests;
};

const std::vector<SilentCase> kSilent = {
    {"SerialEntry", Link::Serial, CMD_BOOT_ENTER, -1, 11000, 1},
    {"UdpPages", Link::Udp, CMD_BOOT_PAGES, -1, 20000, 2},
    {"SerialBlock256", Link::Serial, CMD_BOOT_BLOCK, 256, 11000, 4},
    {"UdpSum", Link::Udp, CMD_BOOT_SUM, -1, 11000, 6},
};

class FirmwareSilentTest : public testing::TestWithParam<int> {
 protected:
  // Must stay above fw, whose initializer reads c.link.
  const SilentCase& c = kSilent[static_cast<std::size_t>(GetParam())];
  FirmwareRig fw{c.link};
};

INSTANTIATE_TEST_SUITE_P(Steps, FirmwareSilentTest, testing::Range(0, static_cast<int>(kSilent.size())),
                         [](const testing::TestParamInfo<int>& p) {
                           return std::string(kSilent[static_cast<std::size_t>(p.param)].name);
                         });

// A step the loader leaves unanswered ends the update after that step's time limit.
TEST_P(FirmwareSilentTest, Slow_UnansweredStep) {
  ASSERT_TRUE(fw.rig.ok());
  fw.loader.SilentOn(c.command, c.offset);
  const std::string path = fw.WriteImage(Pattern(300));
  const std::uint32_t start = platform::TickCount();
  EXPECT_EQ(-1, fw.Update(path));
  const std::uint32_t end = platform::TickCount();
  const auto times = fw.loader.Times();
  ASSERT_EQ(c.requests, times.size());
  // The wait began after the previous request came (or with the call) and after the silent
  // one was sent.
  const std::uint32_t before = times.size() >= 2 ? times[times.size() - 2] : start;
  // This span is at least as long as the real wait, so a slow machine cannot break the lower
  // bound; for the page count it also takes in the pause before it. The upper bound counts from
  // the arrival of the silent request and leaves 4 seconds to spare.
  EXPECT_GE(end - before, c.limitMs);
  EXPECT_LT(end - times.back(), c.limitMs + 4000);
}

}  // namespace
