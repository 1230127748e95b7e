// Handles that share one link take turns for whole exchanges; handles on other links do not
// wait for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "answer_from.h"
#include "attached.h"
#include "common/commands.h"
#include "common/hex.h"
#include "echo_card.h"
#include "krelvo/batches.h"
#include "krelvo/card_slots.h"
#include "krelvo/registries.h"
#include "library_start.h"
#include "link_rig.h"
#include "settings.h"
#include "sim/device_model.h"
#include "sim/pty.h"
#include "sim/reader.h"
#include "sim/script_memory_model.h"

namespace {

using sim::Bytes;
using Clock = std::chrono::steady_clock;

constexpr const char* kLocal = "127.0.0.1";
constexpr int kMacNo = 1;

// A reader whose card answers every APDU with the APDU itself and 90 00, so an answer names
// the request it belongs to. The next APDU after SlowDown() is answered late.
class EchoReader {
 public:
  EchoReader(Link link, const std::string& folder, int com) : link_(link), com_(com) {
    reader = link == Link::Serial ? sim::Reader::OnSerial(folder, com)
             : link == Link::Udp  ? sim::Reader::OnUdp()
                                  : sim::Reader::OnTcp();
    reader->SetResponder(testlib::AnswerFrom(device_, memory, card));
  }

  bool ok() const { return reader->ok(); }
  void SlowDown(int ms) { card.SlowDown(ms); }
  Communicator* Make() const {
    switch (link_) {
      case Link::Serial: return GetCOMCommunicator(com_, 115200, 1000, 1000);
      case Link::Udp: return GetUDPCommunicator(kLocal, reader->port(), 1000, 1000);
      default: return GetTCPCommunicator(kLocal, reader->port(), 1000, 1000);
    }
  }

 private:
  Link link_;
  int com_;
  sim::DeviceModel device_;

 public:
  testlib::EchoCard card;
  sim::ScriptMemoryModel memory;
  std::unique_ptr<sim::Reader> reader;  // last: its thread calls everything above
};

const void* LinkOf(const Communicator& c) {
  return c.kind == COMM_KIND_SERIAL ? static_cast<const void*>(c.comSlot)
         : c.kind == COMM_KIND_UDP  ? static_cast<const void*>(c.udpConn)
                                    : static_cast<const void*>(c.tcpConn);
}

// An APDU that names its thread and round.
std::string ApduOf(int thread, int round) {
  char text[32];
  std::snprintf(text, sizeof text, "80CA%02X%02X04A1B2C3D4", thread & 0xFF, round & 0xFF);
  return text;
}

class SharedLinkTest : public testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    EnsureAttached();
    SetModuleDirectory(folder_.path());  // no KrelvoCfg.ini: no redirection
    testing::internal::CaptureStdout();  // the registries' trace lines
  }
  void TearDown() override { testing::internal::GetCapturedStdout(); }

  // A reader on COM<com> or on a network port of its own, with its card powered through a
  // first handle; that handle keeps the link open while the test runs.
  std::unique_ptr<EchoReader> Open(int com, Communicator*& first) {
    auto r = std::make_unique<EchoReader>(GetParam(), folder_.path(), com);
    first = r->ok() ? r->Make() : nullptr;
    Krelvo::string atr;
    if (first != nullptr && ResetCard(*first, atr, CARD_A, kMacNo) != 0) {
      ReleaseCommunicator(first);
      first = nullptr;
    }
    return r;
  }

  sim::TempFolder folder_{"krshare"};
  sim::ComPortDir dir_{folder_.path()};
};

INSTANTIATE_TEST_SUITE_P(Links, SharedLinkTest, testing::Values(Link::Serial, Link::Udp, Link::Tcp), LinkParamName);

// Each thread makes its own handle on the one link (its probe runs while others exchange),
// then sends APDUs: every call gets its own answer, and every request reaches the reader
// once, whole.
TEST_P(SharedLinkTest, SixtyFourHandlesOnOneLinkEachGetTheirOwnAnswers) {
  constexpr int kThreads = 64;
  constexpr int kRounds = 4;
  Communicator* first = nullptr;
  auto reader = Open(3, first);
  ASSERT_NE(nullptr, first);

  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Communicator* c = reader->Make();
      if (c == nullptr) {
        faults[t] = "no handle";
        return;
      }
      if (LinkOf(*c) != LinkOf(*first)) faults[t] = "a link of its own";
      for (int round = 0; round < kRounds && faults[t].empty(); ++round) {
        const std::string apdu = ApduOf(t, round);
        Krelvo::string response;
        const int r = CardApdu(*c, apdu.c_str(), response, CARD_A, kMacNo);
        if (r != 0 || response.c_str() != apdu + "9000")
          faults[t] = "round " + std::to_string(round) + ": " + std::to_string(r) + " " + response.c_str();
      }
      if (ReleaseCommunicator(c) != 0) faults[t] += " release failed";
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::vector<std::string>(kThreads), faults);

  std::vector<std::string> sent, received;
  for (int t = 0; t < kThreads; ++t)
    for (int round = 0; round < kRounds; ++round) sent.push_back(ApduOf(t, round));
  for (const Bytes& apdu : reader->card.Apdus())
    received.push_back(HexText(apdu.data(), static_cast<int>(apdu.size())));
  std::sort(sent.begin(), sent.end());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(sent, received) << "each request once";
  EXPECT_EQ(Bytes{}, reader->reader->Garbage()) << "no frame of one thread ran into another's";
  EXPECT_EQ(0, ReleaseCommunicator(first));
}

// A slow answer holds the handles on its own link only: an APDU on another link ends while
// it is still awaited, one on the same link after it.
TEST_P(SharedLinkTest, Slow_AnotherLinkDoesNotWaitForASlowOne) {
  constexpr int kLateMs = 1500;
  Communicator* slowFirst = nullptr;
  Communicator* fastFirst = nullptr;
  auto slow = Open(3, slowFirst);
  auto fast = Open(4, fastFirst);
  ASSERT_NE(nullptr, slowFirst);
  ASSERT_NE(nullptr, fastFirst);
  Communicator* slowSecond = slow->Make();
  ASSERT_NE(nullptr, slowSecond);
  ASSERT_EQ(LinkOf(*slowFirst), LinkOf(*slowSecond));
  ASSERT_NE(LinkOf(*slowFirst), LinkOf(*fastFirst));

  struct Call {
    int result = -1;
    std::string response;
    Clock::time_point end;
  };
  auto apdu = [](Communicator* c, const std::string& text, Call& call) {
    Krelvo::string response;
    call.result = CardApdu(*c, text.c_str(), response, CARD_A, kMacNo);
    call.response = response.c_str();
    call.end = Clock::now();
  };
  Call late, queued, other;
  const std::size_t before = slow->reader->RequestCount();
  slow->SlowDown(kLateMs);
  std::thread lateThread(apdu, slowFirst, ApduOf(1, 0), std::ref(late));
  ASSERT_TRUE(slow->reader->WaitForRequests(before + 1, 3000));
  std::thread queuedThread(apdu, slowSecond, ApduOf(2, 0), std::ref(queued));
  const auto start = Clock::now();
  apdu(fastFirst, ApduOf(3, 0), other);
  lateThread.join();
  queuedThread.join();

  EXPECT_EQ(0, late.result);
  EXPECT_EQ(ApduOf(1, 0) + "9000", late.response);
  EXPECT_EQ(0, queued.result);
  EXPECT_EQ(ApduOf(2, 0) + "9000", queued.response);
  EXPECT_EQ(0, other.result);
  EXPECT_EQ(ApduOf(3, 0) + "9000", other.response);
  EXPECT_LT(other.end, late.end) << "the other link waited "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(other.end - start).count()
                                 << " ms";
  EXPECT_GT(queued.end, late.end) << "the same link's handles take turns";

  EXPECT_EQ(0, ReleaseCommunicator(slowSecond));
  EXPECT_EQ(0, ReleaseCommunicator(slowFirst));
  EXPECT_EQ(0, ReleaseCommunicator(fastFirst));
}

// The frame that ends a batch started with ExcuteMulAPDUSyn belongs to that call: an APDU on
// another handle of the link waits for it rather than taking it. (TCP reads no such frame.)
class SharedBatchTest : public SharedLinkTest {};

INSTANTIATE_TEST_SUITE_P(Links, SharedBatchTest, testing::Values(Link::Serial, Link::Udp), LinkParamName);

TEST_P(SharedBatchTest, BatchWaitKeepsItsCompletionFrame) {
  constexpr int kCompletionMs = 500;
  const IniSettings saved = g_Settings;
  g_Settings.BatchTimeout = 5;  // a lost completion frame fails in seconds, not minutes
  Communicator* first = nullptr;
  auto reader = Open(3, first);
  ASSERT_NE(nullptr, first);
  Communicator* second = reader->Make();
  ASSERT_NE(nullptr, second);
  reader->memory.SetCompletionFrame(sim::ReplyFrame(0, {'T'}), kCompletionMs);
  const std::size_t before = reader->reader->RequestCount();

  int batch = -1;
  Clock::time_point batchEnd;
  std::thread batchThread([&] {
    batch = ExcuteMulAPDUSyn(*first, 0x0011, CARD_A, kMacNo);
    batchEnd = Clock::now();
  });
  ASSERT_TRUE(reader->reader->WaitForRequests(before + 1, 3000));
  const auto start = Clock::now();
  Krelvo::string response;
  const int apdu = CardApdu(*second, ApduOf(5, 0).c_str(), response, CARD_A, kMacNo);
  const auto apduEnd = Clock::now();
  batchThread.join();
  g_Settings = saved;

  EXPECT_EQ(0, batch);
  EXPECT_LT(batchEnd - start, std::chrono::milliseconds(4000)) << "the batch waited out its limit";
  EXPECT_EQ(0, apdu);
  EXPECT_EQ(ApduOf(5, 0) + "9000", response.c_str());
  EXPECT_GT(apduEnd, batchEnd);
  std::vector<std::uint8_t> commands;
  const auto requests = reader->reader->Requests();
  for (std::size_t i = before; i < requests.size(); ++i) commands.push_back(requests[i].command);
  EXPECT_EQ((std::vector<std::uint8_t>{CMD_BATCH_START, CMD_ICC_APDU}), commands) << "nothing sent again";
  EXPECT_EQ(0, ReleaseCommunicator(second));
  EXPECT_EQ(0, ReleaseCommunicator(first));
}

}  // namespace
