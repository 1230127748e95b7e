// Contexts that name one serial port take turns for whole exchanges, whichever export runs
// them; contexts on another port do not wait for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "answer_from.h"
#include "bytes.h"
#include "common/commands.h"
#include "common/frame.h"
#include "echo_card.h"
#include "sim/pty.h"
#include "sim/reader.h"
#include "velmara/executor.h"
#include "velmara/reader_commands.h"
#include "velmara/serial_link.h"

namespace {

using sim::Bytes;
using Clock = std::chrono::steady_clock;

// A reader on COM<com> whose card answers every APDU with the APDU itself and 90 00, so an
// answer names the request it belongs to. The next APDU after SlowDown() is answered late.
class EchoPort {
 public:
  EchoPort(const std::string& folder, int com) : com_(com), reader_(sim::Reader::OnSerial(folder, com)) {
    reader_->SetResponder(testlib::AnswerFrom(card_));
    opened_ = reader_->ok() && InitCom(com, 115200) == 0;
    ReaderContext c = Context();
    std::uint8_t atr[VLM_ANSWER_DATA_ROOM];
    powered_ = opened_ && VLM_GetIccAtr(&c, atr) >= 0;
  }
  ~EchoPort() { CloseCom(com_); }

  bool ok() const { return powered_; }
  void SlowDown(int ms) { card_.SlowDown(ms); }
  ReaderContext Context() const {
    ReaderContext c;
    std::memset(&c, 0, sizeof c);
    c.link = com_;
    c.transport = VLM_TRANSPORT_SERIAL;
    c.readerPort = 10000;  // DirectTransmit's range
    c.t1 = 3000;
    c.t2 = 3000;
    return c;
  }
  std::vector<Bytes> Apdus() const { return card_.Apdus(); }
  Bytes Garbage() const { return reader_->Garbage(); }
  sim::Reader& reader() { return *reader_; }

 private:
  int com_;
  testlib::EchoCard card_;
  std::unique_ptr<sim::Reader> reader_;  // after what its thread calls, so it stops first
  bool opened_ = false;
  bool powered_ = false;
};

Bytes ApduOf(int thread, int round) {
  return {0x80, 0xCA, static_cast<std::uint8_t>(thread), static_cast<std::uint8_t>(round), 0x04, 0xA1, 0xB2, 0xC3, 0xD4};
}

// The card's answer data to an APDU sent behind lead.
Bytes EchoOf(std::uint8_t lead, const Bytes& apdu) { return testlib::Concat({{lead}, apdu, {0x90, 0x00}}); }

// The answer data behind the acknowledgement in the reply area, or nothing.
Bytes AnswerBehindAck(const ReaderContext& c) {
  if (c.reply[VLM_REPLY_STATUS] != MARK_ACK) return {};
  const int length = c.reply[VLM_REPLY_ANSWER_LENGTH] * 256 + c.reply[VLM_REPLY_ANSWER_LENGTH + 1];
  if (length > VLM_ANSWER_DATA_ROOM) return {};
  return Bytes(c.reply + VLM_REPLY_ANSWER_DATA, c.reply + VLM_REPLY_ANSWER_DATA + length);
}

enum class Path { Executor, Transceiver, Direct };

// One APDU through one of the exports that exchange over a context: the answer data, or a
// text that says what went wrong.
std::string Exchange(ReaderContext& c, Path path, std::uint8_t lead, const Bytes& apdu) {
  if (path == Path::Executor) {
    std::uint8_t out[VLM_ANSWER_DATA_ROOM];
    const int r = VLM_IccApdu(&c, lead, apdu.data(), static_cast<std::uint16_t>(apdu.size()), out);
    if (r < 0) return "VLM_IccApdu " + std::to_string(r);
    return Bytes(out, out + r) == EchoOf(lead, apdu) ? "" : "VLM_IccApdu: another answer";
  }
  Bytes data{lead};
  data.insert(data.end(), apdu.begin(), apdu.end());
  const int length = PrepareBytes(CMD_ICC_APDU, data.data(), static_cast<std::uint16_t>(data.size()), c.data);
  c.dataLength = static_cast<std::uint16_t>(length);
  const char* name = path == Path::Transceiver ? "VLM_Transceiver_Thread" : "DirectTransmit";
  const int r = path == Path::Transceiver ? VLM_Transceiver_Thread(&c) : DirectTransmit(&c);
  if (r < 0) return std::string(name) + " " + std::to_string(r);
  return AnswerBehindAck(c) == EchoOf(lead, apdu) ? "" : std::string(name) + ": another answer";
}

class SharedPortTest : public testing::Test {
 protected:
  sim::TempFolder folder_{"vlshare"};
  sim::ComPortDir dir_{folder_.path()};
};

TEST_F(SharedPortTest, SixtyFourContextsOnOnePortEachGetTheirOwnAnswers) {
  constexpr int kThreads = 64;
  constexpr int kRounds = 4;
  EchoPort port(folder_.path(), 5);
  ASSERT_TRUE(port.ok());
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ReaderContext c = port.Context();
      const Path path = static_cast<Path>(t % 3);
      for (int round = 0; round < kRounds && faults[t].empty(); ++round) {
        const std::string fault = Exchange(c, path, static_cast<std::uint8_t>(t), ApduOf(t, round));
        if (!fault.empty()) faults[t] = "round " + std::to_string(round) + ": " + fault;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::vector<std::string>(kThreads), faults);

  std::vector<Bytes> sent;
  for (int t = 0; t < kThreads; ++t)
    for (int round = 0; round < kRounds; ++round) sent.push_back(ApduOf(t, round));
  std::vector<Bytes> received = port.Apdus();
  // GCC 12 warns falsely (-Wstringop-overread) on the byte compare inside the sorts.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
  std::sort(sent.begin(), sent.end());
  std::sort(received.begin(), received.end());
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  EXPECT_EQ(sent, received) << "each request once";
  EXPECT_EQ(Bytes{}, port.Garbage()) << "no frame of one thread ran into another's";
}

// A slow answer holds the contexts on its own port only.
TEST_F(SharedPortTest, Slow_AnotherPortDoesNotWaitForASlowOne) {
  constexpr int kLateMs = 1500;
  EchoPort slow(folder_.path(), 5);
  EchoPort fast(folder_.path(), 6);
  ASSERT_TRUE(slow.ok());
  ASSERT_TRUE(fast.ok());
  struct Call {
    std::string fault = "not run";
    Clock::time_point end;
  };
  auto apdu = [](ReaderContext c, int thread, Call& call) {
    call.fault = Exchange(c, Path::Executor, 0x11, ApduOf(thread, 0));
    call.end = Clock::now();
  };
  Call late, queued, other;
  const std::size_t before = slow.reader().RequestCount();
  slow.SlowDown(kLateMs);
  std::thread lateThread(apdu, slow.Context(), 1, std::ref(late));
  ASSERT_TRUE(slow.reader().WaitForRequests(before + 1, 3000));
  std::thread queuedThread(apdu, slow.Context(), 2, std::ref(queued));
  const auto start = Clock::now();
  apdu(fast.Context(), 3, other);
  lateThread.join();
  queuedThread.join();

  EXPECT_EQ("", late.fault);
  EXPECT_EQ("", queued.fault);
  EXPECT_EQ("", other.fault);
  EXPECT_LT(other.end, late.end) << "the other port waited "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(other.end - start).count()
                                 << " ms";
  EXPECT_GT(queued.end, late.end) << "the same port's contexts take turns";
}

}  // namespace
