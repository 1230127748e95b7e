/*
 * Builds request frames and checks the CRC of received ones. Both directions use the same CRC-16,
 * which runs from the start byte to the last data byte and is stored high byte first. The lookup
 * table is computed at compile time, so the CRC works even while other static objects are still
 * being constructed.
 */
#include "common/frame.h"

#include <array>
#include <cstring>

namespace {

// Entry i is what eight shifts make of i placed in the high byte: for i = 1 the set bit leaves at
// the eighth shift, giving 0x1021.
constexpr std::array<std::uint16_t, 256> MakeCrc16Table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    table[i] = crc;
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kTable = MakeCrc16Table();

}  // namespace

// A plain array cannot be initialised from a std::array, so ROW lists the elements, eight at a
// time.
const std::uint16_t Crc16Table[256] = {
#define ROW(i) kTable[i], kTable[i + 1], kTable[i + 2], kTable[i + 3], kTable[i + 4], kTable[i + 5], kTable[i + 6], kTable[i + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

// With the initial 0xC78C and byte 0xC0 the index is 0xC7 ^ 0xC0 = 7, and the result is 0x8C00 ^
// 0x70E7 = 0xFCE7.
void UpdateCrc16(std::uint8_t byte, std::uint16_t* crc, const std::uint16_t* table) {
  *crc = static_cast<std::uint16_t>((*crc << 8) ^ table[((*crc >> 8) ^ byte) & 0xFF]);
}

std::uint16_t CalcCrc16(int count, const std::uint8_t* bytes) {
  std::uint16_t crc = CRC16_INITIAL;
  for (int i = 0; i < count; ++i) UpdateCrc16(bytes[i], &crc);
  return crc;
}

int PrepareBytes(std::uint8_t address, std::uint8_t command, const std::uint8_t* data,
                 const int* length, std::uint8_t* out) {
  // Must be 0 to 65535 to fit the two length bytes; 300 is sent as 01 2C.
  const int n = *length;
  out[0] = FRAME_REQUEST_START;
  out[1] = address;
  out[2] = command;
  out[3] = static_cast<std::uint8_t>(n >> 8);
  out[4] = static_cast<std::uint8_t>(n & 0xFF);
  // The data may already lie in out from byte 5 on, but not in bytes 0 to 4, which are overwritten
  // by now.
  if (n > 0) std::memmove(out + FRAME_HEADER_SIZE, data, static_cast<std::size_t>(n));
  const std::uint16_t crc = CalcCrc16(n + FRAME_HEADER_SIZE, out);
  out[5 + n] = static_cast<std::uint8_t>(crc >> 8);
  out[6 + n] = static_cast<std::uint8_t>(crc & 0xFF);
  out[7 + n] = FRAME_REQUEST_END;
  return n + FRAME_OVERHEAD;
}

bool FrameCrcMatches(const std::uint8_t* frame, int length) {
  // Keeps the indexes below from going negative.
  if (length < FRAME_OVERHEAD) return false;
  const std::uint16_t crc = CalcCrc16(length - 3, frame);
  return frame[length - 3] == (crc >> 8) && frame[length - 2] == (crc & 0xFF);
}
