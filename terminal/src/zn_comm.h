// The request and reply records and one request/reply exchange over TCP.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/net.h"
#include "zn_codes.h"
#include "zunela/zunela.h"

namespace zunela {

inline constexpr std::uint16_t kTerminalPort = 5600;
inline constexpr std::size_t kAddressTextRoom = 16;  // dotted IPv4 text with its zero
inline constexpr int kReceiveChunk = 1024;
inline constexpr std::uint32_t kDefaultWaitMs = 20000;  // the wait when timeout is 0
// The largest reply frame taken in. The terminal's replies are short texts, listings and
// script output; a length field beyond this is refused before anything is buffered.
inline constexpr std::uint32_t kMaxReplyFrame = 64u * 1024u * 1024u;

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

// How many of the key bytes that cmd marks lie within its cmd.len request bytes.
inline std::uint32_t request_key_length(const comm_cmd& cmd) {
  return cmd.key_offset < cmd.len ? std::min(cmd.key_len, cmd.len - cmd.key_offset) : 0;
}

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
