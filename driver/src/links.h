// The link operations behind the executor's transport dispatch.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/net.h"
#include "platform/receive.h"
#include "velmara/reader_context.h"

namespace velmara {

// A host thread may watch state while a call runs; every step is a store of its own.
inline void SetState(ReaderContext* context, std::int16_t value) {
  std::atomic_ref<std::int16_t>(context->state).store(value, std::memory_order_release);
}

// A time limit from the context; a negative one counts as 0.
inline std::uint32_t LimitMs(std::int32_t ms) { return ms < 0 ? 0u : static_cast<std::uint32_t>(ms); }

// Serial (port numbers index ComHandleTable).
int ComSendBytes(int port, const std::uint8_t* bytes, std::uint16_t count);
int ComRecvReply(ReaderContext* context);
// Sends a request and reads one whole frame into buffer (VLM_REPLY_SIZE bytes).
int ComSendAndRecv(int port, const std::uint8_t* request, std::uint16_t length, std::uint8_t* buffer,
                   std::int32_t t1, std::int32_t t2);

// Network.
platform::net::Socket SocketOf(const ReaderContext* context);
std::uint32_t ReaderAddress(const std::uint8_t ip[4]);
int TcpRecvReply(platform::net::Socket s, std::int32_t t1, std::int32_t t2, std::uint8_t* reply);
int UdpRecvReply(ReaderContext* context);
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
