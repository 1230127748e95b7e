// The simulated reader: it speaks the reader frame protocol over a pseudo-terminal linked as
// COM<n>, a UDP socket or a TCP listener, decodes every request frame with a decoder of its
// own, records it, and answers as the test tells it.
//
// A test either queues one Reaction per request (taken in order) or sets a Responder that
// computes the reaction from the request; queued reactions come first. A reaction is a list
// of sends, each with its own delay, so acknowledgements, late answers, gaps, dribbled bytes,
// damaged frames and silence are all one shape.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

struct Request {
  std::uint8_t address = 0;
  std::uint8_t command = 0;
  Bytes data;
  Bytes raw;  // the whole frame as it came
};

struct Send {
  Bytes bytes;
  int delayMs = 0;       // before the first byte
  int pieceSize = 0;     // 0: all at once; else pieces of this many bytes ...
  int pieceGapMs = 0;    // ... with this pause between them (a UDP piece is a datagram)
  bool fromOtherAddress = false;  // UDP: sent from 127.0.0.2, not the reader's address
  bool closeAfter = false;        // TCP: close the connection after these bytes
  bool closeGraceful = false;     // TCP: close with an orderly shutdown, not a reset
};
using Reaction = std::vector<Send>;  // empty: silence

// Reply frame C2 addr status lenHi lenLo data crcHi crcLo C3, built with this file's own CRC.
Bytes ReplyFrame(std::uint8_t status, const Bytes& data, std::uint8_t address = 0xFF);
// The acknowledgement C2 FF AC 00 01 54 3C 51 C3.
Bytes AckBytes();
// The frame with its CRC's low byte flipped.
Bytes WithBadCrc(Bytes frame);
// Request frame C0 addr cmd lenHi lenLo data crc C1, for tests that check bytes on the wire.
Bytes RequestFrame(std::uint8_t address, std::uint8_t command, const Bytes& data);
std::uint16_t ReaderCrc(const std::uint8_t* bytes, std::size_t count);

// Common reactions.
Reaction AckThenAnswer(std::uint8_t status, const Bytes& data, int gapMs = 0);
Reaction AnswerOnly(std::uint8_t status, const Bytes& data);
Reaction Silence();

class Channel;

class Reader {
 public:
  using Responder = std::function<Reaction(const Request&)>;

  // A reader on COM<com>, linked into folder (which the library sees as COM_PORT_DIR).
  static std::unique_ptr<Reader> OnSerial(const std::string& folder, int com);
  // A reader on a UDP socket bound to 127.0.0.1 and the port, or one the system picks when
  // it is 0 (port()).
  static std::unique_ptr<Reader> OnUdp(std::uint16_t port = 0);
  // A reader listening for TCP connections on 127.0.0.1 and the port (0: the system picks).
  static std::unique_ptr<Reader> OnTcp(std::uint16_t port = 0);
  ~Reader();

  bool ok() const;
  std::uint16_t port() const;
  // The rate the host set on the serial line (0 on the network).
  int Baud() const;

  void Queue(Reaction reaction);
  void SetResponder(Responder responder);

  std::vector<Request> Requests() const;
  std::size_t RequestCount() const;
  // Waits until at least n requests came; false after timeoutMs.
  bool WaitForRequests(std::size_t n, int timeoutMs) const;
  // Bytes that came but were no valid request frame (stray or damaged).
  Bytes Garbage() const;
  // Sends bytes now, unasked (to the last sender on UDP).
  void Push(const Send& send);
  // Closes the TCP connection (the listener stays).
  void Disconnect();
  // The same with an orderly shutdown: the host reads the end of the stream, not a reset.
  void DisconnectGracefully();

 private:
  explicit Reader(std::unique_ptr<Channel> channel);
  void Run();
  void Take(const std::uint8_t* bytes, std::size_t count, bool datagram);
  void React(const Request& request);
  void Perform(const Send& send);

  std::unique_ptr<Channel> channel_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::deque<Reaction> queued_;
  Responder responder_;
  std::vector<Request> requests_;
  Bytes pending_;
  Bytes garbage_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sim
