// The link operations behind the executor's transport dispatch.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/frame.h"
#include "platform/net.h"
#include "platform/receive.h"
#include "velmara/reader_context.h"

namespace velmara {

// A host thread may watch state while a call runs; every step is a store of its own.
inline void SetState(ReaderContext* context, std::int16_t value) {
  std::atomic_ref<std::int16_t>(context->state).store(value, std::memory_order_release);
}

// Transports 0 and 1 are both the serial link.
inline bool IsSerial(std::uint8_t transport) {
  return transport == VLM_TRANSPORT_SERIAL || transport == VLM_TRANSPORT_SERIAL_ALT;
}

// The data length that the header of the frame at frame announces.
inline int AnnouncedDataLength(const std::uint8_t* frame) {
  return FrameLengthFromHeader(frame) - FRAME_OVERHEAD;
}

// Whether a frame of length bytes, its header read, ends as a frame must: the end byte last,
// and a CRC that matches.
inline bool FrameIsWhole(const std::uint8_t* frame, int length) {
  return frame[length - 1] == FRAME_REPLY_END && FrameCrcMatches(frame, length);
}

// Whether the count bytes that one receive took are one whole frame: at least a frame's
// overhead, a header that announces count, and a CRC that matches.
inline bool IsOneWholeFrame(const std::uint8_t* bytes, int count) {
  return count >= FRAME_OVERHEAD && FrameLengthFromHeader(bytes) == count && FrameCrcMatches(bytes, count);
}

// A time limit from the context; a negative one counts as 0.
inline std::uint32_t LimitMs(std::int32_t ms) { return ms < 0 ? 0u : static_cast<std::uint32_t>(ms); }

// The datagram receivers' limit, t1 + t2. Time-outs of 0 mean "wait for ever" to the
// system; the shortest wait stands in for it.
inline std::uint32_t ReceiveLimit(std::int32_t t1, std::int32_t t2) {
  const std::uint32_t limit = LimitMs(t1) + LimitMs(t2);
  return limit > 0 ? limit : 1;
}

// The start of a reply frame, for the serial and the TCP reader: takes at most a header's
// worth at a time into buffer (whatever follows a start byte belongs to its frame), skipping
// what comes before a start byte, until one has come; the bytes from it on are then at
// buffer[0]. take(into, count, waitMs, expect) gives the bytes it took or a negative code,
// which is passed on; timedOut is given once first has passed. The bytes held otherwise.
// expect: of the first take (platform::Expect::kLater for the reply to a request just sent).
template <typename Take>
int SeekFrameStart(Take take, std::uint8_t* buffer, const platform::Deadline& first, int timedOut,
                   platform::Expect expect) {
  int have = 0;
  do {
    buffer[0] = 0;
    const int got = take(buffer, FRAME_HEADER_SIZE, first.Left(), expect);
    expect = platform::Expect::kAny;
    if (got < 0) return got;
    const std::uint8_t* start = std::find(buffer, buffer + got, FRAME_REPLY_START);
    if (start != buffer + got) {
      have = static_cast<int>(buffer + got - start);
      std::memmove(buffer, start, static_cast<std::size_t>(have));
    }
    if (first.Passed()) return timedOut;
  } while (have == 0);
  return have;
}

// Where the answer of a reply read lies in context->reply, and how many bytes from there the
// link read in this exchange: at 0 when the link took the first frame for the answer itself,
// at VLM_REPLY_ANSWER when it took it for the acknowledgement and read the answer behind it.
struct ReplySpan {
  int at = 0;
  int count = 0;
};

// The reply readers below set span, when given, whenever they return a byte count.
inline int ReadInto(ReplySpan* span, int at, int count, int result) {
  if (span != nullptr) *span = {at, count};
  return result;
}

// Serial (port numbers index ComHandleTable).
int ComSendBytes(int port, const std::uint8_t* bytes, std::uint16_t count);
int ComRecvReply(ReaderContext* context, ReplySpan* span = nullptr);
// Sends a request and reads one whole frame into buffer (VLM_REPLY_SIZE bytes).
int ComSendAndRecv(int port, const std::uint8_t* request, std::uint16_t length, std::uint8_t* buffer,
                   std::int32_t t1, std::int32_t t2);

// Network.
platform::net::Socket SocketOf(const ReaderContext* context);
std::uint32_t ReaderAddress(const std::uint8_t ip[4]);
int TcpRecvReply(platform::net::Socket s, std::int32_t t1, std::int32_t t2, std::uint8_t* reply,
                 ReplySpan* span = nullptr);
int UdpRecvReply(ReaderContext* context, ReplySpan* span = nullptr);
int UdpSendBytes(platform::net::Socket s, const std::uint8_t ip[4], std::int32_t port,
                 const std::uint8_t* bytes, std::uint16_t count);
int UdpRecvRaw(platform::net::Socket s, const std::uint8_t ip[4], std::int32_t t1, std::int32_t t2,
               std::uint8_t* buffer, int capacity);
// One datagram from the reader's address within limitMs (others are dropped): its byte
// count, or -1. expect: of the first (platform::Expect::kLater for the reply to a request
// just sent).
int ReceiveFromReader(platform::net::Socket s, std::uint32_t reader, std::uint8_t* buffer,
                      int capacity, std::uint32_t limitMs, platform::Expect expect = platform::Expect::kAny);
// What a connected TCP socket delivers within limitMs, in answer to a request just sent:
// its byte count, 0 when the reader closed the connection, or -1.
int ReceiveFromStream(platform::net::Socket s, std::uint8_t* buffer, int capacity, std::uint32_t limitMs);

}  // namespace velmara
