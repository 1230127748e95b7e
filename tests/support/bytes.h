// Byte strings as the tests build and take apart the frames they expect.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "sim/reader.h"

namespace testlib {

using Bytes = std::vector<std::uint8_t>;

// n bytes, each step more than the one before (modulo 256), from first: every position
// tells itself apart, so a byte copied to the wrong place shows.
Bytes Pattern(std::size_t n, std::uint8_t first, std::uint8_t step);

// a, then b (then each further part).
Bytes Concat(Bytes a, const Bytes& b);
Bytes Concat(std::initializer_list<Bytes> parts);

// n bytes of b from at.
Bytes Slice(const Bytes& b, std::size_t at, std::size_t n);

// The four bytes of v, high byte first.
Bytes BigEndian(std::uint32_t v);

// The sum of all bytes in 16 bits, high byte first: the check that ends a firmware image.
Bytes Sum16(const Bytes& image);

// The command byte of each request, in order.
Bytes Commands(const std::vector<sim::Request>& requests);

// A caller's buffer, filled with the guard value first so that any byte written shows.
template <std::uint8_t kGuard, std::size_t kSize = 300>
struct GuardedBuffer {
  GuardedBuffer() { bytes.fill(kGuard); }
  std::uint8_t* data() { return bytes.data(); }
  Bytes First(std::size_t n) const { return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)); }
  bool UntouchedFrom(std::size_t at) const {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(),
                       [](std::uint8_t b) { return b == kGuard; });
  }
  std::array<std::uint8_t, kSize> bytes;
};

}  // namespace testlib
