// The simulated card terminal. It decodes frames with its own code, not the library's.
#include "sim/terminal.h"

#include <chrono>
#include <cstring>

#include "platform/time.h"

namespace sim {
namespace net = platform::net;

namespace {

// The port is fixed, so terminals running side by side are told apart by loopback address.
constexpr std::uint16_t kPort = 5600;
// Limits each wait in Run, and with it how late a stop or queued raw bytes are noticed on a quiet
// line.
constexpr std::uint32_t kPollMs = 10;

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

void PutLe32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes the CRC of all but the last two bytes into those two, low byte first. It must follow the
// last change to the frame, or the CRC will not match.
void SealCrc(std::vector<std::uint8_t>& f) {
  std::uint16_t crc = SimTerminal::Crc(f.data(), f.size() - 2);
  f[f.size() - 2] = static_cast<std::uint8_t>(crc);
  f[f.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
}

// One Send may take fewer bytes than offered, so the loop continues from where it stopped. An
// error ends it without a report.
void SendAll(net::Socket s, const std::uint8_t* bytes, std::size_t count) {
  std::size_t sent = 0;
  while (sent < count) {
    int n = net::Send(s, bytes + sent, static_cast<int>(count - sent));
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// A loopback address for this process: tests run side by side as separate processes.
std::uint32_t Candidate(unsigned attempt) {
  // The counter varies the result within a process, the thread id and clock between processes. Two
  // can still collide, which is why the constructor tries several candidates.
  static std::atomic<unsigned> counter{0};
  unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  unsigned n = (platform::CurrentThreadId() * 2654435761u + counter++ * 7919u + attempt + seed % 97u) %
               0xFFFFFCu;
  unsigned b = (n >> 16) & 0xFF, c = (n >> 8) & 0xFF, d = n & 0xFF;
  // Keeps the last byte off 0 and 255: 0 becomes 1, and 255 becomes 1 + 255 % 253 = 3. The next
  // line then steps off the usual loopback address.
  if (d == 0 || d == 255) d = 1 + (d % 253);
  if (b == 0 && c == 0 && d == 1) d = 2;
  return net::MakeIPv4(127, b, c, d);
}

}  // namespace

// Uses the same polynomial as ReaderCrc but starts from 0, so an empty input gives 0 and leading
// zero bytes do not change the result.
std::uint16_t SimTerminal::Crc(const std::uint8_t* bytes, std::size_t count) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < count; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (bytes[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// Layout: head, 32-bit length, type, cm, pm, status, data, CRC, with numbers low byte first. The
// length is that of the whole frame, 12 when there is no data; requests count differently.
std::vector<std::uint8_t> SimTerminal::ReplyFrame(std::uint8_t head, std::uint8_t type,
                                                  std::uint8_t cm, std::uint8_t pm,
                                                  std::uint16_t status,
                                                  const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> f(12 + data.size());
  f[0] = head;
  PutLe32(f, 1, static_cast<std::uint32_t>(f.size()));
  f[5] = type;
  f[6] = cm;
  f[7] = pm;
  f[8] = static_cast<std::uint8_t>(status);
  f[9] = static_cast<std::uint8_t>(status >> 8);
  std::copy(data.begin(), data.end(), f.begin() + 10);
  SealCrc(f);
  return f;
}

// The length counts type, cm, pm and data. Two data bytes give length 5 in a frame of 12, which
// matches the 7 that Serve adds.
std::vector<std::uint8_t> SimTerminal::RequestFrame(std::uint8_t head, std::uint8_t cm,
                                                    std::uint8_t pm,
                                                    const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> f(10 + data.size());
  f[0] = head;
  PutLe32(f, 1, static_cast<std::uint32_t>(data.size() + 3));
  f[5] = 0x43;
  f[6] = cm;
  f[7] = pm;
  std::copy(data.begin(), data.end(), f.begin() + 8);
  SealCrc(f);
  return f;
}

// A given address gets one try, an empty one up to 64 candidates. On failure listener_ stays
// invalid and no thread starts.
SimTerminal::SimTerminal(const std::string& ip) {
  for (unsigned attempt = 0; attempt < 64 && listener_ == net::kInvalidSocket; ++attempt) {
    std::uint32_t address = 0;
    if (!ip.empty()) {
      if (!net::ParseIPv4(ip.c_str(), &address)) return;
    } else {
      address = Candidate(attempt);
    }
    net::Socket s = net::TcpSocket();
    if (s == net::kInvalidSocket) return;
    net::SetReuseAddress(s, true);
    if (net::Bind(s, address, kPort) && net::Listen(s, 8)) {
      listener_ = s;
      char text[16] = {};
      net::FormatIPv4(address, text);
      ip_ = text;
    } else {
      net::Close(s);
      if (!ip.empty()) return;
    }
  }
  if (ok()) thread_ = std::thread([this] { Run(); });
}

SimTerminal::~SimTerminal() {
  stop_ = true;
  // client_ has no lock because it belongs to the worker, so the thread must have ended before it
  // is closed here.
  if (thread_.joinable()) thread_.join();
  if (client_ != net::kInvalidSocket) net::Close(client_);
  if (listener_ != net::kInvalidSocket) net::Close(listener_);
}

// Holds for one request: Answer takes the fault and resets it to kNone. delayMs matters to kLate
// alone.
void SimTerminal::SetFault(TerminalFault fault, std::uint32_t delayMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
  delayMs_ = delayMs;
}

// Stands in for ModelReply on one request, so that request does not change the stored model or
// frequency.
void SimTerminal::QueueReply(const TerminalReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.push_back(reply);
}

// Left for the worker, which owns the socket. The bytes wait until a client is connected.
void SimTerminal::SendRaw(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  raw_.push_back(bytes);
}

void SimTerminal::SetInfo(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  info_ = text;
}

// Just stored here; it becomes the current model when a request with pm 0x06 arrives.
void SimTerminal::SetAutoModel(std::uint8_t model) {
  std::lock_guard<std::mutex> lock(mutex_);
  autoModel_ = model;
}

std::uint8_t SimTerminal::model() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_;
}

std::uint16_t SimTerminal::freq() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return freq_;
}

std::vector<TerminalRequest> SimTerminal::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool SimTerminal::WaitForRequests(std::size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return requests_.size() >= count; });
}

int SimTerminal::Accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

// Waits for a state, not an event, so a close that came before the call counts as well.
bool SimTerminal::WaitForHostClose(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !clientOpen_; });
}

// Runs on the worker. The lock covers clientOpen_, which waiting threads read, and not client_.
void SimTerminal::DropClient() {
  if (client_ != net::kInvalidSocket) net::Close(client_);
  client_ = net::kInvalidSocket;
  std::lock_guard<std::mutex> lock(mutex_);
  clientOpen_ = false;
  changed_.notify_all();
}

void SimTerminal::Run() {
  std::vector<std::uint8_t> pending;
  while (!stop_) {
    // A new connection replaces the one held: a host that reopens has closed the old one.
    if (net::WaitReadable(listener_, client_ == net::kInvalidSocket ? kPollMs : 0) == 1) {
      net::Socket c = net::Accept(listener_, nullptr, nullptr);
      if (c != net::kInvalidSocket) {
        // The old client goes first because DropClient resets client_ and clientOpen_. Clearing
        // pending keeps half a frame from the old connection from being joined to the new one's
        // bytes.
        DropClient();
        client_ = c;
        pending.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        ++accepted_;
        clientOpen_ = true;
        changed_.notify_all();
      }
    }
    if (client_ == net::kInvalidSocket) continue;
    {
      // Taken under the lock but sent without it, so a slow send does not block the setters.
      std::deque<std::vector<std::uint8_t>> raw;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        raw.swap(raw_);
      }
      for (auto& bytes : raw) SendAll(client_, bytes.data(), bytes.size());
    }
    if (net::WaitReadable(client_, kPollMs) != 1) continue;
    std::uint8_t chunk[4096];
    int n = net::Receive(client_, chunk, sizeof chunk);
    if (n <= 0) {
      DropClient();
      continue;
    }
    pending.insert(pending.end(), chunk, chunk + n);
    Serve(&pending);
  }
}

void SimTerminal::Serve(std::vector<std::uint8_t>* pending) {
  // Answer may drop the client, so this is checked again before each frame that arrived in the
  // same chunk.
  while (pending->size() >= 5 && client_ != net::kInvalidSocket) {
    // The 7 stands for head, length field and CRC. In 32 bits, a length of 0xFFFFFFFF would wrap
    // to 6. A length under 3 has no room for type, cm and pm, which are read below without further
    // checks.
    std::uint64_t total = static_cast<std::uint64_t>(Le32(pending->data() + 1)) + 7;
    if (total < 10) {  // not a frame this terminal can read: forget what came
      pending->clear();
      return;
    }
    if (pending->size() < total) return;
    TerminalRequest r;
    r.raw.assign(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(total));
    pending->erase(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(total));
    r.head = r.raw[0];
    r.length = Le32(r.raw.data() + 1);
    r.type = r.raw[5];
    r.cm = r.raw[6];
    r.pm = r.raw[7];
    r.data.assign(r.raw.begin() + 8, r.raw.end() - 2);
    // A wrong CRC is recorded in crcOk, and the request is answered all the same.
    std::uint16_t crc = Crc(r.raw.data(), r.raw.size() - 2);
    r.crcOk = r.raw[r.raw.size() - 2] == (crc & 0xFF) && r.raw[r.raw.size() - 1] == (crc >> 8);
    {
      // Logged before the answer, so a request that meets kSilent can still be seen by a waiting
      // test.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(r);
      changed_.notify_all();
    }
    Answer(r);
  }
}

TerminalReply SimTerminal::ModelReply(const TerminalRequest& r) {
  TerminalReply reply;
  std::lock_guard<std::mutex> lock(mutex_);
  // Other heads and cm values get the default reply and leave the stored state alone.
  if (r.head != 0xF0 || r.cm != 0xA1) return reply;
  switch (r.pm) {
    case 0x01:  // open with a model
    case 0x03:  // set model
      if (!r.data.empty()) model_ = r.data[0];
      break;
    case 0x04:
      reply.data = {model_};
      break;
    case 0x05:
      reply.data.assign(info_.begin(), info_.end());
      // The closing zero is part of the data, so an empty text is sent as one byte.
      reply.data.push_back(0);
      break;
    case 0x06:
      model_ = autoModel_;
      reply.data = {model_};
      break;
    case 0x07:
      // Low byte first: 0x8A 0x02 sets 650. Shorter data leaves the value as it was, with the same
      // reply.
      if (r.data.size() >= 2) freq_ = static_cast<std::uint16_t>(r.data[0] | r.data[1] << 8);
      break;
    case 0x08:
      reply.data = {static_cast<std::uint8_t>(freq_), static_cast<std::uint8_t>(freq_ >> 8)};
      break;
    default:
      break;
  }
  return reply;
}

void SimTerminal::Answer(const TerminalRequest& r) {
  TerminalReply reply;
  TerminalFault fault;
  std::uint32_t delayMs;
  bool queued = false;
  {
    // Fault and queued reply are taken in one step. The reply is used up even when the fault keeps
    // it from being sent.
    std::lock_guard<std::mutex> lock(mutex_);
    fault = fault_;
    delayMs = delayMs_;
    fault_ = TerminalFault::kNone;
    if (!queued_.empty()) {
      reply = queued_.front();
      queued_.pop_front();
      queued = true;
    }
  }
  // ModelReply locks mutex_ itself, so it must be called after the block above has released it.
  if (!queued) reply = ModelReply(r);

  std::vector<std::uint8_t> f =
      ReplyFrame(r.head, reply.negative ? 0x4E : 0x50, r.cm, r.pm, reply.status, reply.data);
  switch (fault) {
    case TerminalFault::kSilent:
      return;
    case TerminalFault::kClose:
      // The socket stays held here; Run drops the client once its receive returns nothing.
      net::ShutdownBoth(client_);
      return;
    case TerminalFault::kReset:
      // Zero linger turns the close in DropClient into a reset.
      net::SetLinger(client_, true, 0);
      DropClient();
      return;
    case TerminalFault::kBadCrc:
      f[f.size() - 2] ^= 0x01;
      break;
    case TerminalFault::kWrongHead:
      f[0] = static_cast<std::uint8_t>(r.head ^ 0x0F);
      break;
    case TerminalFault::kWrongCmPm:
      f[7] = static_cast<std::uint8_t>(r.pm + 1);
      // Sealed again, so the CRC is right and pm is the one thing that differs.
      SealCrc(f);
      break;
    case TerminalFault::kWrongType:
      f[5] = 0x41;
      SealCrc(f);
      break;
    case TerminalFault::kLengthLong:
      // Claims 4 bytes more than are sent, so a host going by the length waits for data that does
      // not come.
      PutLe32(f, 1, static_cast<std::uint32_t>(f.size() + 4));
      break;
    case TerminalFault::kLengthShort:
      // 8 is less than the 12 bytes of the smallest reply.
      PutLe32(f, 1, 8);
      break;
    case TerminalFault::kLengthHuge:
      PutLe32(f, 1, 0xFFFFFFF0u);
      break;
    case TerminalFault::kTrailing:
      // These follow the CRC in the same send and look like the start of another frame, with a
      // length of 12.
      f.insert(f.end(), {0xF0, 0x0C, 0x00, 0x00, 0x00});
      break;
    case TerminalFault::kLate:
      // Sleeps on the worker, so nothing else is served meanwhile and the destructor has to wait
      // it out.
      platform::SleepMs(delayMs);
      break;
    default:
      break;
  }
  // One byte per send with a pause after each, so a 12-byte reply takes at least 24 ms and the
  // host must assemble it from many reads.
  if (fault == TerminalFault::kDribble) {
    for (std::uint8_t b : f) {
      SendAll(client_, &b, 1);
      platform::SleepMs(2);
    }
    return;
  }
  SendAll(client_, f.data(), f.size());
}

}  // namespace sim
