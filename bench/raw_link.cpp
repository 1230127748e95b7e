#include "raw_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "measure.h"

namespace bench {

namespace {

// Every read blocks until bytes are there or this long has passed, so that a read costs one
// system call: a socket's receive time-out, a line's inter-byte timer (VMIN 0, VTIME).
constexpr int kReadLimitMs = 3000;

// A socket whose reads wait at most kReadLimitMs; -1 stays -1.
int WithReadLimit(int fd) {
  const timeval limit{kReadLimitMs / 1000, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

}  // namespace

int Connected(int type, const std::string& ip, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0)
      done += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      return false;
  }
  return true;
}

RawLink RawLink::Udp(int port) { return RawLink(WithReadLimit(Connected(SOCK_DGRAM, "127.0.0.1", port)), true); }

RawLink RawLink::Tcp(const std::string& ip, int port) {
  return RawLink(WithReadLimit(Connected(SOCK_STREAM, ip, port)), false);
}

RawLink RawLink::Serial(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (fd >= 0 && ::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = kReadLimitMs / 100;
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return RawLink(fd, false);
}

RawLink::RawLink(RawLink&& other) noexcept : fd_(other.fd_), datagram_(other.datagram_) { other.fd_ = -1; }

RawLink::~RawLink() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawLink::ReadMore(long long deadlineUs) {
  std::uint8_t buffer[4096];
  while (NowUs() < deadlineUs) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      in_.insert(in_.end(), buffer, buffer + n);
      return true;
    }
    if (n == 0 || errno != EINTR) return false;  // the read's time-out, the peer's close, an error
  }
  return false;
}

bool RawLink::ReaderExchange(const Bytes& request, int frames) {
  in_.clear();
  if (!WriteAll(fd_, request)) return false;
  const long long deadline = NowUs() + kReadLimitMs * 1000LL;
  std::size_t at = 0;  // start of the frame being read
  for (int frame = 0; frame < frames; ++frame) {
    if (datagram_) at = in_.size();
    std::size_t length = 0;
    while ((length = ReaderFrameLength(in_.data() + at, in_.size() - at)) == 0 || in_.size() - at < length)
      if (!ReadMore(deadline)) return false;
    if (frame + 1 < frames) at += length;
  }
  // The answer: status 0, and an APDU's request data (sequence byte and APDU) in front.
  const std::uint8_t* answer = in_.data() + at;
  const std::size_t sent = request.size() - 8, got = ReaderFrameLength(answer, 5) - 8;
  if (answer[2] != 0) return false;
  return !IsApduCommand(request[2]) || (got >= sent && std::memcmp(answer + 5, request.data() + 5, sent) == 0);
}

bool RawLink::TerminalExchange(const Bytes& request) {
  in_.clear();
  if (!WriteAll(fd_, request)) return false;
  const long long deadline = NowUs() + kReadLimitMs * 1000LL;
  std::size_t length = 0;
  while ((length = TerminalReplyLength(in_.data(), in_.size())) == 0 || in_.size() < length)
    if (!ReadMore(deadline)) return false;
  return in_[0] == request[0] && in_[5] == 0x50 && in_[6] == request[6] && in_[7] == request[7];
}

void RawLink::SilentWait(const Bytes& request) {
  in_.clear();
  if (!WriteAll(fd_, request)) return;
  const long long deadline = NowUs() + kReadLimitMs * 1000LL;
  while (ReadMore(deadline)) {
  }
}

}  // namespace bench
