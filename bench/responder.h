// A reader and a card terminal that answer at once: every endpoint has a thread of its own
// that waits on its descriptor and writes the answer as soon as a request is complete.
//
// Reader frames (UDP, TCP, pseudo-terminal): the acknowledgement, then an answer with status
// 0 whose data are the request's data followed by 90 00 (an APDU's sequence byte and the
// APDU come back in front of the status word); the device commands E1, E3 and E4 get the
// answer alone, and a RereadRequest the last answer again. Terminal frames (TCP port 5600):
// a "P" reply with the request's data followed by 90 00.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {
class PseudoTerminal;
}

namespace bench {

enum class Peer {
  Answers,
  Silent,     // reads every request and never answers
  OpensOnly,  // terminal: answers the open and connect commands, nothing after them
};

class Responder {
 public:
  // How a served link sends an answer.
  using Send = std::function<void(const std::vector<std::uint8_t>&)>;

  Responder();
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Reader frames on 127.0.0.1: the port, or -1.
  int Udp(Peer peer = Peer::Answers);
  int Tcp(Peer peer = Peer::Answers);
  // A pseudo-terminal linked as <folder>/COM<com>: the slave's path, or "" on failure.
  std::string Serial(const std::string& folder, int com, Peer peer = Peer::Answers);
  // The terminal protocol on <ip>:5600, ip a free 127.x.y.z address: ip, or "".
  std::string Terminal(Peer peer = Peer::Answers);

 private:
  void Start(int fd, bool datagram, bool terminal, Peer peer);
  void Accept(int listener, bool terminal, Peer peer);
  // Reads requests from fd and answers them through send.
  void Serve(int fd, bool terminal, Peer peer, const Send& send);
  void ServeDatagrams(int fd, Peer peer);

  int stop_[2] = {-1, -1};  // readable once the responder stops
  std::mutex lock_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
  // The serial lines; each owns its master (served above) and holds its slave open.
  std::vector<std::unique_ptr<sim::PseudoTerminal>> lines_;
};

}  // namespace bench
