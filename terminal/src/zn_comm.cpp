// One TCP connection per card object; one request frame and one reply frame per command,
// with no acknowledgements and no retries.
#include "zn_comm.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "crc16.h"
#include "zn_bytes.h"
#include "zn_log.h"

namespace zunela {
namespace net = platform::net;

namespace {

#define ZN_ERROR(ip, ...)                                       \
  do {                                                          \
    if (log_sw >= 1) zn_log_str(kLogError, (ip), __VA_ARGS__);  \
  } while (0)

// Fails an open after the socket was made: nothing of it stays behind.
int AbandonSocket(card_obj* obj) {
  net::Close(obj->sock);
  obj->sock = kClosedSocket;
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
    obj->sock = kClosedSocket;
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
  obj->sock = kClosedSocket;
  net::Cleanup();
  return closed ? kOk : kCloseFailed;
}

void wipe_request_key(std::uint8_t* data, const comm_cmd& cmd) {
  const std::uint32_t count = request_key_length(cmd);
  if (data == nullptr || count == 0) return;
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
  frame[kFrameHead] = head;
  PutLe32(frame + kFrameLength, cmd.len + kRequestLengthBase);
  frame[kFrameType] = cmd.type;
  frame[kFrameCm] = cmd.cm;
  frame[kFramePm] = cmd.pm;
  if (cmd.len != 0 && cmd.data != nullptr) std::memcpy(frame + kRequestData, cmd.data, cmd.len);
  PutLe16(frame + total - kCrcSize, crc16(0, frame, total - kCrcSize));

  if (log_sw >= 2) {
    // A key would show in its bytes and, through the CRC, in bits of the check value.
    const std::uint32_t keyLen = request_key_length(cmd);
    zn_log_hex(kLogInfo, name, frame, static_cast<int>(total), kRequestData + cmd.key_offset,
               keyLen, keyLen > 0 ? kCrcSize : 0);
  }

  // A key the request carries does not stay behind in freed memory.
  const auto release = [&] {
    wipe_request_key(frame + kRequestData, cmd);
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

// The reply as it comes in: grown by reallocation to exactly the bytes received, and freed
// on every way out of the exchange.
class ReplyBuffer {
 public:
  ReplyBuffer() = default;
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;
  ~ReplyBuffer() { std::free(bytes_); }

  // false when memory is short; the bytes so far are kept.
  bool Append(const std::uint8_t* from, std::size_t n) {
    auto* grown = static_cast<std::uint8_t*>(std::realloc(bytes_, size_ + n));
    if (grown == nullptr) return false;
    bytes_ = grown;
    std::memcpy(bytes_ + size_, from, n);
    size_ += n;
    return true;
  }
  const std::uint8_t* data() const { return bytes_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
};

// Receives one reply frame for the request head into reply; *frameLength is its length
// field, checked to lie within what a reply can be.
int ReceiveFrame(const char* name, net::Socket s, std::uint8_t head, std::uint32_t waitMs,
                 ReplyBuffer* reply, std::uint32_t* frameLength) {
  std::uint32_t expected = UINT32_MAX;
  bool headerKnown = false;
  while (reply->size() < expected) {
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
    if (!reply->Append(chunk, static_cast<std::size_t>(n))) {
      ZN_ERROR(name, "Realloc Recv Buff Failed");
      return kOutOfMemory;
    }

    if (!headerKnown) {
      const std::uint8_t* frame = reply->data();
      if (frame[kFrameHead] != head) {
        ZN_ERROR(name, "Recv Data Head Wrong[Head=%02x]", frame[kFrameHead]);
        return kBadReply;
      }
      if (reply->size() >= kReplyHeaderSize) {
        expected = GetLe32(frame + kFrameLength);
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
  char name[kAddressTextRoom] = {};
  net::FormatIPv4(peer, name);
  std::uint32_t waitMs = timeout != 0 ? timeout : kDefaultWaitMs;

  // What waits on the socket now is left over from an earlier request (a late reply, the
  // tail of an over-long one); it must not be taken for the answer to this one.
  net::DiscardPending(s);

  int r = write_comm_cmd(name, s, head, cmd);
  if (r != kOk) return r;

  ReplyBuffer reply;
  std::uint32_t length = 0;
  r = ReceiveFrame(name, s, head, waitMs, &reply, &length);
  if (r != kOk) return r;
  const std::uint8_t* frame = reply.data();
  if (log_sw >= 2) zn_log_hex(kLogInfo, name, frame, static_cast<int>(length));

  std::uint16_t computed = crc16(0, frame, length - kCrcSize);
  std::uint16_t carried = GetLe16(frame + length - kCrcSize);
  if (computed != carried) {
    ZN_ERROR(name, "Recv Data CRC Check Failed[CRC=%02x:%02x]", computed, carried);
    return kBadCrc;
  }
  if (frame[kFrameCm] != cmd.cm || frame[kFramePm] != cmd.pm) {
    ZN_ERROR(name, "Recv Data cm/pm Wrong[cm=%02x:%02x,pm=%02x:%02x]", cmd.cm, frame[kFrameCm],
             cmd.pm, frame[kFramePm]);
    return kBadReply;
  }
  std::uint8_t negative;
  if (frame[kFrameType] == resp_neg) {
    negative = 1;
  } else if (frame[kFrameType] == resp_pos) {
    negative = 0;
  } else {
    ZN_ERROR(name, "Data Command Head Wrong[Head=%02x]", frame[kFrameType]);
    return kBadReply;
  }
  comm_resp out;
  out.negative = negative;
  out.type = frame[kFrameType];
  out.cm = frame[kFrameCm];
  out.pm = frame[kFramePm];
  out.status_low = frame[kReplyStatusLow];
  out.status_high = frame[kReplyStatusHigh];
  out.len = length - kReplyOverhead;
  if (out.len != 0) {
    out.data = static_cast<std::uint8_t*>(std::malloc(out.len));
    if (out.data == nullptr) {
      ZN_ERROR(name, "Reply Data Malloc Failed");
      return kOutOfMemory;
    }
    std::memcpy(out.data, frame + kReplyData, out.len);
  }
  *resp = out;
  return kOk;
}

}  // namespace zunela
