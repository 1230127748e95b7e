// The terminal frame's layout and the library's result codes, written once for every file.
#pragma once
#include <cstdint>

namespace zunela {

// Command groups: the head byte of a frame.
inline constexpr std::uint8_t head_dev = 0xF0;
inline constexpr std::uint8_t head_picc = 0xF1;
inline constexpr std::uint8_t head_icc = 0xF2;
inline constexpr std::uint8_t head_pre = 0xF3;

inline constexpr std::uint8_t cmd_type = 0x43;  // "C"
inline constexpr std::uint8_t resp_pos = 0x50;  // "P"
inline constexpr std::uint8_t resp_neg = 0x4E;  // "N"

// Where the fields of a frame stand. Both directions share the first eight bytes; the
// request's data follow at once, the reply's after the two status bytes. The CRC closes
// either frame.
inline constexpr std::uint32_t kFrameHead = 0;
inline constexpr std::uint32_t kFrameLength = 1;  // 32 bits, little-endian
inline constexpr std::uint32_t kFrameType = 5;
inline constexpr std::uint32_t kFrameCm = 6;
inline constexpr std::uint32_t kFramePm = 7;
inline constexpr std::uint32_t kRequestData = 8;
inline constexpr std::uint32_t kReplyStatusLow = 8;
inline constexpr std::uint32_t kReplyStatusHigh = 9;
inline constexpr std::uint32_t kReplyData = 10;
inline constexpr std::uint32_t kCrcSize = 2;

inline constexpr std::uint32_t kRequestOverhead = kRequestData + kCrcSize;  // 10
inline constexpr std::uint32_t kReplyOverhead = kReplyData + kCrcSize;      // 12
inline constexpr std::uint32_t kReplyHeaderSize = kFrameType;  // head and length: 5
// A request's length field counts type, cm, pm and the data.
inline constexpr std::uint32_t kRequestLengthBase = kRequestData - kFrameType;  // 3

// A card object's socket while no connection is open.
inline constexpr std::int32_t kClosedSocket = -1;

// Result codes.
enum : int {
  kOk = 0,
  kNoTerminalIp = 0x3004,
  kMissingArgument = 0x3007,
  kFileOpenFailed = 0x3009,
  kFileReadShort = 0x3010,
  kNoIpOrNotConnected = 0x4002,
  kNotConnected = 0x4003,
  kSocketFailed = 0x4004,
  kCloseFailed = 0x4006,
  kWaitFailed = 0x4007,
  kReplyTimeout = 0x4008,
  kSendFailed = 0x4009,
  kReceiveFailed = 0x4010,
  kWrongModel = 0x4011,
  kOutOfMemory = 0x4012,
  kBadCrc = 0x4013,
  kBadReply = 0x4014,
  kPeerClosed = 0x4016,
  kInvalidArgument = 0x4017,
};

// What an export returns of a code: its low 16 bits.
inline std::uint16_t card_result(int code) { return static_cast<std::uint16_t>(code & 0xFFFF); }

}  // namespace zunela
