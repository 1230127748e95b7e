#include "common/read_ahead.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/com_table.h"

namespace {
// Made on first use: a port read while the library starts finds it made all the same.
std::array<ReadAhead, COM_TABLE_SIZE>& ComReadAheads() {
  static std::array<ReadAhead, COM_TABLE_SIZE> table;
  return table;
}
}  // namespace

platform::Arrival ReadAhead::Receive(platform::SerialHandle h, void* buffer, int capacity, std::uint32_t waitMs,
                                     platform::OnFailure onFailure, platform::Expect expect) {
  std::lock_guard<std::mutex> hold(lock_);
  if (capacity <= 0) return platform::Arrival{platform::Outcome::kBytes, 0, 0, 0};
  if (start_ == end_) {
    start_ = end_ = 0;
    const platform::Arrival a =
        platform::ReceiveWithin(platform::Endpoint::kSerial, h, block_, kBlock, waitMs, onFailure, expect);
    if (a.outcome != platform::Outcome::kBytes) return a;
    end_ = a.count;
  }
  const int n = std::min(capacity, end_ - start_);
  std::memcpy(buffer, block_ + start_, static_cast<std::size_t>(n));
  start_ += n;
  return platform::Arrival{platform::Outcome::kBytes, n, 0, 0};
}

void ReadAhead::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  start_ = end_ = 0;
}

platform::Arrival ComReceive(int com, void* buffer, int capacity, std::uint32_t waitMs,
                             platform::OnFailure onFailure, platform::Expect expect) {
  if (!ComNumberInTable(com))
    return platform::ReceiveWithin(platform::Endpoint::kSerial, platform::kInvalidSerial, buffer, capacity, waitMs,
                                   onFailure, expect);
  return ComReadAheads()[static_cast<std::size_t>(com)].Receive(ComHandleTable[static_cast<std::size_t>(com)], buffer,
                                                              capacity, waitMs, onFailure, expect);
}

void ComReadAheadClear(int com) {
  if (ComNumberInTable(com)) ComReadAheads()[static_cast<std::size_t>(com)].Clear();
}

bool ComPurge(int com, unsigned what) {
  const bool purged = platform::SerialPurge(ComNumberInTable(com) ? ComHandleTable[static_cast<std::size_t>(com)]
                                                                  : platform::kInvalidSerial,
                                            what);
  if ((what & platform::kPurgeClearInput) != 0) ComReadAheadClear(com);
  return purged;
}
