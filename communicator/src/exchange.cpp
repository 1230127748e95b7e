// The frame exchange: every reader command is one request and its answer over the handle's link.
#include "exchange.h"

#include <algorithm>
#include <cstring>

#include "com_port_slot.h"
#include "common/frame.h"
#include "krelvo/serial_link.h"
#include "log_file.h"
#include "network_link.h"
#include "platform/serial.h"
#include "serial_port.h"
#include "settings.h"
#include "tcp_conn.h"
#include "udp_conn.h"

namespace net = platform::net;

namespace {

constexpr int kAckAttempts = 3;
// Also both time limits of the read in ExchangeFrameDirect, where the frame awaited is the answer
// itself.
constexpr std::uint32_t kAckWaitMs = 1500;
constexpr std::uint32_t kFastAckWaitMs = 250;
constexpr std::uint32_t kRereadWaitMs = 500;
constexpr int kRereads = 2;
constexpr int kFastRereads = 1;
constexpr int kDirectAttempts = 2;
constexpr std::uint32_t kDirectDrainWaitMs = 10;
constexpr int kDirectDrainMaxReads = 64;

// What sets the normal and the fast exchange apart on serial and UDP. TCP does not use these
// values.
struct Rules {
  std::uint32_t ackWait;
  bool attemptLines;  // "i=%d,j=%d,recLen=%d" and "No Ack"
  // Applies to UDP alone, and only while g_Settings.CommRetry is not 0.
  int rereads;
};
constexpr Rules kNormal = {kAckWaitMs, true, kRereads};
constexpr Rules kFast = {kFastAckWaitMs, false, kFastRereads};

// The request as it was, for every resend: the caller's buffer receives the replies.
struct RequestCopy {
  // Holds the largest request allowed. The clamp below cuts a longer one to 300 bytes and turns a
  // negative length into 0, so the copy cannot run past the array.
  std::uint8_t bytes[EXCHANGE_MAX_REQUEST];
  int length;
  RequestCopy(const std::uint8_t* frame, int frameLength)
      : length(std::clamp(frameLength, 0, EXCHANGE_MAX_REQUEST)) {
    if (length > 0) std::memcpy(bytes, frame, static_cast<std::size_t>(length));
  }
};

// A COM number that no port has: sends and reads on it fail.
constexpr int kNoCom = -1;

int ComOf(const Communicator& comm) { return comm.comSlot != nullptr ? comm.comSlot->com : kNoCom; }

bool IsTcp(int kind) { return kind == COMM_KIND_TCP || kind == COMM_KIND_TCP_ALT; }

// 0 stands for no connection, and the callers test for it or pass it on as such.
net::Socket TcpSocketOf(const Communicator& comm) { return comm.tcpConn != nullptr ? comm.tcpConn->socket : 0; }

// A late answer to an earlier request must not pass for the answer to this one.
void DropStaleInput(net::Socket s) {
  if (s != 0) net::DiscardPending(s);
}

int UdpSend(UdpConn& conn, const std::uint8_t* bytes, int count) {
  return UdpSendBytes(conn.socket, conn.ip, conn.port, bytes, count);
}

// Serial and UDP: three attempts at an acknowledgement, then the answer.
void AcknowledgedExchange(Communicator& comm, std::uint8_t* buffer, int capacity, const RequestCopy& request,
                          int& sendResult, int& reply, int T, const Rules& rules) {
  const bool udp = comm.kind == COMM_KIND_UDP;
  UdpConn* conn = comm.udpConn;
  const int com = ComOf(comm);
  const std::uint32_t half = static_cast<std::uint32_t>(T >> 1);
  for (int j = 1;; ++j) {
    if (j > kAckAttempts) {
      reply = NoAckResult(reply);
      if (rules.attemptLines) LogFailure(&comm, "No Ack");
      return;
    }
    if (j > 1 && rules.attemptLines) LogFailure(&comm, "i=%d,j=%d,recLen=%d", 0, j, reply);
    if (udp) {
      UdpRxReset(*conn);
      DropStaleInput(conn->socket);
      sendResult = UdpSend(*conn, request.bytes, request.length);
      if (sendResult != 0) LogLine(nullptr, "send udp data error");
      reply = UdpConnReadFrame(*conn, rules.ackWait, rules.ackWait, buffer, capacity, platform::Expect::kLater);
    } else {
      sendResult = ComSendBytes(com, request.bytes, request.length);
      reply = sendResult != 0 ? LINK_ERR_IO : ComReadAckFrame(com, rules.ackWait, rules.ackWait, buffer, capacity);
    }
    if (reply >= 0 && buffer[2] == MARK_ACK) break;
  }
  if (!udp) {
    reply = ComReadFrame(com, half, half, buffer, capacity);
    return;
  }
  reply = UdpConnReadFrame(*conn, half, half, buffer, capacity);
  if (reply >= 0 || g_Settings.CommRetry == 0) return;
  for (int i = 0; i < rules.rereads; ++i) {
    UdpSend(*conn, RereadRequest, sizeof RereadRequest);
    reply = UdpConnReadFrame(*conn, kRereadWaitMs, kRereadWaitMs, buffer, capacity, platform::Expect::kLater);
    if (reply > 0) return;
    reply = ERR_ANSWER_TIMEOUT;
  }
}

// Serial and UDP need their record before anything is sent. Other kinds pass: the exchanges turn
// unknown ones away with IsTcp and meet a missing TCP connection as socket 0.
bool HasNetworkRecord(const Communicator& comm) {
  if (comm.kind == COMM_KIND_UDP) return comm.udpConn != nullptr;
  if (comm.kind == COMM_KIND_SERIAL) return comm.comSlot != nullptr;
  return true;
}

std::recursive_mutex* ExchangeLockOf(const Communicator& comm, int kind) {
  if (kind == COMM_KIND_SERIAL) return comm.comSlot != nullptr ? &comm.comSlot->exchangeLock : nullptr;
  if (kind == COMM_KIND_UDP) return comm.udpConn != nullptr ? &comm.udpConn->exchangeLock : nullptr;
  if (IsTcp(kind)) return comm.tcpConn != nullptr ? &comm.tcpConn->exchangeLock : nullptr;
  return nullptr;
}

}  // namespace

LinkTurn::LinkTurn(const Communicator& comm, int kind) : lock_(ExchangeLockOf(comm, kind)) {
  if (lock_ != nullptr) lock_->lock();
}

LinkTurn::~LinkTurn() {
  if (lock_ != nullptr) lock_->unlock();
}

void ExchangeFrame(Communicator& comm, std::uint8_t* buffer, int capacity, int frameLength, int& sendResult,
                   int& replyResult, int T) {
  replyResult = LINK_ERR_TIMEOUT;
  if (!HasNetworkRecord(comm)) return;
  LinkTurn turn(comm);
  RequestCopy request(buffer, frameLength);
  if (comm.kind == COMM_KIND_SERIAL || comm.kind == COMM_KIND_UDP) {
    AcknowledgedExchange(comm, buffer, capacity, request, sendResult, replyResult, T, kNormal);
    return;
  }
  if (!IsTcp(comm.kind)) return;
  net::Socket s = TcpSocketOf(comm);
  if (s == 0) return;
  const std::uint32_t half = static_cast<std::uint32_t>(T >> 1);
  DropStaleInput(s);
  sendResult = TcpSendBytes(s, request.bytes, request.length);
  if (sendResult != 0) {
    replyResult = LINK_ERR_IO;
    return;
  }
  // Anything but the acknowledgement ends the exchange, and the next one drops what follows it.
  replyResult = TcpReadFrame(s, half, half, buffer, capacity, platform::Expect::kLater, TcpFirstRead::kAcknowledgement);
  if (replyResult <= 0) return;
  if (buffer[2] != MARK_ACK) {
    replyResult = LINK_ERR_DAMAGED;
    return;
  }
  replyResult = TcpReadFrame(s, half, half, buffer, capacity, platform::Expect::kAny, TcpFirstRead::kAll);
}

void ExchangeFrameFastAck(Communicator& comm, std::uint8_t* buffer, int capacity, int frameLength,
                          int& sendResult, int& replyResult, int T) {
  replyResult = LINK_ERR_TIMEOUT;
  if (!HasNetworkRecord(comm)) return;
  LinkTurn turn(comm);
  RequestCopy request(buffer, frameLength);
  if (comm.kind == COMM_KIND_SERIAL || comm.kind == COMM_KIND_UDP) {
    AcknowledgedExchange(comm, buffer, capacity, request, sendResult, replyResult, T, kFast);
    return;
  }
  if (!IsTcp(comm.kind)) return;
  const std::uint32_t half = static_cast<std::uint32_t>(T >> 1);
  for (int attempt = 0; attempt < kAckAttempts && replyResult < 0; ++attempt) {
    net::Socket s = TcpSocketOf(comm);
    if (s == 0) return;
    DropStaleInput(s);
    sendResult = TcpSendBytes(s, request.bytes, request.length);
    if (sendResult != 0) {
      replyResult = LINK_ERR_IO;
      continue;
    }
    replyResult = TcpReadFrame(s, half, half, buffer, capacity, platform::Expect::kLater);
    if (replyResult > 0)
      replyResult = TcpReadFrame(s, half, half, buffer, capacity, platform::Expect::kAny, TcpFirstRead::kAll);
  }
}

void ExchangeFrameDirect(Communicator& comm, std::uint8_t* buffer, int capacity, int frameLength,
                         int& sendResult, int& replyResult) {
  replyResult = LINK_ERR_TIMEOUT;
  if (!HasNetworkRecord(comm)) return;
  LinkTurn turn(comm);
  RequestCopy request(buffer, frameLength);
  if (comm.kind == COMM_KIND_SERIAL) {
    const int com = ComOf(comm);
    for (int attempt = 0; attempt < kDirectAttempts && replyResult < 0; ++attempt) {
      sendResult = ComSendBytes(com, request.bytes, request.length);
      replyResult = sendResult != 0 ? LINK_ERR_IO
                                    : ComReadFrame(com, kAckWaitMs, kAckWaitMs, buffer, capacity, platform::Expect::kLater);
      if (replyResult < 0) platform::SerialClearErrors(GetCOMHandle(com));
    }
    return;
  }
  if (comm.kind == COMM_KIND_UDP) {
    UdpConn& conn = *comm.udpConn;
    for (int attempt = 0; attempt < kDirectAttempts && replyResult < 0; ++attempt) {
      UdpRxReset(conn);
      DropStaleInput(conn.socket);
      sendResult = UdpSend(conn, request.bytes, request.length);
      replyResult = UdpConnReadFrame(conn, kAckWaitMs, kAckWaitMs, buffer, capacity, platform::Expect::kLater);
      if (replyResult != LINK_ERR_DAMAGED) continue;
      // What else came after a damaged frame is dropped, into a buffer of its own.
      std::uint8_t scratch[SERIAL_MAX_REPLY];
      for (int i = 0; i < kDirectDrainMaxReads; ++i) {
        if (UdpConnReadFrame(conn, kDirectDrainWaitMs, kDirectDrainWaitMs, scratch, sizeof scratch) == LINK_ERR_TIMEOUT)
          break;
      }
    }
    return;
  }
  if (!IsTcp(comm.kind)) return;
  net::Socket s = TcpSocketOf(comm);
  DropStaleInput(s);
  // Socket 0 is no connection: the send fails as a send on no socket would.
  sendResult = s == 0 ? LINK_ERR_SEND : TcpSendBytes(s, request.bytes, request.length);
  replyResult = sendResult != 0 ? LINK_ERR_IO : TcpReadFrame(s, kAckWaitMs, kAckWaitMs, buffer, capacity,
                                                                     platform::Expect::kLater, TcpFirstRead::kAll);
}

int TransceiveFrame(std::intptr_t handle, std::uint8_t* buffer, int capacity, int frameLength, std::uint32_t t1,
                    std::uint32_t t2, int kind, const char* ip, int port) {
  if (kind == COMM_KIND_SERIAL || kind == COMM_KIND_SERIAL_ALT) {
    const int com = ComNumberInTable(static_cast<int>(handle)) ? static_cast<int>(handle) : kNoCom;

    if (ComSendBytes(com, buffer, frameLength) != 0) return LINK_ERR_SEND;
    return ComReadFrame(com, t1, t2, buffer, capacity, platform::Expect::kLater);
  }
  if (kind == COMM_KIND_UDP) {
    net::Socket s = static_cast<net::Socket>(handle);
    DropStaleInput(s);
    if (UdpSendBytes(s, ip, port, buffer, frameLength) != 0) return LINK_ERR_SEND;
    return UdpReadFrame(s, ip, t1, t2, buffer, capacity);
  }
  return LINK_ERR_SEND;
}

int ExecuteCommandOnce(Communicator& comm, std::uint8_t address, std::uint8_t command, std::uint32_t t1,
                       std::uint32_t t2, int& dataLength, std::uint8_t* data, int kind) {
  if (dataLength < 0 || dataLength > EXECUTE_MAX_DATA) return EXCHANGE_ERR_REQUEST;
  std::uint8_t frame[EXECUTE_FRAME_SIZE];
  const int length = PrepareBytes(address, command, data, &dataLength, frame);
  LinkTurn turn(comm, kind);
  int r;
  if (kind == COMM_KIND_SERIAL && comm.comSlot != nullptr) {
    r = TransceiveFrame(comm.comSlot->com, frame, sizeof frame, length, t1, t2, kind, nullptr, 0);
  } else if (kind == COMM_KIND_UDP && comm.udpConn != nullptr) {
    r = TransceiveFrame(comm.udpConn->socket, frame, sizeof frame, length, t1, t2, kind, comm.udpConn->ip,
                        comm.udpConn->port);
  } else {
    return EXCHANGE_ERR_REQUEST;
  }
  if (r < 0) return r;
  dataLength = FrameLengthFromHeader(frame) - FRAME_OVERHEAD;
  if (frame[1] != address) return EXCHANGE_ERR_OTHER_MACHINE;
  // Both readers refuse answers beyond SERIAL_MAX_REPLY bytes, so the data fit the caller's.
  static_assert(SERIAL_MAX_REPLY - FRAME_OVERHEAD <= EXECUTE_MAX_DATA);

  if (dataLength > 0) std::memcpy(data, frame + FRAME_HEADER_SIZE, static_cast<std::size_t>(dataLength));
  return frame[2];
}

AnswerView RunCommand(Communicator& comm, std::uint8_t address, std::uint8_t command, const std::uint8_t* data,
                      int dataLength, std::uint8_t* buffer, int capacity, int T, ExchangeMode mode) {
  AnswerView answer;
  if (dataLength < 0 || dataLength + FRAME_OVERHEAD > capacity) {
    answer.reply = EXCHANGE_ERR_REQUEST_TOO_LONG;
    return answer;
  }
  const int frameLength = PrepareBytes(address, command, data, &dataLength, buffer);
  int sent = 0;
  int reply = LINK_ERR_TIMEOUT;
  if (mode == ExchangeMode::Direct)
    ExchangeFrameDirect(comm, buffer, capacity, frameLength, sent, reply);
  else if (mode == ExchangeMode::FastAck)
    ExchangeFrameFastAck(comm, buffer, capacity, frameLength, sent, reply, T);
  else
    ExchangeFrame(comm, buffer, capacity, frameLength, sent, reply, T);
  return ViewAnswer(buffer, capacity, reply);
}

AnswerView ViewAnswer(const std::uint8_t* buffer, int capacity, int reply) {
  AnswerView answer;
  answer.reply = reply;
  // The frame readers checked the frame whole; still nothing past what they read is looked at.
  if (reply < FRAME_OVERHEAD || reply > capacity) return answer;
  const int announced = FrameLengthFromHeader(buffer) - FRAME_OVERHEAD;
  if (announced > reply - FRAME_OVERHEAD) return answer;
  answer.status = buffer[2];
  answer.data = buffer + FRAME_HEADER_SIZE;
  answer.length = announced;
  return answer;
}
