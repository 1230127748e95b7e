// The system's waits for bytes, one per kind of handle, written by each backend next to the
// rest of its serial and socket code.
#pragma once
#include <cstdint>

#include "platform/receive.h"

namespace platform {

// waitFirst: Expect::kLater, a wait on the handle before the first look at it.
Arrival SystemSerialReceive(std::intptr_t handle, void* buffer, int capacity, std::uint32_t waitMs,
                            bool waitFirst = false);
// peek: the bytes shown stay in the socket.
Arrival SystemSocketReceive(std::intptr_t socket, bool datagram, void* buffer, int capacity,
                            std::uint32_t waitMs, Expect expect = Expect::kAny, bool peek = false);

}  // namespace platform
