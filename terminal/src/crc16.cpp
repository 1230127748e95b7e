/*
 * Computes the check value of a protocol frame one byte at a time from a 256-entry table built at
 * compile time; passing an earlier result back in continues it over the next block.
 */
#include "crc16.h"

#include <array>

namespace zunela {
namespace {

constexpr std::array<std::uint16_t, 256> MakeTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    table[i] = static_cast<std::uint16_t>(crc);
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> crc16_table = MakeTable();

}  // namespace

std::uint16_t crc16(std::uint16_t crc, const std::uint8_t* bytes, std::uint32_t count) {
  // A null block leaves the value unchanged.
  if (bytes == nullptr) return crc;
  for (std::uint32_t i = 0; i < count; ++i)
    crc = static_cast<std::uint16_t>((crc << 8) ^ crc16_table[((crc >> 8) ^ bytes[i]) & 0xFF]);
  return crc;
}

}  // namespace zunela
