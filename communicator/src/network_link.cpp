// The network links over sockets: TCP frames, UDP datagrams and each UDP connection's buffer.
#include "network_link.h"

#include <algorithm>
#include <cstring>

#include "common/frame.h"
#include "common/hex.h"
#include "log_file.h"
#include "platform/receive.h"
#include "platform/time.h"
#include "serial_port.h"

namespace net = platform::net;

namespace {

// The receive time-out of Krelvo's own sockets, TCP as UDP. No reader loops on it; each ends
// at its own limit.
constexpr std::uint32_t kOwnSocketTimeoutMs = UDP_RECEIVE_WAIT_MS;
constexpr int kAckFrameLength = static_cast<int>(sizeof AckFrame);
// The UDP readers' log lines show at most this many bytes of a frame too long for them.
constexpr int kUdpDumpLimit = 290;

// A receive from one of Krelvo's own sockets: a wait as long as the socket's time-out is the
// receive's own, one system call where a wait and a receive are two; the caller asks again
// for the rest of its wait.
platform::Arrival OwnSocketReceive(platform::Endpoint endpoint, net::Socket s, void* buffer, int capacity,
                                   std::uint32_t waitMs, platform::OnFailure onFailure, platform::Expect expect) {
  if (waitMs >= kOwnSocketTimeoutMs) {
    waitMs = kOwnSocketTimeoutMs;
    expect = platform::Expect::kOwnWait;
  }
  return platform::ReceiveWithin(endpoint, s, buffer, capacity, waitMs, onFailure, expect);
}

// Compares the address only, not the port. A null or unreadable address text matches no sender.
bool SenderIsReader(std::uint32_t from, const char* readerIp) {
  std::uint32_t reader = 0;
  return readerIp != nullptr && net::ParseIPv4(readerIp, &reader) && reader == from;
}

// Takes what the stream delivers, asking each time for the bytes missing to ask, until need
// bytes are held: 0, or -11 (the reader closed the connection), -13 (a receive failed), -1 (a
// wait that brought nothing ended past the limit). expect: of the first receive.
int TcpFill(net::Socket s, std::uint8_t* buffer, int* held, int need, int ask, const platform::Deadline& limit,
            platform::Expect expect = platform::Expect::kAny) {
  while (*held < need) {
    const platform::Arrival a = OwnSocketReceive(platform::Endpoint::kStream, s, buffer + *held, ask - *held,
                                                 limit.Left(), platform::OnFailure::kReport, expect);
    expect = platform::Expect::kAny;
    switch (a.outcome) {
      case platform::Outcome::kBytes: *held += a.count; break;
      case platform::Outcome::kClosed: return LINK_ERR_CLOSED;
      case platform::Outcome::kFailed: return LINK_ERR_IO;
      case platform::Outcome::kTimedOut:
        if (limit.Passed()) return LINK_ERR_TIMEOUT;
        break;
    }
  }
  return 0;
}

}  // namespace

int OpenWinSocketEnv() { return net::Startup() ? 0 : LINK_ERR_NO_SOCKETS; }

int CloseSocket(net::Socket s) {
  if (s == 0) return 0;
  return net::Close(s) ? 0 : LINK_ERR_CLOSE;
}

int TcpConnect(const char* ip, std::uint16_t port, int seconds, net::Socket* out) {
  std::uint32_t address = 0;
  if (ip == nullptr || !net::ParseIPv4(ip, &address)) return LINK_ERR_ADDRESS;
  net::Socket s = net::TcpSocket();
  if (s == net::kInvalidSocket) return LINK_ERR_NO_SOCKET;
  // A refused connection fails at once; only silence waits out the limit.
  std::uint32_t ms = seconds > 0 ? static_cast<std::uint32_t>(seconds) * 1000u : 0u;
  if (!net::ConnectWithin(s, address, port, ms)) {
    net::Close(s);
    return LINK_ERR_NOT_CONNECTED;
  }
  *out = s;
  if (!net::SetReceiveTimeout(s, kOwnSocketTimeoutMs) || !net::SetNoDelay(s, true)) {
    *out = 0;
    TcpClose(s);
    return LINK_ERR_OPTION;
  }
  net::SetLinger(s, true, 0);
  return 0;
}

int TcpClose(net::Socket s) {
  if (s == 0) return 0;  // 0 is no socket, never a descriptor to close
  net::ShutdownBoth(s);
  return net::Close(s) ? 0 : LINK_ERR_TCP_CLOSE;
}

int TcpReadFrame(net::Socket s, std::uint32_t t1, std::uint32_t t2, std::uint8_t* buffer, int capacity,
                 platform::Expect expect, TcpFirstRead first) {
  const platform::Deadline limit(t1 + t2);
  if (buffer == nullptr || capacity < FRAME_HEADER_SIZE) return LINK_ERR_TOO_LONG;
  buffer[0] = 0;
  int held = 0;
  const int headerAsk = first == TcpFirstRead::kAll             ? capacity
                        : first == TcpFirstRead::kAcknowledgement ? std::min(kAckFrameLength, capacity)
                                                                  : FRAME_HEADER_SIZE;
  if (int r = TcpFill(s, buffer, &held, FRAME_HEADER_SIZE, headerAsk, limit, expect)) return r;
  const int length = FrameLengthFromHeader(buffer);
  if (length > TCP_MAX_REPLY || length > capacity) return LINK_ERR_TOO_LONG;
  if (int r = TcpFill(s, buffer, &held, length, length, limit)) return r;
  if (!FrameCrcMatches(buffer, length) || buffer[2] == MARK_RESEND || buffer[length - 1] != FRAME_REPLY_END ||
      buffer[0] != FRAME_REPLY_START)
    return LINK_ERR_DAMAGED;
  return length;
}

int UdpOpenSocket(net::Socket* out) {
  net::Socket s = net::UdpSocket();
  if (s == net::kInvalidSocket) return LINK_ERR_NO_SOCKET;
  if (!net::Bind(s, 0, 0)) {
    int error = net::LastError();
    net::Close(s);
    return error;
  }
  *out = s;
  return 0;
}

int UdpOpenLocalSocket(net::Socket* out) {
  net::Socket s = 0;
  if (UdpOpenSocket(&s) != 0) return LINK_ERR_OPTION;
  if (!net::SetReceiveTimeout(s, kOwnSocketTimeoutMs)) {
    net::Close(s);
    return LINK_ERR_OPTION;
  }
  *out = s;
  return 0;
}

int UdpSendBytes(net::Socket s, const char* ip, int port, const std::uint8_t* bytes, int count) {
  if (count < 1) return 0;
  std::uint32_t address = 0;
  if (ip == nullptr || !net::ParseIPv4(ip, &address)) return LINK_ERR_SEND;
  return net::SendTo(s, bytes, count, address, static_cast<std::uint16_t>(port)) > 0 ? 0 : LINK_ERR_SEND;
}

// The old bytes stay in data; a count of 0 is what makes the next UdpRxRead receive afresh.
void UdpRxReset(UdpConn& conn) {
  conn.rx.count = 0;
  conn.rx.offset = 0;
}

int UdpRxRead(UdpConn& conn, std::uint8_t* destination, int n, std::uint32_t waitMs, platform::Expect expect) {
  UdpRxBuffer& rx = conn.rx;
  if (n < 1) return 0;
  if (rx.count <= 0) {
    const platform::Arrival a = OwnSocketReceive(platform::Endpoint::kDatagram, conn.socket, rx.data, UDP_RX_CAPACITY,
                                                 waitMs, platform::OnFailure::kSilence, expect);
    if (a.outcome != platform::Outcome::kBytes) return LINK_ERR_TIMEOUT;
    if (a.count == 0) return 0;
    if (!SenderIsReader(a.from, conn.ip)) return LINK_ERR_TIMEOUT;  // not our reader: as if nothing came
    rx.count = a.count;
    rx.offset = 0;
  }
  int give = std::min(rx.count, n);
  std::memcpy(destination, rx.data + rx.offset, static_cast<std::size_t>(give));
  rx.count -= give;
  rx.offset = rx.count == 0 ? 0 : rx.offset + give;
  return give;
}

void UdpDrain(UdpConn& conn) {
  std::uint8_t scratch[SERIAL_MAX_REPLY];
  const platform::Deadline limit(UDP_DRAIN_LIMIT_MS);
  // A reader that never stops sending must not hold the caller: bounded in time and count.
  for (int i = 0; i < UDP_DRAIN_MAX_READS && !limit.Passed(); ++i) {
    if (UdpRxRead(conn, scratch, sizeof scratch) < 1) return;
  }
  UdpRxReset(conn);
}

int UdpConnReadFrame(UdpConn& conn, std::uint32_t t1, std::uint32_t t2, std::uint8_t* buffer, int capacity,
                     platform::Expect expect) {
  const platform::Deadline limit(t1 + t2);
  if (buffer == nullptr || capacity < FRAME_HEADER_SIZE) return LINK_ERR_TOO_LONG;
  auto timedOut = [&](int held) {
    LogFailure(nullptr, "ip:%s,port:%d,recInvalid=%s", conn.ip, conn.port, HexText(buffer, held).c_str());
    return LINK_ERR_TIMEOUT;
  };
  int held = 0;
  while (held < FRAME_HEADER_SIZE) {
    int r = UdpRxRead(conn, buffer + held, FRAME_HEADER_SIZE - held, limit.Left(), expect);
    expect = platform::Expect::kAny;  // a wait has been made
    if (r > 0) held += r;
    if (held >= FRAME_HEADER_SIZE) break;
    if (r < 1 && limit.Passed()) return timedOut(held);
  }
  const int length = FrameLengthFromHeader(buffer);
  if (length > SERIAL_MAX_REPLY || length > capacity) {
    int room = std::min(kUdpDumpLimit, capacity) - held;
    if (room > 0) {
      int r = UdpRxRead(conn, buffer + held, room);
      if (r > 0) held += r;
    }
    // Only what came from the reader: the rest of the buffer may hold the caller's request.
    LogFailure(nullptr, "ip:%s,port:%d,recInvalid=%s", conn.ip, conn.port, HexText(buffer, held).c_str());
    UdpDrain(conn);
    return LINK_ERR_TOO_LONG;
  }
  while (held < length) {
    int r = UdpRxRead(conn, buffer + held, length - held, limit.Left());
    if (r > 0) held += r;
    if (held >= length) break;
    if (r < 1 && limit.Passed()) return timedOut(held);
  }
  const int dump = std::min(length, LOG_DUMP_LIMIT);
  if (!FrameCrcMatches(buffer, length) || buffer[length - 1] != FRAME_REPLY_END || buffer[0] != FRAME_REPLY_START) {
    LogFailure(nullptr, "ip:%s,port:%d recInvalid=%s", conn.ip, conn.port, HexText(buffer, dump).c_str());
    UdpDrain(conn);
    return LINK_ERR_DAMAGED;
  }
  if (buffer[2] == MARK_RESEND) {
    LogFailure(nullptr, "ip:%s,port:%d recCE:%s", conn.ip, conn.port, HexText(buffer, dump).c_str());
    return LINK_ERR_RESEND;
  }
  return length;
}

int UdpReadFrame(net::Socket s, const char* readerIp, std::uint32_t t1, std::uint32_t t2, std::uint8_t* buffer,
                 int capacity) {
  const platform::Deadline limit(t1 + t2);
  if (buffer == nullptr || capacity < FRAME_HEADER_SIZE) return LINK_ERR_TOO_LONG;
  int held = 0;
  platform::Expect expect = platform::Expect::kLater;
  while (held < FRAME_HEADER_SIZE) {
    const platform::Arrival a = platform::ReceiveWithin(platform::Endpoint::kDatagram, s, buffer + held, capacity - held,
                                                        limit.Left(), platform::OnFailure::kSilence, expect);
    expect = platform::Expect::kAny;
    int r = 0;
    if (a.outcome == platform::Outcome::kBytes && SenderIsReader(a.from, readerIp)) r = a.count;
    held += r;
    if (held >= FRAME_HEADER_SIZE) break;
    if (r < 1 && limit.Passed()) return LINK_ERR_TIMEOUT;
  }
  const int length = FrameLengthFromHeader(buffer);
  if (length > SERIAL_MAX_REPLY || length > capacity) {
    LogLine(nullptr, "%s", HexText(buffer, std::min(held, kUdpDumpLimit)).c_str());
    return LINK_ERR_TOO_LONG;
  }
  // No wait for more datagrams: a frame that came short is damaged.
  if (held < length || !FrameCrcMatches(buffer, length)) return LINK_ERR_DAMAGED;
  if (buffer[2] == MARK_RESEND) return LINK_ERR_RESEND;
  return length;
}
