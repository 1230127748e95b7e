// The raw client: a host with no library that sends the same bytes over the same kind of
// link and reads the answer as plainly as the system allows: one blocking read with a time-out
// for whatever is there. It is the yardstick every library call is measured against.
#pragma once
#include <string>

#include "frames.h"

namespace bench {

// A socket of type (SOCK_DGRAM, SOCK_STREAM) connected to ip:port, a stream one with
// TCP_NODELAY, its reads blocking; -1 when it cannot connect.
int Connected(int type, const std::string& ip, int port);
// Writes all of bytes to fd, again after an interruption; false on an error.
bool WriteAll(int fd, const Bytes& bytes);

class RawLink {
 public:
  static RawLink Udp(int port);
  static RawLink Tcp(const std::string& ip, int port);
  static RawLink Serial(const std::string& path);
  RawLink(RawLink&& other) noexcept;
  RawLink& operator=(RawLink&&) = delete;
  ~RawLink();

  bool ok() const { return fd_ >= 0; }
  // Sends request and reads `frames` reader frames (on UDP, one datagram each); false when
  // they did not come within about 3 s. An APDU answer must carry the request's data back.
  bool ReaderExchange(const Bytes& request, int frames);
  // Sends a terminal request and reads its reply.
  bool TerminalExchange(const Bytes& request);
  // Sends request and waits 3 s for an answer that never comes.
  void SilentWait(const Bytes& request);

 private:
  RawLink(int fd, bool datagram) : fd_(fd), datagram_(datagram) {}
  // Reads more bytes into in_ until the deadline; false when none came.
  bool ReadMore(long long deadlineUs);

  int fd_ = -1;
  bool datagram_ = false;
  Bytes in_;
};

}  // namespace bench
