// One TCP connection per card object; one request frame and one reply frame per command,
// with no acknowledgements and no retries.
#include "zn_comm.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "crc16.h"
#include "zn_log.h"

namespace zunela {
namespace net = platform::net;

namespace {

void PutLe32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t GetLe32(const std::uint8_t* at) {
  return at[0] | static_cast<std::uint32_t>(at[1]) << 8 | static_cast<std::uint32_t>(at[2]) << 16 |
         static_cast<std::uint32_t>(at[3]) << 24;
}

#define ZN_ERROR(ip, ...)                                       \
  do {                                                          \
    if (log_sw >= 1) zn_log_str(kLogError, (ip), __VA_ARGS__);  \
  } while (0)

// Fails an open after the socket was made: nothing of it stays behind.
int AbandonSocket(card_obj* obj) {
  net::Close(obj->sock);
  obj->sock = -1;
  net::Cleanup();
  return kSocketFailed;
}

}  // namespace

int open_comm(const char* ip, int port, card_obj* obj) {
  if (ip == nullptr) {
    ZN_ERROR(ip, "IP Address is NULL");
    return kNoIpOrNotConnected;
  }
  if (!net::Startup()) {
    ZN_ERROR(ip, "WSAStartup Failed");
    return kNotConnected;
  }
  net::Socket s = net::TcpSocket();
  if (s == net::kInvalidSocket || s > INT32_MAX) {
    if (s != net::kInvalidSocket) net::Close(s);
    obj->sock = -1;
    ZN_ERROR(ip, "Socket Failed[%d]", net::LastError());
    net::Cleanup();
    return kSocketFailed;
  }
  obj->sock = static_cast<std::int32_t>(s);
  if (!net::SetReuseAddress(s, true)) {
    ZN_ERROR(ip, "Set Socket SO_REUSEADDR Failed[%d]", net::LastError());
    return AbandonSocket(obj);
  }
  if (!net::SetNoDelay(s, true)) {
    ZN_ERROR(ip, "Set Socket TCP_NODELAY Failed[%d]", net::LastError());
    return AbandonSocket(obj);
  }
  if (!net::SetKeepAlive(s, true)) {
    ZN_ERROR(ip, "Set Socket SO_KEEPALIVE Failed[%d]", net::LastError());
    return AbandonSocket(obj);
  }
  // Dotted text only, no name look-up. Text that is no address cannot be reached.
  std::uint32_t address = 0;
  bool connected = false;
  int error = net::kAddressNotAvailable;
  if (net::ParseIPv4(ip, &address)) {
    connected = net::Connect(s, address, static_cast<std::uint16_t>(port));
    if (!connected) error = net::LastError();
  }
  if (!connected) {
    ZN_ERROR(ip, "Connect Failed[%d]", error);
    return AbandonSocket(obj);
  }
  return kOk;
}

int close_comm(card_obj* obj) {
  // 0 is no socket: descriptor 0 is never handed out for one.
  if (obj->sock <= 0) return kOk;
  bool closed = net::Close(obj->sock);
  obj->sock = -1;
  net::Cleanup();
  return closed ? kOk : kCloseFailed;
}

void wipe_request_key(std::uint8_t* data, const comm_cmd& cmd) {
  if (data == nullptr || cmd.key_offset >= cmd.len) return;
  const std::uint32_t count = std::min(cmd.key_len, cmd.len - cmd.key_offset);
  volatile std::uint8_t* at = data + cmd.key_offset;
  for (std::uint32_t i = 0; i < count; ++i) at[i] = 0;
}

int write_comm_cmd(const char* name, net::Socket s, std::uint8_t head, comm_cmd cmd) {
  std::uint64_t total64 = static_cast<std::uint64_t>(cmd.len) + kRequestOverhead;
  std::uint8_t* frame = nullptr;
  if (total64 <= INT32_MAX) frame = static_cast<std::uint8_t*>(std::calloc(total64, 1));
  if (frame == nullptr) {
    ZN_ERROR(name, "Send Buffer Malloc Failed[%d]", net::kNoBuffers);
    return kOutOfMemory;
  }
  auto total = static_cast<std::uint32_t>(total64);
  frame[0] = head;
  PutLe32(frame + 1, cmd.len + 3);
  frame[5] = cmd.type;
  frame[6] = cmd.cm;
  frame[7] = cmd.pm;
  if (cmd.len != 0 && cmd.data != nullptr) std::memcpy(frame + 8, cmd.data, cmd.len);
  std::uint16_t crc = crc16(0, frame, cmd.len + 8);
  frame[total - 2] = static_cast<std::uint8_t>(crc);
  frame[total - 1] = static_cast<std::uint8_t>(crc >> 8);

  if (log_sw >= 2) {
    // A key would show in its bytes and, through the CRC, in bits of the check value.
    std::uint32_t keyLen = 0;
    if (cmd.key_offset < cmd.len) keyLen = std::min(cmd.key_len, cmd.len - cmd.key_offset);
    zn_log_hex(kLogInfo, name, frame, static_cast<int>(total), 8 + cmd.key_offset, keyLen,
               keyLen > 0 ? 2 : 0);
  }

  // A key the request carries does not stay behind in freed memory.
  const auto release = [&] {
    wipe_request_key(frame + 8, cmd);
    std::free(frame);
  };
  std::uint32_t sent = 0;
  while (sent < total) {
    int n = net::Send(s, frame + sent, static_cast<int>(total - sent));
    if (n < 0) {
      ZN_ERROR(name, "Send Failed ret = %d[%d]", n, net::LastError());
      release();
      return kSendFailed;
    }
    if (n == 0) {
      ZN_ERROR(name, "Send Disconnect ret = %d[%d]", n, net::LastError());
      release();
      return kPeerClosed;
    }
    sent += static_cast<std::uint32_t>(n);
  }
  release();
  return kOk;
}

namespace {

// Receives one reply frame for the request head into *buffer; *frameLength is its length
// field, checked to lie within what a reply can be.
int ReceiveFrame(const char* name, net::Socket s, std::uint8_t head, std::uint32_t waitMs,
                 std::uint8_t** buffer, std::uint32_t* frameLength) {
  std::uint32_t expected = UINT32_MAX;
  std::size_t received = 0;
  bool headerKnown = false;
  while (received < expected) {
    int ready = net::WaitReadable(s, waitMs);
    if (ready < 0) {
      ZN_ERROR(name, "Select Failed[%d]", net::LastError());
      return kWaitFailed;
    }
    if (ready == 0) {
      ZN_ERROR(name, "Select Timeout[%d]", 0);
      return kReplyTimeout;
    }
    std::uint8_t chunk[kReceiveChunk] = {};
    int n;
    do {
      n = net::Receive(s, chunk, sizeof chunk);
    } while (n < 0 && net::LastError() == net::kWouldBlock);
    if (n < 0) {
      int error = net::LastError();
      if (error == net::kTimedOut) {
        ZN_ERROR(name, "Recv Timeout[%d]", error);
        return kReplyTimeout;
      }
      ZN_ERROR(name, "Recv Failed[%d]", error);
      return kReceiveFailed;
    }
    if (n == 0) {
      ZN_ERROR(name, "Recv Disconnect[%d]", 0);
      return kPeerClosed;
    }
    auto* grown = static_cast<std::uint8_t*>(std::realloc(*buffer, received + n));
    if (grown == nullptr) {
      ZN_ERROR(name, "Realloc Recv Buff Failed");
      return kOutOfMemory;
    }
    *buffer = grown;
    std::memcpy(grown + received, chunk, static_cast<std::size_t>(n));
    received += static_cast<std::size_t>(n);

    if (!headerKnown) {
      if (grown[0] != head) {
        ZN_ERROR(name, "Recv Data Head Wrong[Head=%02x]", grown[0]);
        return kBadReply;
      }
      if (received >= kReplyHeaderSize) {
        expected = GetLe32(grown + 1);
        headerKnown = true;
        // A frame shorter than its fixed fields cannot be checked; one beyond the bound
        // would have us buffer whatever the terminal promises.
        if (expected < kReplyOverhead) {
          ZN_ERROR(name, "Recv Data Length Wrong[Len=%u]", expected);
          return kBadReply;
        }
        if (expected > kMaxReplyFrame) {
          ZN_ERROR(name, "Recv Data Length Wrong[Len=%u]", expected);
          return kOutOfMemory;
        }
      }
    }
  }
  *frameLength = expected;
  return kOk;
}

}  // namespace

int comm_execute_cmd(net::Socket s, std::uint8_t head, comm_cmd cmd, comm_resp* resp,
                     std::uint32_t timeout) {
  if (s < 0) return kNotConnected;
  std::uint32_t peer = 0;
  if (!net::PeerName(s, &peer, nullptr)) return kNoIpOrNotConnected;
  char name[16] = {};
  net::FormatIPv4(peer, name);
  std::uint32_t waitMs = timeout != 0 ? timeout : kDefaultWaitMs;

  // What waits on the socket now is left over from an earlier request (a late reply, the
  // tail of an over-long one); it must not be taken for the answer to this one.
  net::DiscardPending(s);

  int r = write_comm_cmd(name, s, head, cmd);
  if (r != kOk) return r;

  std::uint8_t* buffer = nullptr;
  std::uint32_t length = 0;
  r = ReceiveFrame(name, s, head, waitMs, &buffer, &length);
  if (r != kOk) {
    std::free(buffer);
    return r;
  }
  if (log_sw >= 2) zn_log_hex(kLogInfo, name, buffer, static_cast<int>(length));

  std::uint16_t computed = crc16(0, buffer, length - 2);
  std::uint16_t carried = static_cast<std::uint16_t>(buffer[length - 2] | buffer[length - 1] << 8);
  if (computed != carried) {
    ZN_ERROR(name, "Recv Data CRC Check Failed[CRC=%02x:%02x]", computed, carried);
    std::free(buffer);
    return kBadCrc;
  }
  if (buffer[6] != cmd.cm || buffer[7] != cmd.pm) {
    ZN_ERROR(name, "Recv Data cm/pm Wrong[cm=%02x:%02x,pm=%02x:%02x]", cmd.cm, buffer[6], cmd.pm,
             buffer[7]);
    std::free(buffer);
    return kBadReply;
  }
  std::uint8_t negative;
  if (buffer[5] == resp_neg) {
    negative = 1;
  } else if (buffer[5] == resp_pos) {
    negative = 0;
  } else {
    ZN_ERROR(name, "Data Command Head Wrong[Head=%02x]", buffer[5]);
    std::free(buffer);
    return kBadReply;
  }
  comm_resp out;
  out.negative = negative;
  out.type = buffer[5];
  out.cm = buffer[6];
  out.pm = buffer[7];
  out.status_low = buffer[8];
  out.status_high = buffer[9];
  out.len = length - kReplyOverhead;
  if (out.len != 0) {
    out.data = static_cast<std::uint8_t*>(std::malloc(out.len));
    if (out.data == nullptr) {
      ZN_ERROR(name, "Reply Data Malloc Failed");
      std::free(buffer);
      return kOutOfMemory;
    }
    std::memcpy(out.data, buffer + 10, out.len);
  }
  std::free(buffer);
  *resp = out;
  return kOk;
}

}  // namespace zunela
