// A simulated card terminal: a TCP server on port 5600 of a loopback address of its own
// that decodes the terminal protocol's request frames, records them and answers each one,
// from a small model of a terminal or from replies a test queues, and misbehaves on request.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace sim {

struct TerminalRequest {
  std::vector<std::uint8_t> raw;  // the whole frame as it came
  std::uint8_t head = 0;
  std::uint32_t length = 0;       // the length field
  std::uint8_t type = 0;
  std::uint8_t cm = 0;
  std::uint8_t pm = 0;
  std::vector<std::uint8_t> data;
  bool crcOk = false;
};

struct TerminalReply {
  bool negative = false;
  std::uint16_t status = 0;
  std::vector<std::uint8_t> data;
};

// What the terminal does instead of (or to) its next reply.
enum class TerminalFault {
  kNone,
  kDribble,      // the reply one byte per send
  kBadCrc,       // the CRC's low byte flipped
  kWrongHead,    // a head byte other than the request's
  kWrongCmPm,    // pm of another command, with a right CRC
  kWrongType,    // type "A", with a right CRC
  kLengthLong,   // a length field that promises 4 bytes more than come
  kLengthShort,  // a length field of 8, less than a reply's fixed fields
  kLengthHuge,   // a length field near 4 GiB
  kTrailing,     // stray bytes right behind the frame
  kLate,         // the reply after a delay
  kSilent,       // no reply at all
  kClose,        // the connection shut down instead of a reply
  kReset,        // the connection reset instead of a reply
};

class SimTerminal {
 public:
  // Listens on ip:5600; with no ip, on a 127.x.y.z of this process's own.
  explicit SimTerminal(const std::string& ip = "");
  ~SimTerminal();
  SimTerminal(const SimTerminal&) = delete;
  SimTerminal& operator=(const SimTerminal&) = delete;

  bool ok() const { return listener_ != platform::net::kInvalidSocket; }
  const std::string& ip() const { return ip_; }

  // The next reply only; delayMs for kLate.
  void SetFault(TerminalFault fault, std::uint32_t delayMs = 0);
  // Answers the next requests with these replies, in order, before the model's own.
  void QueueReply(const TerminalReply& reply);
  // Bytes sent on the open connection now, outside any exchange.
  void SendRaw(const std::vector<std::uint8_t>& bytes);

  // The model's values.
  void SetInfo(const std::string& text);  // sent with its terminating zero
  void SetAutoModel(std::uint8_t model);
  std::uint8_t model() const;
  std::uint16_t freq() const;

  std::vector<TerminalRequest> Requests() const;
  bool WaitForRequests(std::size_t count, int timeoutMs) const;
  int Accepted() const;
  // True once the host has closed the connection the terminal holds (or none is open).
  bool WaitForHostClose(int timeoutMs) const;

  static std::uint16_t Crc(const std::uint8_t* bytes, std::size_t count);
  static std::vector<std::uint8_t> ReplyFrame(std::uint8_t head, std::uint8_t type, std::uint8_t cm,
                                              std::uint8_t pm, std::uint16_t status,
                                              const std::vector<std::uint8_t>& data);
  static std::vector<std::uint8_t> RequestFrame(std::uint8_t head, std::uint8_t cm, std::uint8_t pm,
                                                const std::vector<std::uint8_t>& data);

 private:
  void Run();
  void Serve(std::vector<std::uint8_t>* pending);
  void Answer(const TerminalRequest& request);
  TerminalReply ModelReply(const TerminalRequest& request);
  void DropClient();

  std::string ip_;
  platform::net::Socket listener_ = platform::net::kInvalidSocket;
  platform::net::Socket client_ = platform::net::kInvalidSocket;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<TerminalRequest> requests_;
  std::deque<TerminalReply> queued_;
  std::deque<std::vector<std::uint8_t>> raw_;
  TerminalFault fault_ = TerminalFault::kNone;
  std::uint32_t delayMs_ = 0;
  int accepted_ = 0;
  bool clientOpen_ = false;
  std::string info_ = "SIM TERMINAL";
  std::uint8_t model_ = 0;
  std::uint8_t autoModel_ = 1;
  std::uint16_t freq_ = 0;
};

}  // namespace sim
