// The reader frame: request C0 addr cmd lenHi lenLo data crcHi crcLo C1, answer the same
// between C2 and C3 with a status byte in the command's place.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr std::uint8_t FRAME_REQUEST_START = 0xC0;
inline constexpr std::uint8_t FRAME_REQUEST_END = 0xC1;
inline constexpr std::uint8_t FRAME_REPLY_START = 0xC2;
inline constexpr std::uint8_t FRAME_REPLY_END = 0xC3;
// Start, address, command or status, two length bytes.
inline constexpr int FRAME_HEADER_SIZE = 5;
// Header, CRC and end byte around the data.
inline constexpr int FRAME_OVERHEAD = 8;
inline constexpr std::uint8_t MAC_NO_ANY = 0xFF;

// Status bytes of an answer.
inline constexpr std::uint8_t MARK_OK = 0x00;
inline constexpr std::uint8_t MARK_ACK = 0xAC;
inline constexpr std::uint8_t MARK_RESEND = 0xCE;

inline constexpr std::uint16_t CRC16_INITIAL = 0xC78C;

// The reader's acknowledgement and the host's request to repeat the last answer.
inline constexpr std::uint8_t AckFrame[9] = {0xC2, 0xFF, 0xAC, 0x00, 0x01, 0x54, 0x3C, 0x51, 0xC3};
inline constexpr std::uint8_t RereadRequest[8] = {0xC0, 0xFF, 0xE8, 0x00, 0x00, 0xB7, 0xED, 0xC1};

// The 256-entry table of polynomial 0x1021, most significant bit first.
extern const std::uint16_t Crc16Table[256];

void UpdateCrc16(std::uint8_t byte, std::uint16_t* crc, const std::uint16_t* table = Crc16Table);
// CRC-16 over count bytes from the frame's start byte.
std::uint16_t CalcCrc16(int count, const std::uint8_t* bytes);

// Builds a request frame into out (room for *length + 8 bytes) and returns its length.
int PrepareBytes(std::uint8_t address, std::uint8_t command, const std::uint8_t* data,
                 const int* length, std::uint8_t* out);

// The total length that a frame's header announces: byte 3 * 256 + byte 4 + 8.
inline int FrameLengthFromHeader(const std::uint8_t* header) {
  return header[3] * 256 + header[4] + FRAME_OVERHEAD;
}

// True when the CRC of the first length - 3 bytes matches bytes length - 3 and length - 2.
bool FrameCrcMatches(const std::uint8_t* frame, int length);
