// The network links: TCP to a reader that listens, UDP datagrams to a reader's address.
#pragma once
#include <cstdint>

#include "common/sockets.h"
#include "platform/net.h"
#include "platform/receive.h"
#include "udp_conn.h"

// TCP answers of more than this many bytes are refused.
inline constexpr int TCP_MAX_REPLY = 300;
// A UDP drain ends after this long or this many pieces, whatever still arrives.
inline constexpr std::uint32_t UDP_DRAIN_LIMIT_MS = 3000;
inline constexpr int UDP_DRAIN_MAX_READS = 64;
// The receive time-out of a connection's UDP socket: what one receive waits unless a
// reader's own limit is shorter.
inline constexpr std::uint32_t UDP_RECEIVE_WAIT_MS = 1000;

// 0, or -11 when the sockets cannot be started.
int OpenWinSocketEnv();
// Closes s unless it is 0: 0, or -12.
int CloseSocket(platform::net::Socket s);

// 0; -13 bad address text, -14 no socket, -7 not connected within seconds, -2 an option failed.
// The socket blocks, with a receive time-out of 1000 ms, which the frame reader below waits in.
int TcpConnect(const char* ip, std::uint16_t port, int seconds, platform::net::Socket* out);
// Shuts down both ways and closes: 0, or -8.
int TcpClose(platform::net::Socket s);
// One reply frame: L; -1 time, -10 damaged or resend request, -11 closed by the reader,
// -12 too long, -13 receive failed. expect: of its first bytes (platform::Expect::kLater for
// the reply to a request just sent).
enum class TcpFirstRead : std::uint8_t {
  kHeader,           // the header alone, then the rest
  kAcknowledgement,  // up to the 9 bytes of an acknowledgement
  kAll,              // what is there, up to capacity
};
// first: what the first receive asks for before the length is known. Anything beyond the
// header may take bytes of what follows the frame: only a reader whose exchange reads nothing
// more asks for them (kAcknowledgement where any other frame ends the exchange, kAll for
// its last frame), since every TCP exchange drops what is left on the socket before it sends.
// s: from TcpConnect.
int TcpReadFrame(platform::net::Socket s, std::uint32_t t1, std::uint32_t t2, std::uint8_t* buffer, int capacity,
                 platform::Expect expect = platform::Expect::kAny, TcpFirstRead first = TcpFirstRead::kHeader);

// 0; -14 no socket; the positive socket error code when binding fails.
int UdpOpenSocket(platform::net::Socket* out);
// UdpOpenSocket with a 1000 ms receive time-out: 0, or -2.
int UdpOpenLocalSocket(platform::net::Socket* out);
// One datagram to the reader: 0, or -3. A count below 1 sends nothing.
int UdpSendBytes(platform::net::Socket s, const char* ip, int port, const std::uint8_t* bytes, int count);

void UdpRxReset(UdpConn& conn);
// Up to n bytes of the datagram in hand, receiving one, within waitMs, when none is: the
// count handed out, or the receive's result when nothing came (0 for an empty datagram, -1
// for none, a failed receive, or a datagram from another sender). expect: what the receive
// may assume of the datagram (platform::Expect::kLater right after a send).
int UdpRxRead(UdpConn& conn, std::uint8_t* destination, int n, std::uint32_t waitMs = UDP_RECEIVE_WAIT_MS,
              platform::Expect expect = platform::Expect::kAny);
// One reply frame through the connection's buffer: L; -1, -10, -12, -14. expect: of its
// first datagram.
int UdpConnReadFrame(UdpConn& conn, std::uint32_t t1, std::uint32_t t2, std::uint8_t* buffer, int capacity,
                     platform::Expect expect = platform::Expect::kAny);
// Drops what the connection holds and whatever arrives until a receive waits in vain.
void UdpDrain(UdpConn& conn);
// One reply frame straight from the socket, from the reader's address only: L; -1, -10, -12, -14.
// It answers a request just sent.
int UdpReadFrame(platform::net::Socket s, const char* readerIp, std::uint32_t t1, std::uint32_t t2,
                 std::uint8_t* buffer, int capacity);
