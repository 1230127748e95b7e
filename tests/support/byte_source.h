// A byte source that hands a test's script of arrivals to the frame readers, and the guard
// that puts it in place for the readers of the process while it lives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/receive.h"

namespace testlib {

// Hands out a script of arrivals, one per receive, and silence after it. Each arrival of
// bytes takes the next of the pieces; a piece larger than the room asked for is handed out
// in parts, as a stream would.
class ScriptedSource final : public platform::ByteSource {
 public:
  ScriptedSource(std::deque<platform::Arrival> arrivals, std::vector<std::vector<std::uint8_t>> pieces);
  // Only pieces of bytes, one arrival each.
  explicit ScriptedSource(std::vector<std::vector<std::uint8_t>> pieces);

  platform::Arrival Receive(platform::Endpoint, std::intptr_t, void* buffer, int capacity,
                            std::uint32_t waitMs) const override;

 private:
  mutable std::deque<platform::Arrival> arrivals_;
  mutable std::vector<std::vector<std::uint8_t>> pieces_;
  mutable std::size_t next_ = 0;
};

// An arrival of bytes, its count and sender filled in from the piece it hands out.
constexpr platform::Arrival kPiece{platform::Outcome::kBytes, 0, 0, 0};

using InPlace = platform::ByteSourceInPlace;

}  // namespace testlib
