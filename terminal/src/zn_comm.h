// The terminal frame, one request/reply exchange over TCP, and the library's codes.
#pragma once
#include <cstdint>

#include "platform/net.h"
#include "zunela/zunela.h"

namespace zunela {

// Command groups: the head byte of a frame.
inline constexpr std::uint8_t head_dev = 0xF0;
inline constexpr std::uint8_t head_picc = 0xF1;
inline constexpr std::uint8_t head_icc = 0xF2;
inline constexpr std::uint8_t head_pre = 0xF3;

inline constexpr std::uint8_t cmd_type = 0x43;  // "C"
inline constexpr std::uint8_t resp_pos = 0x50;  // "P"
inline constexpr std::uint8_t resp_neg = 0x4E;  // "N"

inline constexpr std::uint16_t kTerminalPort = 5600;
inline constexpr std::uint32_t kRequestOverhead = 10;  // head, length, type, cm, pm, CRC
inline constexpr std::uint32_t kReplyOverhead = 12;    // the same and the status
inline constexpr std::uint32_t kReplyHeaderSize = 5;   // head and length
inline constexpr int kReceiveChunk = 1024;
inline constexpr std::uint32_t kDefaultWaitMs = 20000;  // the wait when timeout is 0
// The largest reply frame taken in. The terminal's replies are short texts, listings and
// script output; a length field beyond this is refused before anything is buffered.
inline constexpr std::uint32_t kMaxReplyFrame = 64u * 1024u * 1024u;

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

struct comm_cmd {
  std::uint8_t type = cmd_type;
  std::uint8_t cm = 0;
  std::uint8_t pm = 0;
  std::uint32_t len = 0;
  std::uint8_t* data = nullptr;  // heap block of len bytes, freed with relese_data
  // Request data bytes that carry a caller's key: never shown in a frame dump.
  std::uint32_t key_offset = 0;
  std::uint32_t key_len = 0;
};

struct comm_resp {
  std::uint8_t negative = 0;
  std::uint8_t type = 0;
  std::uint8_t cm = 0;
  std::uint8_t pm = 0;
  std::uint8_t status_low = 0;
  std::uint8_t status_high = 0;
  std::uint32_t len = 0;
  std::uint8_t* data = nullptr;  // heap copy of the reply data, freed with relese_data
};

inline int terminal_status(const comm_resp& r) { return r.status_low + 256 * r.status_high; }

// Zeros the key bytes that cmd marks, in data: the request's own data block, or the request
// data inside a frame. Only bytes within cmd.len are touched, and the stores are volatile, so
// that the optimiser keeps them also right before the memory is freed.
void wipe_request_key(std::uint8_t* data, const comm_cmd& cmd);

int open_comm(const char* ip, int port, card_obj* obj);
int close_comm(card_obj* obj);
int write_comm_cmd(const char* name, platform::net::Socket s, std::uint8_t head, comm_cmd cmd);
int comm_execute_cmd(platform::net::Socket s, std::uint8_t head, comm_cmd cmd, comm_resp* resp,
                     std::uint32_t timeout);

}  // namespace zunela
