#include "byte_source.h"

#include <algorithm>

#include "platform/net.h"
#include "platform/time.h"

namespace testlib {

ScriptedSource::ScriptedSource(std::deque<platform::Arrival> arrivals, std::vector<std::vector<std::uint8_t>> pieces)
    : arrivals_(std::move(arrivals)), pieces_(std::move(pieces)) {}

ScriptedSource::ScriptedSource(std::vector<std::vector<std::uint8_t>> pieces)
    : arrivals_(pieces.size(), kPiece), pieces_(std::move(pieces)) {}

platform::Arrival ScriptedSource::Receive(platform::Endpoint, std::intptr_t, void* buffer, int capacity,
                                          std::uint32_t waitMs) const {
  if (arrivals_.empty()) {
    platform::SleepMs(waitMs);
    return platform::Arrival{};
  }
  platform::Arrival a = arrivals_.front();
  if (a.outcome != platform::Outcome::kBytes) {
    arrivals_.pop_front();
    return a;
  }
  std::vector<std::uint8_t>& b = pieces_[next_];
  a.count = std::min(static_cast<int>(b.size()), capacity);
  std::copy(b.begin(), b.begin() + a.count, static_cast<std::uint8_t*>(buffer));
  b.erase(b.begin(), b.begin() + a.count);
  if (b.empty()) {
    arrivals_.pop_front();
    ++next_;
  }
  a.from = platform::net::MakeIPv4(127, 0, 0, 1);
  return a;
}

}  // namespace testlib
