// Reads of a serial port through its read-ahead: one system read for what has arrived, the
// rest handed out in order, and nothing kept once the port's input is cleared.
#include "common/read_ahead.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/com_table.h"
#include "common/serial_open.h"
#ifndef _WIN32
#include "sim/pty.h"
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::Outcome;

// Hands out one piece per receive and records what each receive asked for.
class CountingSource final : public platform::ByteSource {
 public:
  explicit CountingSource(std::vector<Bytes> pieces) : pieces_(std::move(pieces)) {}

  platform::Arrival Receive(platform::Endpoint, std::intptr_t, void* buffer, int capacity,
                            std::uint32_t waitMs) const override {
    asked.push_back({capacity, waitMs});
    if (next_ == pieces_.size()) return platform::Arrival{};
    const Bytes& b = pieces_[next_++];
    const int n = std::min(static_cast<int>(b.size()), capacity);
    std::copy(b.begin(), b.begin() + n, static_cast<std::uint8_t*>(buffer));
    return platform::Arrival{Outcome::kBytes, n, 0, 0};
  }

  struct Ask {
    int capacity;
    std::uint32_t waitMs;
  };
  mutable std::vector<Ask> asked;

 private:
  std::vector<Bytes> pieces_;
  mutable std::size_t next_ = 0;
};

constexpr int kCom = 9;

class ReadAheadTest : public testing::Test {
 protected:
  void SetUp() override { ComReadAheadClear(kCom); }
  void TearDown() override { ComReadAheadClear(kCom); }

  // What one read of `count` bytes hands out, waiting up to waitMs.
  Bytes Take(int count, std::uint32_t waitMs = 100) {
    Bytes out(static_cast<std::size_t>(count));
    const platform::Arrival a = ComReceive(kCom, out.data(), count, waitMs);
    if (a.outcome != Outcome::kBytes) return {};
    out.resize(static_cast<std::size_t>(a.count));
    return out;
  }
};

TEST_F(ReadAheadTest, WhatArrivedTogetherIsHandedOutInOrderFromOneReceive) {
  // An acknowledgement and an answer behind it, arrived as one block; then a piece later.
  CountingSource source({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {13, 14}});
  platform::ByteSourceInPlace inPlace(source);
  EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), Take(5));
  EXPECT_EQ((Bytes{6, 7, 8}), Take(3));
  EXPECT_EQ((Bytes{9, 10, 11, 12}), Take(10));  // no more than is held: the rest is the port's
  ASSERT_EQ(1u, source.asked.size());
  EXPECT_GE(source.asked[0].capacity, 300);  // a whole frame fits in one receive
  EXPECT_EQ((Bytes{13, 14}), Take(5, 250));
  ASSERT_EQ(2u, source.asked.size());
  EXPECT_EQ(250u, source.asked[1].waitMs);  // the port is asked with the reader's own wait
  EXPECT_EQ(Bytes{}, Take(5));               // silence
}

TEST_F(ReadAheadTest, HeldBytesAreForgottenWhenThePortsInputIsCleared) {
  CountingSource source({{1, 2, 3, 4, 5, 6}, {7, 8}, {1, 2, 3, 4}});
  platform::ByteSourceInPlace inPlace(source);
  EXPECT_EQ((Bytes{1, 2}), Take(2));
  ComReadAheadClear(kCom);
  EXPECT_EQ((Bytes{7, 8}), Take(8));

  // A port opened again starts with nothing read ahead, also when the open fails.
  EXPECT_EQ((Bytes{1}), Take(1));
#ifndef _WIN32
  sim::TempFolder folder{"read_ahead"};
  sim::ComPortDir noPorts{folder.path()};
#endif
  OpenComPort(kCom, 9600, SerialPortSetup{300, {}, false});
  EXPECT_EQ(Bytes{}, Take(4));
  CloseCom(kCom);
}

TEST_F(ReadAheadTest, NumbersOutsideTheTableKeepNothing) {
  CountingSource source({{1, 2, 3}, {4}});
  platform::ByteSourceInPlace inPlace(source);
  std::uint8_t out[2] = {};
  const platform::Arrival a = ComReceive(COM_TABLE_SIZE, out, 2, 10);
  ASSERT_EQ(Outcome::kBytes, a.outcome);
  EXPECT_EQ(2, a.count);
  EXPECT_EQ(2, source.asked[0].capacity);  // asked for what the caller has room for, and no more
  ComReadAheadClear(-1);                   // nothing to clear, nothing broken
}

}  // namespace
