#include "responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <random>

#include "common/frame.h"
#include "frames.h"
#include "raw_link.h"
#include "sim/pty.h"
#include "sim/reader.h"
#include "sim/terminal.h"

namespace bench {

namespace {

constexpr std::size_t kLongestFrame = 2048;
constexpr int kTerminalPort = 5600;
using Send = Responder::Send;

// Waits for fd or the stop pipe; false once the responder stops.
bool WaitReadable(int fd, int stop) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

// The reader's replies to one request frame of n bytes.
void AnswerReader(const std::uint8_t* request, std::size_t n, Bytes& last, const Send& send) {
  const std::uint8_t command = request[2];
  if (command == 0xE8 && n == FRAME_OVERHEAD) {
    if (!last.empty()) send(last);
    return;
  }
  Bytes data;
  if (IsApduCommand(command)) {
    data.assign(request + FRAME_HEADER_SIZE, request + n - 3);
    data.insert(data.end(), {0x90, 0x00});
  }
  last = sim::ReplyFrame(MARK_OK, data);
  const bool direct = command == 0xE1 || command == 0xE3 || command == 0xE4 || command == 0xE8;
  if (!direct) send(Bytes(AckFrame, AckFrame + sizeof AckFrame));
  send(last);
}

void AnswerTerminal(const std::uint8_t* request, std::size_t n, Peer peer, const Send& send) {
  const std::uint8_t head = request[0], cm = request[6], pm = request[7];
  if (peer == Peer::OpensOnly && !(head == 0xF0 && (pm == 0x01 || pm == 0x09))) return;
  Bytes data(request + 8, request + n - 2);
  data.insert(data.end(), {0x90, 0x00});
  send(sim::SimTerminal::ReplyFrame(head, 'P', cm, pm, 0x0000, data));
}

// Answers every complete request at the front of pending and drops it; stray bytes before a
// start byte go too.
void TakeRequests(Bytes& pending, bool terminal, Peer peer, Bytes& last, const Send& send) {
  std::size_t at = 0;
  for (;;) {
    const auto starts = [&](std::uint8_t b) { return terminal ? (b >= 0xF0 && b <= 0xF3) : b == 0xC0; };
    while (at < pending.size() && !starts(pending[at])) ++at;
    const std::uint8_t* p = pending.data() + at;
    const std::size_t have = pending.size() - at;
    const std::size_t length = terminal ? TerminalRequestLength(p, have) : ReaderFrameLength(p, have);
    if (length == 0) break;
    if (length > kLongestFrame || length < (terminal ? 10u : 8u)) {
      ++at;
      continue;
    }
    if (have < length) break;
    if (terminal)
      AnswerTerminal(p, length, peer, send);
    else
      AnswerReader(p, length, last, send);
    at += length;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
}

int BoundSocket(int type, const char* ip, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 128) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

}  // namespace

Responder::Responder() {
  if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
}

Responder::~Responder() {
  const char b = 1;
  if (::write(stop_[1], &b, 1) != 1) std::abort();
  // The accept threads may still add a connection's thread while the first ones are joined.
  for (;;) {
    std::vector<std::thread> running;
    {
      std::lock_guard<std::mutex> g(lock_);
      running.swap(threads_);
    }
    if (running.empty()) break;
    for (auto& t : running) t.join();
  }
  for (int fd : fds_) ::close(fd);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void Responder::Start(int fd, bool datagram, bool terminal, Peer peer) {
  std::lock_guard<std::mutex> g(lock_);
  fds_.push_back(fd);
  if (datagram)
    threads_.emplace_back([=, this] { ServeDatagrams(fd, peer); });
  else
    threads_.emplace_back([=, this] { Serve(fd, terminal, peer, [fd](const Bytes& b) { WriteAll(fd, b); }); });
}

void Responder::Accept(int listener, bool terminal, Peer peer) {
  while (WaitReadable(listener, stop_[0])) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Start(c, false, terminal, peer);
  }
}

void Responder::Serve(int fd, bool terminal, Peer peer, const Send& send) {
  Bytes pending, last;
  std::uint8_t buffer[4096];
  while (WaitReadable(fd, stop_[0])) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // the host closed the connection
    if (peer == Peer::Silent) continue;
    pending.insert(pending.end(), buffer, buffer + n);
    TakeRequests(pending, terminal, peer, last, send);
  }
}

void Responder::ServeDatagrams(int fd, Peer peer) {
  Bytes last;
  std::uint8_t buffer[65536];
  while (WaitReadable(fd, stop_[0])) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0 || peer == Peer::Silent) continue;
    Bytes datagram(buffer, buffer + n);
    TakeRequests(datagram, false, peer, last, [&](const Bytes& b) {
      ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    });
  }
}

int Responder::Udp(Peer peer) {
  const int fd = BoundSocket(SOCK_DGRAM, "127.0.0.1", 0);
  if (fd < 0) return -1;
  Start(fd, true, false, peer);
  return PortOf(fd);
}

int Responder::Tcp(Peer peer) {
  const int fd = BoundSocket(SOCK_STREAM, "127.0.0.1", 0);
  if (fd < 0) return -1;
  {
    std::lock_guard<std::mutex> g(lock_);
    fds_.push_back(fd);
    threads_.emplace_back([=, this] { Accept(fd, false, peer); });
  }
  return PortOf(fd);
}

std::string Responder::Serial(const std::string& folder, int com, Peer peer) {
  // The line holds its slave open, raw from the start, so that it stays up while the host
  // closes and reopens it and passes every byte unchanged. Its master does not block: its
  // Write waits while the line is full.
  auto line = std::make_unique<sim::PseudoTerminal>(folder, com);
  if (!line->ok()) return "";
  sim::PseudoTerminal* l = line.get();
  const int master = l->masterFd();
  std::lock_guard<std::mutex> g(lock_);
  lines_.push_back(std::move(line));
  threads_.emplace_back([=, this] { Serve(master, false, peer, [l](const Bytes& b) { l->Write(b); }); });
  return l->slavePath();
}

std::string Responder::Terminal(Peer peer) {
  // The library always connects to port 5600, so each terminal takes an address of its own.
  std::mt19937 pick{std::random_device{}()};
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string ip = "127." + std::to_string(100 + pick() % 100) + "." + std::to_string(pick() % 256) +
                           "." + std::to_string(1 + pick() % 254);
    const int fd = BoundSocket(SOCK_STREAM, ip.c_str(), kTerminalPort);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(lock_);
    fds_.push_back(fd);
    threads_.emplace_back([=, this] { Accept(fd, true, peer); });
    return ip;
  }
  return "";
}

}  // namespace bench
