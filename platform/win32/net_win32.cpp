// Windows Sockets 2.2; its error codes are the interface's numbering, passed on unchanged.
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "../shared/system_receive.h"
#include "../shared/system_socket.h"
#include "platform/time.h"

namespace platform::net {
namespace {

// Raw and Adopt cast between the two types, so a narrower Socket would cut off handle bits.
static_assert(sizeof(Socket) == sizeof(SOCKET), "Socket must hold a SOCKET");
// LastError hands out raw Winsock codes, so a constant that differed would make callers misread an
// error; the build stops instead.
static_assert(kTimedOut == WSAETIMEDOUT && kWouldBlock == WSAEWOULDBLOCK &&
              kMessageTooLong == WSAEMSGSIZE && kConnectionReset == WSAECONNRESET &&
              kConnectionRefused == WSAECONNREFUSED && kOther == WSASYSCALLFAILURE);

// Kept per thread, like Winsock's own error. Success does not clear it, so it has meaning only
// right after a call that failed.
thread_local int t_lastError = 0;

// The counterpart of Check for functions that return a count: records the code and gives the -1
// they report.
int Fail() {
  t_lastError = ::WSAGetLastError();
  return -1;
}

Socket Adopt(SOCKET s) {
  if (s == INVALID_SOCKET) {
    t_lastError = ::WSAGetLastError();
    return kInvalidSocket;
  }
  return static_cast<Socket>(s);
}

// Splits milliseconds for select: 2500 becomes 2 s and 500000 us.
timeval Interval(std::uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<long>(ms / 1000);
  tv.tv_usec = static_cast<long>(ms % 1000) * 1000;
  return tv;
}

bool SetIntOption(Socket s, int level, int name, int value) {
  return Check(::setsockopt(Native(s), level, name, reinterpret_cast<const char*>(&value), sizeof value));
}

int WaitFor(Socket s, bool write, std::uint32_t timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(Native(s), &set);
  timeval tv = Interval(timeoutMs);
  int r = ::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr,
                   timeoutMs > 0x7FFFFFFF ? nullptr : &tv);
  if (r == SOCKET_ERROR) return Fail();
  return r > 0 ? 1 : 0;
}

}  // namespace

SOCKET Native(Socket s) { return static_cast<SOCKET>(s); }

// For Winsock calls that return 0 on success. The code is fetched at once, since a later Winsock
// call on this thread could replace it.
bool Check(int r) {
  if (r == 0) return true;
  t_lastError = ::WSAGetLastError();
  return false;
}

Socket SystemAccept(Socket listener, sockaddr_in* from) {
  int length = sizeof *from;
  const SOCKET c = ::accept(Native(listener), reinterpret_cast<sockaddr*>(from), &length);
  if (c == INVALID_SOCKET) {
    Fail();
    return kInvalidSocket;
  }
  return static_cast<Socket>(c);
}

int LastError() { return t_lastError; }

bool Startup() {
  WSADATA data{};
  int r = ::WSAStartup(MAKEWORD(2, 2), &data);
  // WSAStartup returns its error directly; WSAGetLastError cannot be relied on before Winsock is
  // started. Each successful Startup needs its own Cleanup.
  if (r != 0) t_lastError = r;
  return r == 0;
}

bool Cleanup() { return Check(::WSACleanup()); }

bool ParseIPv4(const char* text, std::uint32_t* address) {
  if (text == nullptr) return false;
  unsigned long a = ::inet_addr(text);
  if (a == INADDR_NONE) return false;
  *address = static_cast<std::uint32_t>(a);
  return true;
}

void FormatIPv4(std::uint32_t address, char* text) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  std::snprintf(text, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

std::uint32_t MakeIPv4(unsigned a, unsigned b, unsigned c, unsigned d) {
  // 127, 0, 0, 1 forms 0x7F000001, and htonl then puts 127 first in memory. Each part is masked to
  // 8 bits, so 256 counts as 0.
  return htonl((a & 0xFF) << 24 | (b & 0xFF) << 16 | (c & 0xFF) << 8 | (d & 0xFF));
}

Socket TcpSocket() { return Adopt(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }
Socket UdpSocket() { return Adopt(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)); }

bool Close(Socket s) { return Check(::closesocket(Native(s))); }

bool ShutdownBoth(Socket s) { return Check(::shutdown(Native(s), SD_BOTH)); }

bool Connect(Socket s, std::uint32_t address, std::uint16_t port) {
  sockaddr_in a = SocketAddress(address, port);
  return Check(::connect(Native(s), reinterpret_cast<sockaddr*>(&a), sizeof a));
}

bool ConnectWithin(Socket s, std::uint32_t address, std::uint16_t port, std::uint32_t timeoutMs) {
  if (!SetNonBlocking(s, true)) return false;
  sockaddr_in a = SocketAddress(address, port);
  bool connected = false;
  if (::connect(Native(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    connected = true;
  } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
    // A refused connect shows in the exception set, a finished one in the write set.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(Native(s), &writable);
    FD_SET(Native(s), &failed);
    timeval tv = Interval(timeoutMs);
    int r = ::select(0, nullptr, &writable, &failed, timeoutMs > 0x7FFFFFFF ? nullptr : &tv);
    if (r == SOCKET_ERROR) {
      t_lastError = ::WSAGetLastError();
    } else if (r == 0) {
      t_lastError = kTimedOut;
    } else {
      int err = 0;
      int len = sizeof err;
      ::getsockopt(Native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      if (err == 0 && !FD_ISSET(Native(s), &failed)) {
        connected = true;
      } else {
        t_lastError = err != 0 ? err : kOther;
      }
    }
  } else {
    t_lastError = ::WSAGetLastError();
  }
  int saved = t_lastError;
  SetNonBlocking(s, false);
  t_lastError = saved;
  return connected;
}

bool SetNonBlocking(Socket s, bool on) {
  u_long mode = on ? 1 : 0;
  return Check(::ioctlsocket(Native(s), FIONBIO, &mode));
}

bool SetReceiveTimeout(Socket s, std::uint32_t ms) {
  DWORD value = ms;
  return Check(::setsockopt(Native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
                            sizeof value));
}

bool SetNoDelay(Socket s, bool on) { return SetIntOption(s, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
bool SetReuseAddress(Socket s, bool on) { return SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }
bool SetKeepAlive(Socket s, bool on) { return SetIntOption(s, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); }

bool SetLinger(Socket s, bool on, int seconds) {
  linger l{};
  l.l_onoff = static_cast<u_short>(on ? 1 : 0);
  l.l_linger = static_cast<u_short>(seconds < 0 ? 0 : seconds > 0xFFFF ? 0xFFFF : seconds);
  return Check(::setsockopt(Native(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l));
}

int WaitReadable(Socket s, std::uint32_t timeoutMs) { return WaitFor(s, false, timeoutMs); }
int WaitWritable(Socket s, std::uint32_t timeoutMs) { return WaitFor(s, true, timeoutMs); }

int Send(Socket s, const void* bytes, int count) {
  int n = ::send(Native(s), static_cast<const char*>(bytes), count < 0 ? 0 : count, 0);
  return n == SOCKET_ERROR ? Fail() : n;
}

int SendTo(Socket s, const void* bytes, int count, std::uint32_t address, std::uint16_t port) {
  sockaddr_in a = SocketAddress(address, port);
  int n = ::sendto(Native(s), static_cast<const char*>(bytes), count < 0 ? 0 : count, 0,
                   reinterpret_cast<sockaddr*>(&a), sizeof a);
  return n == SOCKET_ERROR ? Fail() : n;
}

int Receive(Socket s, void* buffer, int capacity) {
  int n = ::recv(Native(s), static_cast<char*>(buffer), capacity < 0 ? 0 : capacity, 0);
  return n == SOCKET_ERROR ? Fail() : n;
}

int Peek(Socket s, void* buffer, int capacity) {
  int n = ::recv(Native(s), static_cast<char*>(buffer), capacity < 0 ? 0 : capacity, MSG_PEEK);
  return n == SOCKET_ERROR ? Fail() : n;
}

int ReceiveFrom(Socket s, void* buffer, int capacity, std::uint32_t* address, std::uint16_t* port) {
  sockaddr_in a{};
  int len = sizeof a;
  // A datagram larger than the buffer fails with WSAEMSGSIZE and is dropped by the system.
  int n = ::recvfrom(Native(s), static_cast<char*>(buffer), capacity < 0 ? 0 : capacity, 0,
                     reinterpret_cast<sockaddr*>(&a), &len);
  if (n == SOCKET_ERROR) return Fail();
  TakeAddress(a, address, port);
  return n;
}

std::size_t DiscardPending(Socket s) {
  std::size_t dropped = 0;
  char scratch[2048];
  for (int i = 0; i < 4096; ++i) {  // bounded: a sender that never stops cannot hold us
    if (WaitFor(s, false, 0) != 1) break;
    int n = ::recv(Native(s), scratch, sizeof scratch, 0);
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
    } else if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEMSGSIZE) {
      dropped += sizeof scratch;  // a datagram larger than the scratch room, gone all the same
    } else {
      break;
    }
  }
  return dropped;
}

}  // namespace platform::net

namespace platform {

// The wait comes first here in any case, so Expect changes nothing: kOwnWait too waits in
// select, for a socket whose receive has timed out is left in no state Winsock promises.
Arrival SystemSocketReceive(std::intptr_t socket, bool datagram, void* buffer, int capacity,
                            std::uint32_t waitMs, Expect /*expect*/, bool peek) {
  const SOCKET s = static_cast<SOCKET>(socket);
  const std::uint32_t start = TickCount();
  for (;;) {
    // The wait is the select; the receive after it finds the bytes there, in either mode.
    const std::uint32_t spent = TickCount() - start;
    const std::uint32_t left = spent >= waitMs ? 0 : waitMs - spent;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval tv = net::Interval(left);
    const int ready = ::select(0, &readable, nullptr, nullptr, &tv);
    if (ready == SOCKET_ERROR) return Arrival{Outcome::kFailed, 0, ::WSAGetLastError(), 0};
    if (ready == 0) {
      // select may end a little before its time by the tick; the rest is waited too.
      if (TickCount() - start < waitMs) continue;
      return Arrival{};
    }
    sockaddr_in from{};
    int fromLength = sizeof from;
    // After select a receive finds the bytes there, so a look at them does not block either.
    const int flags = peek ? MSG_PEEK : 0;
    const int n = datagram ? ::recvfrom(s, static_cast<char*>(buffer), capacity < 0 ? 0 : capacity, flags,
                                        reinterpret_cast<sockaddr*>(&from), &fromLength)
                           : ::recv(s, static_cast<char*>(buffer), capacity < 0 ? 0 : capacity, flags);
    if (n == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      if (error == WSAEWOULDBLOCK) continue;
      return Arrival{Outcome::kFailed, 0, error, 0};
    }
    if (n == 0 && !datagram && capacity > 0) return Arrival{Outcome::kClosed, 0, 0, 0};
    return Arrival{Outcome::kBytes, n, 0, datagram ? static_cast<std::uint32_t>(from.sin_addr.s_addr) : 0u};
  }
}

}  // namespace platform

namespace platform::net {

std::size_t ListLocalAddresses(std::uint32_t* addresses, std::size_t capacity) {
  // The first try has room for one adapter. With more, the call fails and sets size to the bytes
  // needed, and the second try uses a buffer of that size.
  ULONG size = sizeof(IP_ADAPTER_INFO);
  std::vector<unsigned char> buffer(size);
  DWORD r = ::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
  if (r == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(size);
    r = ::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
  }
  if (r != NO_ERROR) return 0;
  std::size_t n = 0;
  // The list's links point into buffer, so it must not be resized or freed during the walk.
  // Addresses beyond capacity are left out; those stored are in network order, as MakeIPv4 builds
  // them.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    // An adapter without an address lists 0.0.0.0, which is passed on as the system gives it.
    for (IP_ADDR_STRING* ip = &adapter->IpAddressList; ip != nullptr && n < capacity; ip = ip->Next)
      addresses[n++] = static_cast<std::uint32_t>(::inet_addr(ip->IpAddress.String));
  }
  return n;
}

}  // namespace platform::net
