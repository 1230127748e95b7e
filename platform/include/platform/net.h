// IPv4 sockets for UDP and TCP.
//
// Errors are reported in the Windows Sockets numbering on every system, so the libraries
// can tell the kinds apart the same way everywhere.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform::net {

// Pointer-sized like a Windows SOCKET. Descriptor 0 is never handed out: the libraries'
// records use 0 for "no socket".
using Socket = std::intptr_t;
inline constexpr Socket kInvalidSocket = -1;

enum Error : int {
  kOk = 0,
  kInterrupted = 10004,
  kBadHandle = 10009,
  kAccessDenied = 10013,
  kFault = 10014,
  kInvalidArgument = 10022,
  kTooManySockets = 10024,
  kWouldBlock = 10035,
  kNotSocket = 10038,
  kInProgress = 10036,
  kMessageTooLong = 10040,
  kAddressInUse = 10048,
  kAddressNotAvailable = 10049,
  kNetDown = 10050,
  kNetUnreachable = 10051,
  kNetReset = 10052,
  kConnectionAborted = 10053,
  kConnectionReset = 10054,
  kNoBuffers = 10055,
  kIsConnected = 10056,
  kNotConnected = 10057,
  kShutdown = 10058,
  kTimedOut = 10060,
  kConnectionRefused = 10061,
  kHostUnreachable = 10065,
  kNotInitialised = 10093,
  kOther = 10107,
};

// The error of the calling thread's last failed call of this interface.
int LastError();

// True for the errors after which a TCP connection is gone for good.
bool IsConnectionLost(int error);

// Windows Sockets 2.2 start and end; reference-counted by the system. On POSIX there is
// nothing to start; both succeed.
bool Startup();
bool Cleanup();

// Dotted IPv4 text to an address in network byte order, with the rules of inet_addr:
// false for text that is not an address and for 255.255.255.255, whose value is the
// failure value there.
bool ParseIPv4(const char* text, std::uint32_t* address);
// Writes the dotted text of an address in network byte order (at least 16 bytes).
void FormatIPv4(std::uint32_t address, char* text);
// 127.0.0.1 in network byte order, and the like, from the four octets.
std::uint32_t MakeIPv4(unsigned a, unsigned b, unsigned c, unsigned d);

Socket TcpSocket();
Socket UdpSocket();
bool Close(Socket s);
// Shuts the connection down both ways.
bool ShutdownBoth(Socket s);

bool Bind(Socket s, std::uint32_t address, std::uint16_t port);
bool Listen(Socket s, int backlog);
Socket Accept(Socket s, std::uint32_t* address, std::uint16_t* port);
// A connect that waits for the system to finish or refuse it.
bool Connect(Socket s, std::uint32_t address, std::uint16_t port);
// A non-blocking connect: true when connected within timeoutMs. The socket is left in
// blocking mode either way.
bool ConnectWithin(Socket s, std::uint32_t address, std::uint16_t port, std::uint32_t timeoutMs);
bool LocalName(Socket s, std::uint32_t* address, std::uint16_t* port);
bool PeerName(Socket s, std::uint32_t* address, std::uint16_t* port);

bool SetNonBlocking(Socket s, bool on);
// 0 means no time-out. A receive that waits longer fails with kTimedOut.
bool SetReceiveTimeout(Socket s, std::uint32_t ms);
bool SetNoDelay(Socket s, bool on);
bool SetLinger(Socket s, bool on, int seconds);
bool SetReuseAddress(Socket s, bool on);
bool SetKeepAlive(Socket s, bool on);

// Waits until the socket can be read (or written) without blocking: 1 ready, 0 time-out,
// -1 failure.
int WaitReadable(Socket s, std::uint32_t timeoutMs);
int WaitWritable(Socket s, std::uint32_t timeoutMs);

// Byte counts, or -1 on failure (LastError() tells why). Sends never raise SIGPIPE.
int Send(Socket s, const void* bytes, int count);
int SendTo(Socket s, const void* bytes, int count, std::uint32_t address, std::uint16_t port);
// 0 when a TCP peer closed the connection.
int Receive(Socket s, void* buffer, int capacity);
int Peek(Socket s, void* buffer, int capacity);
// One datagram; a datagram larger than the buffer is a failure (kMessageTooLong) and is
// dropped.
int ReceiveFrom(Socket s, void* buffer, int capacity, std::uint32_t* address, std::uint16_t* port);

// Drops whatever already waits on the socket, without waiting for more. Returns the
// number of bytes (or datagrams' bytes) dropped.
std::size_t DiscardPending(Socket s);

// The machine's IPv4 adapters, as addresses in network byte order.
std::size_t ListLocalAddresses(std::uint32_t* addresses, std::size_t capacity);

}  // namespace platform::net
