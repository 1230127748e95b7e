// The network links: the host's TCP or UDP socket, readers that take an acknowledgement and
// the answer behind it in one call, and only datagrams from the reader's own address.
#include <algorithm>
#include <cstring>

#include "common/frame.h"
#include "links.h"
#include "platform/receive.h"
#include "platform/time.h"
#include "result_codes.h"

namespace velmara {
namespace net = platform::net;

namespace {

constexpr int kRawReceiveMax = 512;

std::uint32_t Since(std::uint32_t start) { return platform::TickCount() - start; }

bool StartsWithAck(const std::uint8_t* bytes, int count) {
  return count >= static_cast<int>(sizeof AckFrame) && std::memcmp(bytes, AckFrame, sizeof AckFrame) == 0;
}

// One receive within waitMs: the bytes taken (0 when none came), or a TCP reply code. A
// failure that does not end the connection counts as nothing read.
int TcpTake(net::Socket s, std::uint8_t* into, int count, std::uint32_t waitMs,
            platform::Expect expect = platform::Expect::kAny) {
  const platform::Arrival a = platform::ReceiveWithin(platform::Endpoint::kStream, s, into, count, waitMs,
                                                      platform::OnFailure::kSilence, expect);
  switch (a.outcome) {
    case platform::Outcome::kBytes: return a.count;
    case platform::Outcome::kClosed: return kTcpClosed;
    case platform::Outcome::kFailed: return net::IsConnectionLost(a.error) ? kTcpLost : 0;
    case platform::Outcome::kTimedOut: break;
  }
  return 0;
}

// Receives until have reaches want; the limit is checked after each receive that leaves
// bytes missing.
int TcpFill(net::Socket s, std::uint8_t* frame, int* have, int want, const platform::Deadline& limit) {
  while (*have < want) {
    const int r = TcpTake(s, frame + *have, want - *have, limit.Left());
    if (r < 0) return r;
    *have += r;
    if (*have < want && limit.Passed()) return kTcpIncomplete;
  }
  return 0;
}

// One frame into frame (room bytes): the start byte within t1, header and rest within t2.
// expect: of the first receive.
int TcpReadFrame(net::Socket s, std::uint8_t* frame, int room, std::uint32_t t1, std::uint32_t t2,
                 platform::Expect expect) {
  const auto take = [s](std::uint8_t* into, int count, std::uint32_t waitMs, platform::Expect e) {
    return TcpTake(s, into, count, waitMs, e);
  };
  int have = SeekFrameStart(take, frame, platform::Deadline(t1), kTcpNoReply, expect);  // its start byte first
  if (have < 0) return have;
  const platform::Deadline later(t2);
  int r = TcpFill(s, frame, &have, FRAME_HEADER_SIZE, later);
  if (r < 0) return r;
  const int length = FrameLengthFromHeader(frame);
  if (length > room) {
    // It cannot be stored; what of it is already here would only confuse the next read.
    net::DiscardPending(s);
    return kTcpBadEnd;
  }
  r = TcpFill(s, frame, &have, length, later);
  if (r < 0) return r;
  if (frame[length - 1] != FRAME_REPLY_END) return kTcpBadEnd;
  if (!FrameCrcMatches(frame, length)) return kTcpBadCrc;
  return length;
}

// A frame that the normal read would take and pass: its start byte first, whole within
// count, fitting room, with its end byte and CRC. Its length, or 0.
int PassingFrameAt(const std::uint8_t* bytes, int count, int room) {
  if (count < FRAME_HEADER_SIZE || bytes[0] != FRAME_REPLY_START) return 0;
  const int length = FrameLengthFromHeader(bytes);
  if (length > room || length > count) return 0;
  return FrameIsWhole(bytes, length) ? length : 0;
}

// Takes the bytes that were seen in the socket into buffer; the rest of them, should another
// reader of the socket have taken some meanwhile, within later. 0 or a TCP reply code.
int TakeSeen(net::Socket s, std::uint8_t* buffer, int count, std::uint32_t later) {
  int have = 0;
  return TcpFill(s, buffer, &have, count, platform::Deadline(later));
}

static_assert(sizeof AckFrame == VLM_REPLY_ANSWER, "the answer is taken right behind the acknowledgement");

// The reply where it has come whole by the time its first bytes are there, as is usual for
// an acknowledgement and the answer sent right behind it: a look at what the socket holds,
// then one receive of exactly the frames that the frame-by-frame read would take, so that
// what lies behind them stays in the socket as it would. The reply's result as
// TcpRecvReply gives it; 0 when it has to be read frame by frame (nothing is taken then, or
// only the acknowledgement, which *acknowledged says).
int TakeWholeReply(net::Socket s, std::uint32_t first, std::uint32_t later, std::uint8_t* reply, ReplySpan* span,
                   bool* acknowledged) {
  *acknowledged = false;
  std::uint8_t seen[VLM_REPLY_SIZE];
  const platform::Arrival a = platform::PeekWithin(s, seen, sizeof seen, first);
  if (a.outcome != platform::Outcome::kBytes) return 0;
  const int frame = PassingFrameAt(seen, a.count, VLM_REPLY_SIZE);
  if (frame == 0) return 0;
  if (!StartsWithAck(seen, frame)) {
    const int r = TakeSeen(s, reply, frame, later);
    return r < 0 ? r : ReadInto(span, 0, frame, frame);
  }
  const int answer = PassingFrameAt(seen + frame, a.count - frame, VLM_ANSWER_ROOM);
  const int r = TakeSeen(s, reply, answer > 0 ? frame + answer : frame, later);
  if (r < 0) return r;
  if (answer == 0) {
    *acknowledged = true;
    return 0;
  }
  return ReadInto(span, VLM_REPLY_ANSWER, answer, answer);
}

}  // namespace

net::Socket SocketOf(const ReaderContext* context) { return static_cast<net::Socket>(context->link); }

std::uint32_t ReaderAddress(const std::uint8_t ip[4]) { return net::MakeIPv4(ip[0], ip[1], ip[2], ip[3]); }

int ReceiveFromReader(net::Socket s, std::uint32_t reader, std::uint8_t* buffer, int capacity,
                      std::uint32_t limitMs, platform::Expect expect) {
  const std::uint32_t start = platform::TickCount();
  std::uint32_t left = limitMs;
  for (;;) {
    // A datagram larger than capacity fails here and is not cut to fit.
    const platform::Arrival a = platform::ReceiveWithin(platform::Endpoint::kDatagram, s, buffer, capacity, left,
                                                        platform::OnFailure::kReport, expect);
    expect = platform::Expect::kAny;
    if (a.outcome != platform::Outcome::kBytes) return kNothingReceived;
    if (a.from == reader) return a.count;
    const std::uint32_t spent = Since(start);
    if (spent >= limitMs) return kNothingReceived;
    left = limitMs - spent;
  }
}

int ReceiveFromStream(net::Socket s, std::uint8_t* buffer, int capacity, std::uint32_t limitMs) {
  const platform::Arrival a = platform::ReceiveWithin(platform::Endpoint::kStream, s, buffer, capacity, limitMs,
                                                      platform::OnFailure::kReport, platform::Expect::kLater);
  if (a.outcome == platform::Outcome::kBytes) return a.count;
  return a.outcome == platform::Outcome::kClosed ? 0 : kNothingReceived;
}

int TcpRecvReply(net::Socket s, std::int32_t t1, std::int32_t t2, std::uint8_t* reply, ReplySpan* span) {
  reply[0] = 0;
  const std::uint32_t first = LimitMs(t1);
  const std::uint32_t later = LimitMs(t2);
  const platform::Deadline firstLimit(first);
  bool acknowledged = false;
  const int whole = TakeWholeReply(s, first, later, reply, span, &acknowledged);
  if (whole != 0) return whole;
  if (!acknowledged) {
    const int length = TcpReadFrame(s, reply, VLM_REPLY_SIZE, firstLimit.Left(), later, platform::Expect::kAny);
    if (length < 0) return length;
    if (!StartsWithAck(reply, length)) return ReadInto(span, 0, length, length);
  }
  const int answer = TcpReadFrame(s, reply + VLM_REPLY_ANSWER, VLM_ANSWER_ROOM, first, later, platform::Expect::kAny);
  return answer < 0 ? answer : ReadInto(span, VLM_REPLY_ANSWER, answer, answer);
}

int UdpRecvReply(ReaderContext* context, ReplySpan* span) {
  const net::Socket s = SocketOf(context);
  const std::uint32_t reader = ReaderAddress(context->readerIp);
  const std::uint32_t limit = ReceiveLimit(context->t1, context->t2);
  std::uint8_t* reply = context->reply;
  int held = ReceiveFromReader(s, reader, reply, VLM_REPLY_SIZE, limit, platform::Expect::kLater);
  if (held < 0) return ERR_NO_REPLY;
  if (!StartsWithAck(reply, held)) {
    if (!IsOneWholeFrame(reply, held)) return ERR_BAD_REPLY;
    return ReadInto(span, 0, held, held);
  }

  const auto answerLength = [&] { return AnnouncedDataLength(reply + VLM_REPLY_ANSWER); };
  constexpr int kAnswerHeaderEnd = VLM_REPLY_ANSWER + FRAME_HEADER_SIZE;
  constexpr int kWhole = VLM_REPLY_ANSWER + FRAME_OVERHEAD;  // held for a whole answer: L + this
  bool gather = true;
  if (held > kAnswerHeaderEnd) {
    gather = held < answerLength() + VLM_REPLY_ANSWER;
  } else {
    SetState(context, VLM_STATE_ACKNOWLEDGED);
  }
  while (gather) {
    if (held >= kAnswerHeaderEnd) {
      if (answerLength() + FRAME_OVERHEAD > VLM_ANSWER_ROOM) return ERR_BAD_ANSWER;
      if (held >= answerLength() + kWhole) break;
    }
    const int n = ReceiveFromReader(s, reader, reply + held, VLM_REPLY_SIZE - held, limit);
    if (n < 0) return ERR_ANSWER_TIMEOUT;
    held += n;
  }
  SetState(context, VLM_STATE_ANSWERED);
  // The announced answer must have arrived whole before anyone reads it.
  if (held < kAnswerHeaderEnd || answerLength() + FRAME_OVERHEAD > VLM_ANSWER_ROOM ||
      held < answerLength() + kWhole)
    return ERR_BAD_ANSWER;
  if (CalcCrc16(held - VLM_REPLY_ANSWER - 1, reply + VLM_REPLY_ANSWER) != 0) return ERR_BAD_ANSWER;
  // The count returned takes the acknowledgement in; the span only the answer.
  return ReadInto(span, VLM_REPLY_ANSWER, held - VLM_REPLY_ANSWER, held);
}

int UdpSendBytes(net::Socket s, const std::uint8_t ip[4], std::int32_t port, const std::uint8_t* bytes,
                 std::uint16_t count) {
  if (count == 0) return 0;
  const int n = net::SendTo(s, bytes, count, ReaderAddress(ip), static_cast<std::uint16_t>(port));
  return n > 0 ? 0 : kLinkSendFailed;
}

int UdpRecvRaw(net::Socket s, const std::uint8_t ip[4], std::int32_t t1, std::int32_t t2,
               std::uint8_t* buffer, int capacity) {
  const int n = ReceiveFromReader(s, ReaderAddress(ip), buffer, std::min(capacity, kRawReceiveMax),
                                  ReceiveLimit(t1, t2), platform::Expect::kLater);
  return n < 0 ? ERR_ANSWER_TIMEOUT : n;
}

}  // namespace velmara
