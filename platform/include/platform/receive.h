// Waiting for bytes: the one call through which every frame reader takes what a serial port
// or a socket delivers, waiting in the system up to a limit for it.
//
// A call takes what has arrived in one block (one whole datagram on UDP) and says how the
// wait ended; the caller keeps only its framing rules. POSIX waits with poll; Windows with
// the port's own read time-outs for a serial handle and select for a socket. Neither a
// serial handle's time-outs nor a socket's mode are changed for good by a wait.
//
// Every call goes through one process-wide source of bytes, the system's unless another has
// been put in place: a test or a fuzz target can hand the readers bytes of its own, exactly
// as the link would deliver them, without any switch in the readers.
#pragma once
#include <cstdint>

#include "platform/time.h"

namespace platform {

enum class Endpoint : std::uint8_t {
  kSerial,    // a SerialHandle: what its input queue holds
  kStream,    // a connected TCP socket
  kDatagram,  // a UDP socket: one datagram and its sender
};

enum class Outcome : std::uint8_t {
  kBytes,     // count bytes arrived (a datagram may be empty)
  kTimedOut,  // nothing came within the wait
  kClosed,    // the stream's peer closed the connection
  kFailed,    // the receive failed; error says why
};

struct Arrival {
  Outcome outcome = Outcome::kTimedOut;
  int count = 0;
  // kFailed: the socket error in the net::Error numbering (kBadHandle for a serial handle
  // that is not open, kOther for a serial read that failed).
  int error = 0;
  // kDatagram: the sender's IPv4 address, network byte order.
  std::uint32_t from = 0;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Takes what the endpoint has, up to capacity bytes (a datagram larger than capacity is
  // dropped and fails with net::kMessageTooLong), waiting up to waitMs for the first of
  // them. A wait of 0 takes what is there without waiting.
  virtual Arrival Receive(Endpoint endpoint, std::intptr_t handle, void* buffer, int capacity,
                          std::uint32_t waitMs) const = 0;
  // As Receive on a stream, but what it shows stays in the stream for the next receive. A
  // source that cannot look ahead fails at once with net::kInvalidArgument, and its callers
  // read as they would have without the look.
  virtual Arrival Peek(std::intptr_t handle, void* buffer, int capacity, std::uint32_t waitMs) const;
};

// Puts a source in place for every later call; nullptr restores the system's. The source
// must outlive its use.
void SetByteSource(const ByteSource* source);

// Puts a source in place for its own life and the system's back after it.
class ByteSourceInPlace {
 public:
  explicit ByteSourceInPlace(const ByteSource& source) { SetByteSource(&source); }
  ~ByteSourceInPlace() { SetByteSource(nullptr); }
  ByteSourceInPlace(const ByteSourceInPlace&) = delete;
  ByteSourceInPlace& operator=(const ByteSourceInPlace&) = delete;
};

// How a caller takes a failed receive.
enum class OnFailure : std::uint8_t {
  kReport,   // returned at once
  kSilence,  // as a wait that brought nothing: a lasting failure is returned only when
             // waitMs is over, so a caller that asks again does not spin on a dead handle
};

// What the caller knows of the bytes it waits for.
enum class Expect : std::uint8_t {
  kAny,    // they may be there already: taken at once, waited for only when none are
  kLater,  // the first of an answer to a request just sent, which has hardly ever come
           // yet: the system's source waits on the handle first and then takes, and so
           // spares the receive that would find nothing. What is there is taken all the same.
  kOwnWait,  // as kLater, from a socket of the caller's that blocks and whose own receive
             // time-out (net::SetReceiveTimeout) is waitMs: where the system lets a receive
             // end by that time-out, the receive is the wait, one system call where a wait
             // and a receive are two. A socket with a longer time-out would hold the call
             // that long: only for a socket whose time-out the caller set.
};

// Through the source in place.
Arrival ReceiveWithin(Endpoint endpoint, std::intptr_t handle, void* buffer, int capacity,
                      std::uint32_t waitMs, OnFailure onFailure = OnFailure::kReport,
                      Expect expect = Expect::kAny);

// What a connected TCP socket holds, waiting up to waitMs for the first of it, without taking
// it: a later receive takes the same bytes. Through the source in place.
Arrival PeekWithin(std::intptr_t socket, void* buffer, int capacity, std::uint32_t waitMs);

// A time limit counted from the tick at which it was made. It has passed once more than
// limitMs have gone by, the comparison every reader makes.
class Deadline {
 public:
  explicit Deadline(std::uint32_t limitMs) : start_(TickCount()), limit_(limitMs) {}

  bool Passed() const { return TickCount() - start_ > limit_; }

  // The wait that ends where the limit has passed; 0 once it has.
  std::uint32_t Left() const {
    const std::uint32_t spent = TickCount() - start_;
    if (spent > limit_) return 0;
    const std::uint32_t left = limit_ - spent;
    return left == 0xFFFFFFFFu ? left : left + 1;
  }

 private:
  std::uint32_t start_;
  std::uint32_t limit_;
};

}  // namespace platform
