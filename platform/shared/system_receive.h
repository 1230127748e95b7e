// The system's waits for bytes, one per kind of handle, written by each backend next to the
// rest of its serial and socket code.
#pragma once
#include <cstdint>

#include "platform/receive.h"

namespace platform {

Arrival SystemSerialReceive(std::intptr_t handle, void* buffer, int capacity, std::uint32_t waitMs);
Arrival SystemSocketReceive(std::intptr_t socket, bool datagram, void* buffer, int capacity,
                            std::uint32_t waitMs);

}  // namespace platform
