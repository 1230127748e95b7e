// A source of bytes (platform/receive.h) for the frame reader targets: every wait of a
// reader is answered from the fuzz input, as the link would answer it. Each receive takes
// one control byte:
//   c & 7 == 0: nothing comes within the wait (the fake clock moves past it);
//   1: the peer closed the connection (a stream; a wait in vain elsewhere);
//   2: the receive fails, with an error picked by the next byte;
//   3: one more reaction (reader_replies.h) joins the bytes that wait, then as 4..7;
//   4..7: bytes. On a serial port or a stream, a piece of what waits (a reaction is taken
//         when nothing does): c >> 3 + 1 bytes, all that fits for c >> 3 == 31. On UDP, one
//         reaction as a whole datagram, from the reader's address unless c & 8.
// A look at a stream takes a control byte alike and shows all that waits, taking none of it.
// Every receive must stay inside a buffer the target has declared, with the room it has:
// a reader that asks for more than its buffer holds fails the check even where the bytes
// would not reach past it. A target that runs a reader over buffers of the library's own
// (its stack) leaves those to the sanitizers instead.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "platform/net.h"
#include "platform/receive.h"
#include "platform/time.h"
#include "reader_replies.h"

namespace link_bytes {

class FuzzSource final : public platform::ByteSource {
 public:
  FuzzSource(reader_replies::Input& in, std::uint32_t reader, std::uint32_t other)
      : in_(in), reader_(reader), other_(other) {}

  // A buffer a reader may receive into.
  void Allow(const void* begin, std::size_t size) {
    regions_.push_back({static_cast<const std::uint8_t*>(begin), size});
  }

  // Buffers that were not declared pass too.
  void AllowAny() { any_ = true; }

  platform::Arrival Receive(platform::Endpoint endpoint, std::intptr_t, void* buffer, int capacity,
                            std::uint32_t waitMs) const override {
    using platform::Arrival;
    using platform::Outcome;
    FUZZ_CHECK(capacity >= 0);
    // A serial read lands in the port's read-ahead block, which hands the readers no more
    // than they ask for; that copy is the one to watch, and the sanitizer does.
    FUZZ_CHECK(capacity == 0 || any_ || endpoint == platform::Endpoint::kSerial ||
               Inside(buffer, static_cast<std::size_t>(capacity)));
    const std::uint8_t c = in_.Byte();
    switch (c & 7) {
      case 0: return Nothing(waitMs);
      case 1:
        if (endpoint == platform::Endpoint::kStream) return Arrival{Outcome::kClosed, 0, 0, 0};
        return Nothing(waitMs);
      case 2: return Failure(endpoint, in_.Byte());
      case 3: Append(reader_replies::Reaction(in_)); break;
      default: break;
    }
    if (endpoint == platform::Endpoint::kDatagram) {
      const std::vector<std::uint8_t> datagram = reader_replies::Reaction(in_);
      const std::uint32_t from = (c & 8) != 0 ? other_ : reader_;
      // The system drops a datagram too large for the buffer rather than cut it.
      if (datagram.size() > static_cast<std::size_t>(capacity))
        return Arrival{Outcome::kFailed, 0, platform::net::kMessageTooLong, from};
      if (!datagram.empty()) std::memcpy(buffer, datagram.data(), datagram.size());
      return Arrival{Outcome::kBytes, static_cast<int>(datagram.size()), 0, from};
    }
    if (capacity == 0) return Arrival{Outcome::kBytes, 0, 0, 0};
    if (pending_.size() == taken_) Append(reader_replies::Reaction(in_));
    const std::size_t waiting = pending_.size() - taken_;
    if (waiting == 0) return Nothing(waitMs);
    const std::size_t piece = (c >> 3) == 31 ? waiting : static_cast<std::size_t>(c >> 3) + 1;
    const std::size_t n = std::min({piece, waiting, static_cast<std::size_t>(capacity)});
    std::memcpy(buffer, pending_.data() + taken_, n);
    taken_ += n;
    return Arrival{Outcome::kBytes, static_cast<int>(n), 0, 0};
  }

  // The buffer of a look is the reader's own, on its stack: the sanitizers watch it.
  platform::Arrival Peek(std::intptr_t, void* buffer, int capacity, std::uint32_t waitMs) const override {
    using platform::Arrival;
    using platform::Outcome;
    FUZZ_CHECK(capacity >= 0);
    const std::uint8_t c = in_.Byte();
    switch (c & 7) {
      case 0: return Nothing(waitMs);
      case 1: return Arrival{Outcome::kClosed, 0, 0, 0};
      case 2: return Failure(platform::Endpoint::kStream, in_.Byte());
      case 3: Append(reader_replies::Reaction(in_)); break;
      default: break;
    }
    if (pending_.size() == taken_) Append(reader_replies::Reaction(in_));
    const std::size_t n = std::min(pending_.size() - taken_, static_cast<std::size_t>(capacity));
    if (n == 0) return Nothing(waitMs);
    std::memcpy(buffer, pending_.data() + taken_, n);
    return Arrival{Outcome::kBytes, static_cast<int>(n), 0, 0};
  }

 private:
  struct Region {
    const std::uint8_t* begin;
    std::size_t size;
  };

  bool Inside(const void* buffer, std::size_t count) const {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    for (const Region& r : regions_) {
      if (p >= r.begin && p <= r.begin + r.size && count <= static_cast<std::size_t>(r.begin + r.size - p))
        return true;
    }
    return false;
  }

  void Append(const std::vector<std::uint8_t>& bytes) const {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken_));
    taken_ = 0;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  }

  // The wait passes on the fake clock, at once.
  static platform::Arrival Nothing(std::uint32_t waitMs) {
    platform::SleepMs(std::max<std::uint32_t>(waitMs, 1));
    return platform::Arrival{};
  }

  static platform::Arrival Failure(platform::Endpoint endpoint, std::uint8_t pick) {
    namespace net = platform::net;
    // A serial port fails only with these two; a socket with any of the rest too.
    static constexpr int kErrors[] = {net::kBadHandle, net::kOther, net::kConnectionReset, net::kNetDown,
                                      net::kConnectionAborted, net::kNetReset, net::kShutdown,
                                      net::kTimedOut, net::kWouldBlock, net::kInterrupted,
                                      net::kMessageTooLong, net::kNotConnected, net::kNotSocket,
                                      net::kNoBuffers};
    const std::size_t count = endpoint == platform::Endpoint::kSerial ? 2 : std::size(kErrors);
    return platform::Arrival{platform::Outcome::kFailed, 0, kErrors[pick % count], 0};
  }

  reader_replies::Input& in_;
  std::uint32_t reader_;
  std::uint32_t other_;
  std::vector<Region> regions_;
  bool any_ = false;
  mutable std::vector<std::uint8_t> pending_;
  mutable std::size_t taken_ = 0;
};

// Puts a source in place for one input and the system's back after it.
using SourceInPlace = platform::ByteSourceInPlace;

}  // namespace link_bytes
