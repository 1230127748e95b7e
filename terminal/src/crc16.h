// CRC-16/XMODEM of the terminal protocol: polynomial 0x1021, initial value given by the
// caller (always 0), no reflection, no final XOR.
#pragma once
#include <cstdint>

namespace zunela {

std::uint16_t crc16(std::uint16_t crc, const std::uint8_t* bytes, std::uint32_t count);

}  // namespace zunela
