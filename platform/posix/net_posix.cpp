// BSD sockets with errno mapped onto the Windows Sockets numbering.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "../shared/system_receive.h"
#include "../shared/system_socket.h"
#include "descriptor.h"

namespace platform::net {
namespace {

// Each socket call turns its Socket into a descriptor with Native, makes the system call, and lets
// Check or Fail turn errno into a code that LastError reads back on the same thread. New
// descriptors go through Adopt, so none is handed out as 0. Success leaves the stored code alone,
// so it means something only after a failure. SystemSocketReceive stands apart: it returns its
// error inside the Arrival and does not touch the thread's code.
thread_local int t_lastError = 0;

// EAGAIN has no case and would come out as kOther: Fail sorts it out first, because its meaning
// depends on the socket's mode.
int MapErrno(int e) {
  switch (e) {
    case EINTR: return kInterrupted;
    case EBADF: case ENOTSOCK: return kBadHandle;
    case EACCES: case EPERM: return kAccessDenied;
    case EFAULT: return kFault;
    case EINVAL: return kInvalidArgument;
    case EMFILE: case ENFILE: return kTooManySockets;
    case EINPROGRESS: return kInProgress;
    case EMSGSIZE: return kMessageTooLong;
    case EADDRINUSE: return kAddressInUse;
    case EADDRNOTAVAIL: return kAddressNotAvailable;
    case ENETDOWN: return kNetDown;
    case ENETUNREACH: return kNetUnreachable;
    case ENETRESET: return kNetReset;
    case ECONNABORTED: return kConnectionAborted;
    case ECONNRESET: case EPIPE: return kConnectionReset;
    case ENOBUFS: case ENOMEM: return kNoBuffers;
    case EISCONN: return kIsConnected;
    case ENOTCONN: return kNotConnected;
    case ESHUTDOWN: return kShutdown;
    case ETIMEDOUT: return kTimedOut;
    case ECONNREFUSED: return kConnectionRefused;
    case EHOSTUNREACH: return kHostUnreachable;
    default: return kOther;
  }
}

// A descriptor whose flags cannot be read counts as not blocking.
bool IsBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_NONBLOCK) == 0;
}

// A receive on a blocking socket that ran into its receive time-out is WSAETIMEDOUT on
// Windows; a non-blocking one with nothing there is WSAEWOULDBLOCK.
int Fail(int fd) {
  // Taken first, because the fcntl inside IsBlocking may overwrite errno.
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) {
    t_lastError = IsBlocking(fd) ? kTimedOut : kWouldBlock;
  } else {
    t_lastError = MapErrno(e);
  }
  return -1;
}

// Takes ownership of a descriptor just made. A negative one is reported from errno, so no other
// system call may come between.
Socket Adopt(int fd) {
  if (fd < 0) {
    t_lastError = MapErrno(errno);
    return kInvalidSocket;
  }
  if (fd == 0) {
    // Standard input was closed by the host: move the socket off descriptor 0 and fill the
    // hole with /dev/null, so 0 keeps meaning "no socket".
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    // Descriptor 0 is still taken here, so this one gets a higher number. dup2 then puts /dev/null
    // on 0 in one step, and the socket lives on through its duplicate.
    int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nul >= 0 && nul != 0) {
      ::dup2(nul, 0);
      ::close(nul);
    } else if (nul != 0) {
      ::close(0);
    }
    if (moved < 0) {
      t_lastError = MapErrno(errno);
      return kInvalidSocket;
    }
    fd = moved;
  }
  return fd;
}

}  // namespace

// Must directly follow the system call whose result it gets, as it reads errno. Any result but 0
// counts as failure.
bool Check(int r) {
  if (r == 0) return true;
  t_lastError = MapErrno(errno);
  return false;
}

// Descriptor 0 is never one of our sockets: the libraries' records use 0 for "no socket".
int Native(Socket s) { return s == 0 ? -1 : Fd(s); }

Socket SystemAccept(Socket listener, sockaddr_in* from) {
  socklen_t length = sizeof *from;
  // A listener of 0 becomes -1, which the kernel refuses with EBADF, so the caller sees
  // kBadHandle.
  const int fd = ::accept4(Native(listener), reinterpret_cast<sockaddr*>(from), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    Fail(Native(listener));
    return kInvalidSocket;
  }
  return Adopt(fd);
}

int LastError() { return t_lastError; }

bool Startup() { return true; }
bool Cleanup() { return true; }

// The address comes out in network byte order; on failure the output is not written.
bool ParseIPv4(const char* text, std::uint32_t* address) {
  if (text == nullptr) return false;
  in_addr_t a = ::inet_addr(text);
  if (a == INADDR_NONE) return false;
  *address = a;
  return true;
}

void FormatIPv4(std::uint32_t address, char* text) {
  in_addr a{};
  a.s_addr = address;
  ::inet_ntop(AF_INET, &a, text, 16);
}

std::uint32_t MakeIPv4(unsigned a, unsigned b, unsigned c, unsigned d) {
  // The mask keeps an oversized part out of its neighbours: 256 becomes 0. The parts 127, 0, 0, 1
  // give 0x7F000001, which htonl lays out in memory as 7F 00 00 01.
  return htonl((a & 0xFF) << 24 | (b & 0xFF) << 16 | (c & 0xFF) << 8 | (d & 0xFF));
}

Socket TcpSocket() { return Adopt(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)); }
Socket UdpSocket() { return Adopt(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)); }

bool Close(Socket s) {
  int fd = Native(s);
  if (fd < 0) {
    t_lastError = kBadHandle;
    return false;
  }
  return Check(::close(fd));
}

bool ShutdownBoth(Socket s) { return Check(::shutdown(Native(s), SHUT_RDWR)); }

bool Connect(Socket s, std::uint32_t address, std::uint16_t port) {
  sockaddr_in a = SocketAddress(address, port);
  int r;
  do {
    r = ::connect(Native(s), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (r != 0 && errno == EINTR);
  return Check(r);
}

// Starts the connect without blocking, waits for the socket to become writable and then asks how
// it ended. The socket is set back to blocking on the way out, whatever mode it came in with.
bool ConnectWithin(Socket s, std::uint32_t address, std::uint16_t port, std::uint32_t timeoutMs) {
  int fd = Native(s);
  if (!SetNonBlocking(s, true)) return false;
  sockaddr_in a = SocketAddress(address, port);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    if (WaitWritable(s, timeoutMs) == 1) {
      // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded or was,
      // for example, refused.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) {
        connected = true;
      } else {
        t_lastError = MapErrno(err);
      }
    } else {
      t_lastError = kTimedOut;
    }
  } else {
    t_lastError = MapErrno(errno);
  }
  // Restoring the mode may fail and store its own code, which would hide why the connect failed.
  int saved = t_lastError;
  SetNonBlocking(s, false);
  t_lastError = saved;
  return connected;
}

bool SetNonBlocking(Socket s, bool on) {
  int fd = Native(s);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) return Check(-1);
  flags = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  // Reduced to -1 or 0, because Check takes any other value for a failure.
  return Check(::fcntl(fd, F_SETFL, flags) == -1 ? -1 : 0);
}

bool SetReceiveTimeout(Socket s, std::uint32_t ms) {
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 us. A time of 0 means no time-out to the kernel: a blocking
  // receive then waits without end.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return Check(::setsockopt(Native(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
}

static bool SetIntOption(Socket s, int level, int name, int value) {
  return Check(::setsockopt(Native(s), level, name, &value, sizeof value));
}

bool SetNoDelay(Socket s, bool on) { return SetIntOption(s, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
bool SetReuseAddress(Socket s, bool on) { return SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }
bool SetKeepAlive(Socket s, bool on) { return SetIntOption(s, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); }

bool SetLinger(Socket s, bool on, int seconds) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = seconds;
  return Check(::setsockopt(Native(s), SOL_SOCKET, SO_LINGER, &l, sizeof l));
}

// Returns 1 when ready, 0 when the time is up and -1 on failure. An error or hang-up on the socket
// also counts as ready, so the next call on it brings the cause to light.
static int WaitFor(Socket s, short events, std::uint32_t timeoutMs) {
  int fd = Native(s);
  // poll skips negative descriptors and would report a mere time-out, so a bad handle is caught
  // here.
  if (fd < 0) {
    t_lastError = kBadHandle;
    return -1;
  }
  pollfd p{fd, events, 0};
  int r;
  do {
    // Times above 0x7FFFFFFF do not fit poll's int and become -1, a wait without limit.
    r = ::poll(&p, 1, timeoutMs > 0x7FFFFFFF ? -1 : static_cast<int>(timeoutMs));
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    t_lastError = MapErrno(errno);
    return -1;
  }
  // poll reports a closed descriptor as an event, not as an error.
  if (r > 0 && (p.revents & POLLNVAL)) {
    t_lastError = kBadHandle;
    return -1;
  }
  return r > 0 ? 1 : 0;
}

int WaitReadable(Socket s, std::uint32_t timeoutMs) { return WaitFor(s, POLLIN, timeoutMs); }
int WaitWritable(Socket s, std::uint32_t timeoutMs) { return WaitFor(s, POLLOUT, timeoutMs); }

int Send(Socket s, const void* bytes, int count) {
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
  // ends the process by default; with it the call fails with EPIPE, mapped to kConnectionReset. A
  // negative count is sent as 0, since the cast would make it huge.
  ssize_t n = ::send(Native(s), bytes, count < 0 ? 0 : static_cast<size_t>(count), MSG_NOSIGNAL);
  return n < 0 ? Fail(Native(s)) : static_cast<int>(n);
}

int SendTo(Socket s, const void* bytes, int count, std::uint32_t address, std::uint16_t port) {
  sockaddr_in a = SocketAddress(address, port);
  ssize_t n = ::sendto(Native(s), bytes, count < 0 ? 0 : static_cast<size_t>(count), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&a), sizeof a);
  return n < 0 ? Fail(Native(s)) : static_cast<int>(n);
}

// On a stream, 0 with a capacity above 0 means that the peer has closed its side.
int Receive(Socket s, void* buffer, int capacity) {
  ssize_t n;
  do {
    n = ::recv(Native(s), buffer, capacity < 0 ? 0 : static_cast<size_t>(capacity), 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? Fail(Native(s)) : static_cast<int>(n);
}

int Peek(Socket s, void* buffer, int capacity) {
  ssize_t n = ::recv(Native(s), buffer, capacity < 0 ? 0 : static_cast<size_t>(capacity), MSG_PEEK);
  return n < 0 ? Fail(Native(s)) : static_cast<int>(n);
}

int ReceiveFrom(Socket s, void* buffer, int capacity, std::uint32_t* address, std::uint16_t* port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  msghdr m{};
  iovec v{buffer, capacity < 0 ? 0 : static_cast<size_t>(capacity)};
  m.msg_name = &a;
  m.msg_namelen = len;
  m.msg_iov = &v;
  m.msg_iovlen = 1;
  ssize_t n;
  do {
    // recvmsg is used because its flags tell when a datagram was longer than the buffer.
    n = ::recvmsg(Native(s), &m, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Native(s));
  // The datagram is already off the queue and its tail is lost. The call fails and leaves address
  // and port unwritten.
  if (m.msg_flags & MSG_TRUNC) {
    t_lastError = kMessageTooLong;
    return -1;
  }
  TakeAddress(a, address, port);
  return static_cast<int>(n);
}

// Returns the number of bytes read away, at most 4096 * 2048 = 8388608. MSG_DONTWAIT keeps it from
// waiting even on a blocking socket, and an error just ends the loop.
std::size_t DiscardPending(Socket s) {
  int fd = Native(s);
  if (fd < 0) return 0;
  std::size_t dropped = 0;
  unsigned char scratch[2048];
  for (int i = 0; i < 4096; ++i) {  // bounded: a sender that never stops cannot hold us
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  return dropped;
}

}  // namespace platform::net

namespace platform {

Arrival SystemSocketReceive(std::intptr_t socket, bool datagram, void* buffer, int capacity,
                            std::uint32_t waitMs, Expect expect, bool peek) {
  using Clock = std::chrono::steady_clock;
  const int fd = net::Native(socket);
  if (fd < 0) return Arrival{Outcome::kFailed, 0, net::kBadHandle, 0};
  const std::size_t room = capacity < 0 ? 0 : static_cast<std::size_t>(capacity);
  // One deadline covers the first wait and every later round, so interruptions and early wake-ups
  // do not stretch the total.
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  if (expect == Expect::kLater && waitMs > 0) {
    // Whatever the wait says, the receive below tells what there is, as after any wait.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<std::uint32_t>(waitMs, 0x7FFFFFFF)));
  }
  // The socket's own time-out ends the first receive; a socket that does not block, or a
  // time-out that came early, leaves the rest to the loop.
  const int look = peek ? MSG_PEEK : 0;
  int flags = look | (expect == Expect::kOwnWait && waitMs > 0 ? 0 : MSG_DONTWAIT);
  for (;;) {
    // Never blocking but where the socket's own time-out is the wait: else the wait is the
    // poll below, whatever mode the socket is in.
    sockaddr_in a{};
    iovec v{buffer, room};
    msghdr m{};
    m.msg_name = &a;
    m.msg_namelen = sizeof a;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &m, flags);
    // Only the first receive may block; from here on the poll below does the waiting, measured
    // against the deadline.
    flags = look | MSG_DONTWAIT;
    if (n >= 0) {
      if (datagram && (m.msg_flags & MSG_TRUNC)) return Arrival{Outcome::kFailed, 0, net::kMessageTooLong, 0};
      // Zero bytes close only a stream that was given room. An empty datagram is an arrival of 0
      // bytes, and with no room a 0 says nothing about the peer.
      if (n == 0 && !datagram && room > 0) return Arrival{Outcome::kClosed, 0, 0, 0};
      return Arrival{Outcome::kBytes, static_cast<int>(n), 0, datagram ? a.sin_addr.s_addr : 0u};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Arrival{Outcome::kFailed, 0, net::MapErrno(errno), 0};
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Arrival{};
    // Rounded up: 0.4 ms left waits 1 ms, where rounding down would give 0 and spin until the
    // deadline.
    const auto ms = std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0x7FFFFFFF);
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(ms));
    // An interrupted poll goes round again, and the receive and the deadline decide.
    if (r < 0 && errno != EINTR) return Arrival{Outcome::kFailed, 0, net::MapErrno(errno), 0};
    if (r > 0 && (p.revents & POLLNVAL)) return Arrival{Outcome::kFailed, 0, net::kBadHandle, 0};
  }
}

}  // namespace platform

namespace platform::net {

// Fills in IPv4 addresses in network byte order and returns how many, stopping at capacity. It
// returns 0 as well when the list cannot be read.
std::size_t ListLocalAddresses(std::uint32_t* addresses, std::size_t capacity) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  std::size_t n = 0;
  for (ifaddrs* i = list; i != nullptr && n < capacity; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    addresses[n++] = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
  }
  ::freeifaddrs(list);
  return n;
}

}  // namespace platform::net
