// The fake link behind fake_link.h: the platform's serial, socket and clock interfaces,
// linked in place of the system backends' files for them.
#include "fake_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "platform/net.h"
#include "platform/receive.h"
#include "platform/serial.h"
#include "platform/time.h"
#include "system_receive.h"

namespace fake_link {
namespace {

struct State {
  std::deque<Reactor> script;
  std::uint32_t piece = 0;
  std::vector<std::uint8_t> input;  // written by the device, not yet read
  std::vector<std::vector<std::uint8_t>> requests;
  bool closeWhenDone = false;
  std::uint32_t now = 0x10000;
  int lastError = 0;
};

State& S() {
  static State state;
  return state;
}

void Answer(const void* bytes, std::uint32_t count) {
  State& s = S();
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  s.requests.emplace_back(p, p + count);
  if (s.script.empty()) return;
  const Reactor reactor = std::move(s.script.front());
  s.script.pop_front();
  const std::vector<std::uint8_t> reaction = reactor(s.requests.back());
  s.input.insert(s.input.end(), reaction.begin(), reaction.end());
}

bool Closed() { return S().closeWhenDone && S().script.empty() && S().input.empty(); }

std::uint32_t Take(void* buffer, std::uint32_t count, bool consume) {
  State& s = S();
  if (s.piece != 0) count = std::min(count, s.piece);
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(count, s.input.size()));
  if (n > 0) std::memcpy(buffer, s.input.data(), n);
  if (consume) s.input.erase(s.input.begin(), s.input.begin() + n);
  return n;
}

}  // namespace

void Reset() {
  State& s = S();
  s.script.clear();
  s.input.clear();
  s.requests.clear();
  s.closeWhenDone = false;
  s.piece = 0;
}

void AddReaction(std::vector<std::uint8_t> bytes) {
  S().script.push_back([bytes = std::move(bytes)](const std::vector<std::uint8_t>&) { return bytes; });
}

void AddReaction(Reactor reactor) { S().script.push_back(std::move(reactor)); }

void SetReadPiece(std::uint32_t bytes) { S().piece = bytes; }

void CloseWhenDone(bool close) { S().closeWhenDone = close; }

const std::vector<std::vector<std::uint8_t>>& Requests() { return S().requests; }

}  // namespace fake_link

namespace platform {

using fake_link::S;

// Every call is a millisecond later, so no polling loop can stand still.
std::uint32_t TickCount() { return ++S().now; }
void SleepMs(std::uint32_t ms) { S().now += ms; }
LocalTime Now() { return LocalTime{2026, 1, 2, 3, 4, 5, 6}; }
std::uint32_t CurrentThreadId() { return 4242; }

std::string SerialDevicePath(int com) { return "fake/COM" + std::to_string(com); }
SerialHandle SerialOpen(int com) { return com >= 0 ? 1000 + com : kInvalidSerial; }
bool SerialClose(SerialHandle h) { return h != kInvalidSerial; }
bool SerialSetQueueSizes(SerialHandle, std::uint32_t, std::uint32_t) { return true; }
bool SerialSetLine(SerialHandle, int) { return true; }
int SerialGetBaud(SerialHandle) { return 115200; }
bool SerialSetTimeouts(SerialHandle, const SerialTimeouts&) { return true; }
bool SerialGetTimeouts(SerialHandle, SerialTimeouts* t) {
  *t = SerialTimeouts{};
  return true;
}
bool SerialSetDtr(SerialHandle, bool) { return true; }
bool SerialPurge(SerialHandle, unsigned what) {
  if ((what & kPurgeClearInput) != 0) S().input.clear();
  return true;
}
bool SerialClearErrors(SerialHandle) { return true; }
bool SerialRead(SerialHandle h, void* buffer, std::uint32_t count, std::uint32_t* got) {
  if (h == kInvalidSerial) return false;
  *got = fake_link::Take(buffer, count, true);
  if (*got == 0) ++S().now;
  return true;
}
bool SerialWrite(SerialHandle h, const void* bytes, std::uint32_t count, std::uint32_t* written) {
  if (h == kInvalidSerial) return false;
  if (count > 0) fake_link::Answer(bytes, count);
  *written = count;
  return true;
}
bool SerialWriteWithin(SerialHandle h, const void* bytes, std::uint32_t count, std::uint32_t,
                       std::uint32_t* written) {
  return SerialWrite(h, bytes, count, written);
}
bool SerialDrainWithin(SerialHandle h, std::uint32_t) { return h != kInvalidSerial; }
std::size_t SerialListPorts(int*, std::size_t) { return 0; }

// The frame readers' waits: what the device has put on the input side, else the whole wait
// passes at once.
namespace {
Arrival FakeReceive(void* buffer, int capacity, std::uint32_t waitMs, bool stream) {
  if (capacity <= 0) return Arrival{Outcome::kBytes, 0, 0, 0};
  const std::uint32_t n = fake_link::Take(buffer, static_cast<std::uint32_t>(capacity), true);
  if (n > 0) return Arrival{Outcome::kBytes, static_cast<int>(n), 0, 0};
  if (stream && fake_link::Closed()) return Arrival{Outcome::kClosed, 0, 0, 0};
  S().now += std::max<std::uint32_t>(waitMs, 1);
  return Arrival{};
}
}  // namespace

Arrival SystemSerialReceive(std::intptr_t handle, void* buffer, int capacity, std::uint32_t waitMs, bool) {
  if (handle == kInvalidSerial) return Arrival{Outcome::kFailed, 0, net::kBadHandle, 0};
  return FakeReceive(buffer, capacity, waitMs, false);
}

Arrival SystemSocketReceive(std::intptr_t, bool datagram, void* buffer, int capacity, std::uint32_t waitMs,
                            Expect, bool peek) {
  // The fake link cannot look ahead: its readers read frame by frame.
  if (peek) return Arrival{Outcome::kFailed, 0, net::kInvalidArgument, 0};
  Arrival a = FakeReceive(buffer, capacity, waitMs, !datagram);
  if (datagram && a.outcome == Outcome::kBytes) a.from = net::MakeIPv4(127, 0, 0, 1);
  return a;
}

namespace net {

int LastError() { return S().lastError; }
bool IsConnectionLost(int error) {
  return error == kNetDown || error == kNetReset || error == kConnectionAborted ||
         error == kConnectionReset || error == kShutdown || error == kTimedOut;
}
bool Startup() { return true; }
bool Cleanup() { return true; }
bool ParseIPv4(const char* text, std::uint32_t* address) {
  unsigned a, b, c, d;
  char tail;
  if (text == nullptr || std::sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255 || (a & b & c & d) == 255) return false;
  *address = MakeIPv4(a, b, c, d);
  return true;
}
void FormatIPv4(std::uint32_t address, char* text) {
  std::uint8_t o[4];
  std::memcpy(o, &address, 4);
  std::snprintf(text, 16, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
}
std::uint32_t MakeIPv4(unsigned a, unsigned b, unsigned c, unsigned d) {
  const std::uint8_t o[4] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                             static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)};
  std::uint32_t address;
  std::memcpy(&address, o, 4);
  return address;
}
Socket TcpSocket() { return fake_link::kSocket; }
Socket UdpSocket() { return fake_link::kSocket; }
bool Close(Socket) { return true; }
bool ShutdownBoth(Socket) { return true; }
bool Bind(Socket, std::uint32_t, std::uint16_t) { return true; }
bool Listen(Socket, int) { return true; }
Socket Accept(Socket, std::uint32_t*, std::uint16_t*) { return kInvalidSocket; }
bool Connect(Socket, std::uint32_t, std::uint16_t) { return true; }
bool ConnectWithin(Socket, std::uint32_t, std::uint16_t, std::uint32_t) { return true; }
bool LocalName(Socket, std::uint32_t* address, std::uint16_t* port) {
  if (address != nullptr) *address = MakeIPv4(127, 0, 0, 1);
  if (port != nullptr) *port = 40000;
  return true;
}
bool PeerName(Socket, std::uint32_t* address, std::uint16_t* port) {
  if (address != nullptr) *address = MakeIPv4(127, 0, 0, 1);
  if (port != nullptr) *port = 5600;
  return true;
}
bool SetNonBlocking(Socket, bool) { return true; }
bool SetReceiveTimeout(Socket, std::uint32_t) { return true; }
bool SetNoDelay(Socket, bool) { return true; }
bool SetLinger(Socket, bool, int) { return true; }
bool SetReuseAddress(Socket, bool) { return true; }
bool SetKeepAlive(Socket, bool) { return true; }
int WaitReadable(Socket, std::uint32_t timeoutMs) {
  if (!S().input.empty() || fake_link::Closed()) return 1;
  S().now += timeoutMs;
  return 0;
}
int WaitWritable(Socket, std::uint32_t) { return 1; }
int Send(Socket, const void* bytes, int count) {
  if (count > 0) fake_link::Answer(bytes, static_cast<std::uint32_t>(count));
  return count;
}
int SendTo(Socket s, const void* bytes, int count, std::uint32_t, std::uint16_t) {
  return Send(s, bytes, count);
}
namespace {

// What waits on the stream, taken from it or (a look) left there; with nothing there, the
// call would block: a closed peer reads as 0, else the clock moves on and the call fails.
int StreamRead(void* buffer, int capacity, bool consume) {
  if (capacity <= 0) return 0;
  const std::uint32_t n = fake_link::Take(buffer, static_cast<std::uint32_t>(capacity), consume);
  if (n > 0) return static_cast<int>(n);
  if (fake_link::Closed()) return 0;
  ++S().now;
  S().lastError = kWouldBlock;
  return -1;
}

}  // namespace

int Receive(Socket, void* buffer, int capacity) { return StreamRead(buffer, capacity, true); }
int Peek(Socket, void* buffer, int capacity) { return StreamRead(buffer, capacity, false); }
int ReceiveFrom(Socket, void*, int, std::uint32_t*, std::uint16_t*) {
  S().lastError = kTimedOut;
  return -1;
}
std::size_t DiscardPending(Socket) {
  const std::size_t n = S().input.size();
  S().input.clear();
  return n;
}
std::size_t ListLocalAddresses(std::uint32_t* addresses, std::size_t capacity) {
  if (capacity == 0) return 0;
  addresses[0] = MakeIPv4(127, 0, 0, 1);
  return 1;
}

}  // namespace net
}  // namespace platform
