// The waits for bytes, dispatched to the source in place: the system's own, or one that a
// test or a fuzz target put there to deliver bytes of its own.
#include "platform/receive.h"

#include <atomic>

#include "platform/net.h"
#include "system_receive.h"

namespace platform {
namespace {

std::atomic<const ByteSource*> g_source{nullptr};

Arrival SystemReceive(Endpoint endpoint, std::intptr_t handle, void* buffer, int capacity, std::uint32_t waitMs,
                      Expect expect) {
  switch (endpoint) {
    case Endpoint::kSerial:
      return SystemSerialReceive(handle, buffer, capacity, waitMs, expect != Expect::kAny);
    case Endpoint::kStream: return SystemSocketReceive(handle, false, buffer, capacity, waitMs, expect);
    case Endpoint::kDatagram: return SystemSocketReceive(handle, true, buffer, capacity, waitMs, expect);
  }
  return Arrival{Outcome::kFailed, 0, net::kInvalidArgument, 0};
}

// True for a failure of the handle itself (not open, not a socket, not connected, or a read
// failure the system does not explain): every later receive would fail the same way at once.
// A datagram that was too long, a reset or a lost connection is no lasting failure.
bool FailureIsLasting(const Arrival& arrival) {
  if (arrival.outcome != Outcome::kFailed) return false;
  switch (arrival.error) {
    case net::kBadHandle: case net::kNotSocket: case net::kFault: case net::kInvalidArgument:
    case net::kNotConnected: case net::kNotInitialised: case net::kOther:
      return true;
    default:
      return false;
  }
}

}  // namespace

Arrival ByteSource::Peek(std::intptr_t, void*, int, std::uint32_t) const {
  return Arrival{Outcome::kFailed, 0, net::kInvalidArgument, 0};
}

void SetByteSource(const ByteSource* source) { g_source.store(source, std::memory_order_release); }

Arrival ReceiveWithin(Endpoint endpoint, std::intptr_t handle, void* buffer, int capacity,
                      std::uint32_t waitMs, OnFailure onFailure, Expect expect) {
  const std::uint32_t start = onFailure == OnFailure::kSilence ? TickCount() : 0;
  const ByteSource* source = g_source.load(std::memory_order_acquire);
  // A source put in place delivers its own bytes: how the system is asked is nothing to it.
  const Arrival a = source != nullptr
                        ? source->Receive(endpoint, handle, buffer, capacity, waitMs)
                        : SystemReceive(endpoint, handle, buffer, capacity, waitMs, expect);
  if (onFailure == OnFailure::kSilence && FailureIsLasting(a) && waitMs > 0) {
    // Rather the rest of the wait in one sleep than the same failure again and again.
    const std::uint32_t spent = TickCount() - start;
    if (spent < waitMs) SleepMs(waitMs - spent);
  }
  return a;
}

Arrival PeekWithin(std::intptr_t socket, void* buffer, int capacity, std::uint32_t waitMs) {
  const ByteSource* source = g_source.load(std::memory_order_acquire);
  return source != nullptr ? source->Peek(socket, buffer, capacity, waitMs)
                           : SystemSocketReceive(socket, false, buffer, capacity, waitMs, Expect::kLater, true);
}

}  // namespace platform
