/*
 * Simulates a card reader that talks in CRC-checked frames over a serial line, UDP or TCP. One
 * thread receives bytes, Take cuts them into requests and records them, and React performs the
 * next queued reaction or else the responder's. Other threads may queue reactions and look at the
 * records meanwhile; lock_ guards those, while pending_ belongs to the receiving thread alone.
 * Channel hides the transport, and the thread starts only if its channel opened.
 */
#include "sim/reader.h"

#include <algorithm>
#include <chrono>

#include "platform/net.h"
#include "sim/pty.h"

namespace sim {

namespace net = platform::net;

// ---- frames, with a CRC of the simulator's own -------------------------------------------

std::uint16_t ReaderCrc(const std::uint8_t* bytes, std::size_t count) {
  // CRC-16 with polynomial 0x1021, highest bit first and no final XOR; for zero bytes the result
  // is this start value.
  std::uint16_t crc = 0xC78C;
  for (std::size_t i = 0; i < count; ++i) {
    crc ^= static_cast<std::uint16_t>(bytes[i] << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// Layout: start, address, code, data length (high byte first), data, CRC (high byte first), end.
// That is 8 bytes around the data, so one data byte makes a frame of 9.
static Bytes Frame(std::uint8_t start, std::uint8_t address, std::uint8_t code, const Bytes& data,
                   std::uint8_t end) {
  Bytes f(data.size() + 8);
  f[0] = start;
  f[1] = address;
  f[2] = code;
  f[3] = static_cast<std::uint8_t>(data.size() >> 8);
  f[4] = static_cast<std::uint8_t>(data.size() & 0xFF);
  std::copy(data.begin(), data.end(), f.begin() + 5);
  // Cut back so that the CRC covers header and data only; the room for the last three bytes stays
  // allocated.
  f.resize(data.size() + 5);
  std::uint16_t crc = ReaderCrc(f.data(), f.size());
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  f.push_back(end);
  return f;
}

// The status stands where a request has its command; the start and end bytes differ too, so
// neither kind passes for the other.
Bytes ReplyFrame(std::uint8_t status, const Bytes& data, std::uint8_t address) {
  return Frame(0xC2, address, status, data, 0xC3);
}
Bytes RequestFrame(std::uint8_t address, std::uint8_t command, const Bytes& data) {
  return Frame(0xC0, address, command, data, 0xC1);
}
Bytes AckBytes() { return ReplyFrame(0xAC, {0x54}); }
Bytes WithBadCrc(Bytes frame) {
  // Flips one bit in the low CRC byte, second from the end. Markers and length stay right, so only
  // the CRC check can fail.
  if (frame.size() >= 3) frame[frame.size() - 2] ^= 0x01;
  return frame;
}

Reaction AckThenAnswer(std::uint8_t status, const Bytes& data, int gapMs) {
  // The gap belongs to the second send; the acknowledgement goes out without it.
  return {Send{AckBytes()}, Send{ReplyFrame(status, data), gapMs}};
}
Reaction AnswerOnly(std::uint8_t status, const Bytes& data) { return {Send{ReplyFrame(status, data)}}; }
// The request is still recorded, but nothing is sent.
Reaction Silence() { return {}; }

// ---- transports ---------------------------------------------------------------------------

class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool ok() const = 0;
  // Waits up to timeoutMs for bytes; appends them. datagram tells whether they came whole.
  virtual bool Receive(Bytes* into, int timeoutMs, bool* datagram) = 0;
  // Only the UDP channel heeds fromOther; the others have a single path to the peer.
  virtual void Write(const std::uint8_t* bytes, std::size_t count, bool fromOther) = 0;
  virtual void Close() {}
  virtual void CloseGracefully() { Close(); }
  virtual std::uint16_t port() const { return 0; }
  virtual int Baud() const { return 0; }
};

namespace {

class SerialChannel : public Channel {
 public:
  SerialChannel(const std::string& folder, int com) : line_(folder, com) {}
  bool ok() const override { return line_.ok(); }
  bool Receive(Bytes* into, int timeoutMs, bool* datagram) override {
    *datagram = false;
    Bytes got = line_.Read(4096, timeoutMs);
    into->insert(into->end(), got.begin(), got.end());
    return !got.empty();
  }
  void Write(const std::uint8_t* bytes, std::size_t count, bool) override { line_.Write(bytes, count); }
  int Baud() const override { return line_.Baud(); }

 private:
  PseudoTerminal line_;
};

const std::uint32_t kReaderAddress = net::MakeIPv4(127, 0, 0, 1);
// A second loopback address, for replies that come from somewhere the request was not sent to.
const std::uint32_t kOtherAddress = net::MakeIPv4(127, 0, 0, 2);

class UdpChannel : public Channel {
 public:
  explicit UdpChannel(std::uint16_t port) {
    socket_ = net::UdpSocket();
    // Port 0 lets the system choose, so the real port is read back. A port_ of 0 afterwards means
    // failure.
    if (socket_ == net::kInvalidSocket || !net::Bind(socket_, kReaderAddress, port) ||
        !net::LocalName(socket_, nullptr, &port_)) {
      port_ = 0;
      return;
    }
    other_ = net::UdpSocket();
    // Same port on the other address, so such replies differ in the source address alone.
    if (other_ != net::kInvalidSocket) net::Bind(other_, kOtherAddress, port_);
  }
  ~UdpChannel() override {
    if (socket_ != net::kInvalidSocket) net::Close(socket_);
    if (other_ != net::kInvalidSocket) net::Close(other_);
  }
  bool ok() const override { return port_ != 0; }
  std::uint16_t port() const override { return port_; }
  bool Receive(Bytes* into, int timeoutMs, bool* datagram) override {
    *datagram = true;
    if (net::WaitReadable(socket_, static_cast<std::uint32_t>(timeoutMs)) != 1) return false;
    std::uint8_t buf[2048];
    std::uint32_t from = 0;
    std::uint16_t fromPort = 0;
    int n = net::ReceiveFrom(socket_, buf, sizeof buf, &from, &fromPort);
    if (n <= 0) return false;
    // Replies go to whoever sent last. The lock is needed because Push writes from the caller's
    // thread.
    std::lock_guard<std::mutex> guard(peerLock_);
    peer_ = from;
    peerPort_ = fromPort;
    into->insert(into->end(), buf, buf + n);
    return true;
  }
  void Write(const std::uint8_t* bytes, std::size_t count, bool fromOther) override {
    std::lock_guard<std::mutex> guard(peerLock_);
    // Nothing has been received yet, so there is nobody to send to.
    if (peerPort_ == 0) return;
    net::SendTo(fromOther ? other_ : socket_, bytes, static_cast<int>(count), peer_, peerPort_);
  }

 private:
  net::Socket socket_ = net::kInvalidSocket;
  net::Socket other_ = net::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::mutex peerLock_;
  std::uint32_t peer_ = 0;
  std::uint16_t peerPort_ = 0;
};

// Serves one connection at a time. Accepting happens inside Receive, so no second thread is
// needed.
class TcpChannel : public Channel {
 public:
  explicit TcpChannel(std::uint16_t port) {
    listener_ = net::TcpSocket();
    net::SetReuseAddress(listener_, true);
    if (listener_ == net::kInvalidSocket || !net::Bind(listener_, kReaderAddress, port) ||
        !net::Listen(listener_, 8) || !net::LocalName(listener_, nullptr, &port_))
      port_ = 0;
  }
  ~TcpChannel() override {
    Close();
    if (listener_ != net::kInvalidSocket) net::Close(listener_);
  }
  bool ok() const override { return port_ != 0; }
  std::uint16_t port() const override { return port_; }
  bool Receive(Bytes* into, int timeoutMs, bool* datagram) override {
    *datagram = false;
    // A zero wait: newcomers are noticed on each call, even while a connection is open.
    if (net::WaitReadable(listener_, 0) == 1) {
      net::Socket s = net::Accept(listener_, nullptr, nullptr);
      if (s != net::kInvalidSocket) {
        Close();  // a new connection replaces the old one
        net::SetNoDelay(s, true);
        std::lock_guard<std::mutex> guard(connLock_);
        conn_ = s;
      }
    }
    net::Socket c;
    {
      // The handle is copied so that the wait below runs without the lock and does not hold up
      // Write or Close.
      std::lock_guard<std::mutex> guard(connLock_);
      c = conn_;
    }
    if (c == net::kInvalidSocket) {
      // Waiting here keeps the reader's loop from spinning; the next call accepts the connection.
      net::WaitReadable(listener_, static_cast<std::uint32_t>(timeoutMs));
      return false;
    }
    if (net::WaitReadable(c, static_cast<std::uint32_t>(timeoutMs)) != 1) return false;
    std::uint8_t buf[2048];
    int n = net::Receive(c, buf, sizeof buf);
    // Zero means that the peer closed, a negative value an error; either way the next connection
    // starts afresh.
    if (n <= 0) {
      Close();
      return false;
    }
    into->insert(into->end(), buf, buf + n);
    return true;
  }
  void Write(const std::uint8_t* bytes, std::size_t count, bool) override {
    std::lock_guard<std::mutex> guard(connLock_);
    if (conn_ != net::kInvalidSocket) net::Send(conn_, bytes, static_cast<int>(count));
  }
  void Close() override {
    std::lock_guard<std::mutex> guard(connLock_);
    if (conn_ != net::kInvalidSocket) {
      // Linger with zero time makes the close a reset, and unsent data is dropped.
      net::SetLinger(conn_, true, 0);
      net::Close(conn_);
      conn_ = net::kInvalidSocket;
    }
  }
  void CloseGracefully() override {
    std::lock_guard<std::mutex> guard(connLock_);
    if (conn_ != net::kInvalidSocket) {
      // Shutting down first ends the stream in the normal way, so the peer sees its end and not a
      // reset.
      net::ShutdownBoth(conn_);
      net::Close(conn_);
      conn_ = net::kInvalidSocket;
    }
  }

 private:
  net::Socket listener_ = net::kInvalidSocket;
  std::mutex connLock_;
  net::Socket conn_ = net::kInvalidSocket;
  std::uint16_t port_ = 0;
};

}  // namespace

// ---- the reader -----------------------------------------------------------------------------

std::unique_ptr<Reader> Reader::OnSerial(const std::string& folder, int com) {
  return std::unique_ptr<Reader>(new Reader(std::make_unique<SerialChannel>(folder, com)));
}
std::unique_ptr<Reader> Reader::OnUdp(std::uint16_t port) {
  // The sockets are opened in the channel's constructor, so the network must be started before it.
  net::Startup();
  return std::unique_ptr<Reader>(new Reader(std::make_unique<UdpChannel>(port)));
}
std::unique_ptr<Reader> Reader::OnTcp(std::uint16_t port) {
  net::Startup();
  return std::unique_ptr<Reader>(new Reader(std::make_unique<TcpChannel>(port)));
}

Reader::Reader(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {
  if (channel_->ok()) thread_ = std::thread([this] { Run(); });
}

Reader::~Reader() {
  // Run looks at the flag between receives of at most 20 ms, and React between sends. The join
  // must come before the members that the thread uses go away.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool Reader::ok() const { return channel_->ok(); }
std::uint16_t Reader::port() const { return channel_->port(); }
int Reader::Baud() const { return channel_->Baud(); }

void Reader::Queue(Reaction reaction) {
  std::lock_guard<std::mutex> guard(lock_);
  queued_.push_back(std::move(reaction));
}

void Reader::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> guard(lock_);
  responder_ = std::move(responder);
}

std::vector<Request> Reader::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

std::size_t Reader::RequestCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_.size();
}

// n counts all requests since the start, not new ones, so a count already reached returns at once.
// False means that the time ran out.
bool Reader::WaitForRequests(std::size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                           [&] { return requests_.size() >= n; });
}

Bytes Reader::Garbage() const {
  std::lock_guard<std::mutex> guard(lock_);
  return garbage_;
}

// Runs on the caller's thread without waiting for a request; its delays block the caller.
void Reader::Push(const Send& send) { Perform(send); }
void Reader::Disconnect() { channel_->Close(); }
void Reader::DisconnectGracefully() { channel_->CloseGracefully(); }

void Reader::Run() {
  while (!stop_) {
    Bytes got;
    bool datagram = false;
    if (channel_->Receive(&got, 20, &datagram)) Take(got.data(), got.size(), datagram);
  }
}

// Splits the byte stream into request frames. Bytes that do not start a valid frame are
// kept as garbage and skipped one at a time; a datagram is one frame or garbage as a whole.
void Reader::Take(const std::uint8_t* bytes, std::size_t count, bool datagram) {
  // A datagram never continues an earlier one.
  if (datagram) pending_.clear();
  pending_.insert(pending_.end(), bytes, bytes + count);
  for (;;) {
    std::size_t n = pending_.size();
    if (n == 0) return;
    if (pending_[0] != 0xC0) {
      std::lock_guard<std::mutex> guard(lock_);
      garbage_.push_back(pending_[0]);
      pending_.erase(pending_.begin());
      continue;
    }
    // The length field ends at the fifth byte; until then a stream has to wait for more.
    if (n < 5) break;
    // The length counts data only, so 8 is added for the rest: 0x01 0x02 gives 258 + 8 = 266.
    std::size_t length = static_cast<std::size_t>(pending_[3]) * 256 + pending_[4] + 8;
    if (n < length) break;
    // The last three bytes, CRC and end, are not covered.
    std::uint16_t crc = ReaderCrc(pending_.data(), length - 3);
    bool valid = pending_[length - 1] == 0xC1 && pending_[length - 3] == (crc >> 8) &&
                 pending_[length - 2] == (crc & 0xFF);
    if (!valid) {
      std::lock_guard<std::mutex> guard(lock_);
      // Only the start byte is given up, since a real frame may begin inside the bytes after it.
      garbage_.push_back(pending_[0]);
      pending_.erase(pending_.begin());
      continue;
    }
    Request r;
    r.address = pending_[1];
    r.command = pending_[2];
    r.data.assign(pending_.begin() + 5, pending_.begin() + static_cast<long>(length) - 3);
    r.raw.assign(pending_.begin(), pending_.begin() + static_cast<long>(length));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(length));
    {
      // Recorded before reacting, so whoever sees the reply also finds its request here.
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(r);
    }
    changed_.notify_all();
    React(r);
  }
  // The rest of a cut-off frame can get no more bytes, whereas a stream keeps it for the next
  // call.
  if (datagram && !pending_.empty()) {
    std::lock_guard<std::mutex> guard(lock_);
    garbage_.insert(garbage_.end(), pending_.begin(), pending_.end());
    pending_.clear();
  }
}

void Reader::React(const Request& request) {
  Reaction reaction;
  {
    std::unique_lock<std::mutex> guard(lock_);
    // Queued reactions come first and serve one request each. With neither queue nor responder the
    // reaction stays empty and nothing is sent.
    if (!queued_.empty()) {
      reaction = std::move(queued_.front());
      queued_.pop_front();
    } else if (responder_) {
      Responder responder = responder_;
      // The responder runs without the lock, so it may call Queue or Requests itself; the copy
      // stays valid if SetResponder replaces the original meanwhile.
      guard.unlock();
      reaction = responder(request);
    }
  }
  for (const Send& send : reaction) {
    if (stop_) return;
    Perform(send);
  }
}

void Reader::Perform(const Send& send) {
  if (send.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(send.delayMs));
  // Without a piece size all goes out in one write. With 4, ten bytes go as 4, 4 and 2, with the
  // gap only between pieces.
  std::size_t piece = send.pieceSize > 0 ? static_cast<std::size_t>(send.pieceSize) : send.bytes.size();
  for (std::size_t at = 0; at < send.bytes.size(); at += piece) {
    if (at > 0 && send.pieceGapMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(send.pieceGapMs));
    channel_->Write(send.bytes.data() + at, std::min(piece, send.bytes.size() - at), send.fromOtherAddress);
  }
  // Closing comes after the last piece, and works for a send without bytes too.
  if (send.closeAfter) {
    if (send.closeGraceful) channel_->CloseGracefully();
    else channel_->Close();
  }
}

}  // namespace sim
