// The serial send that both reader libraries build: every byte written within the line's
// write time-out for the bytes of the request.
#pragma once
#include <cstdint>

#include "platform/serial.h"

// The write time-out that the port's line has for count bytes: its write total constant
// plus count times its write total multiplier.
std::uint32_t SerialWriteLimitMs(platform::SerialHandle h, std::uint32_t count);

// Writes the bytes, each call writing the rest, and retries a write that wrote nothing up to
// maxEmptyWrites times; with drain it then waits for them to leave the port. One deadline,
// the line's write time-out for count bytes, holds for all of it. A count of 0 makes one
// empty write. false when a write fails, or when the deadline passes first.
bool SerialSendWithin(platform::SerialHandle h, const std::uint8_t* bytes, std::uint32_t count,
                      int maxEmptyWrites, bool drain);
