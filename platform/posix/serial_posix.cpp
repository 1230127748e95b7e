// Serial ports on Linux. The line is driven through termios2, which takes any baud rate
// (28800 has no B-constant), so this file uses the kernel's own terminal headers and not
// <termios.h>, which clashes with them.
#include "platform/serial.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "../shared/system_receive.h"
#include "descriptor.h"
#include "platform/net.h"
#include "platform/time.h"

namespace platform {
namespace {

// What Windows keeps with a port's handle, its time-outs, lives here in a record found by
// the descriptor itself (the handle is the descriptor): a transfer takes no lock and looks
// nothing up. Records come in blocks: the first, for the descriptors a process mostly has,
// is part of the library; a further one is made when a port first opens on a descriptor of
// it and kept for the life of the process, so a record never moves or goes away.
struct SerialPort {
  // Between SerialOpen and SerialClose of the descriptor: the handle is known to be open.
  std::atomic<bool> open{false};
  std::atomic<std::uint32_t> readInterval{0};
  std::atomic<std::uint32_t> readMultiplier{0};
  std::atomic<std::uint32_t> readConstant{0};
  std::atomic<std::uint32_t> writeMultiplier{0};
  std::atomic<std::uint32_t> writeConstant{0};
};

constexpr int kBlockBits = 10;
constexpr int kBlockSize = 1 << kBlockBits;
// Descriptors below 2^20, the system's default ceiling for them.
constexpr int kBlocks = 1 << 10;

SerialPort g_firstBlock[kBlockSize];
std::atomic<SerialPort*> g_blocks[kBlocks] = {g_firstBlock};
// Taken only to make a block, when a port opens.
std::mutex g_blockLock;

// The record of an open port's descriptor; nullptr for one no port has had.
SerialPort* PortOf(int fd) {
  if (fd < 0 || fd >= kBlockSize * kBlocks) return nullptr;
  SerialPort* block = g_blocks[fd >> kBlockBits].load(std::memory_order_acquire);
  return block != nullptr ? &block[fd & (kBlockSize - 1)] : nullptr;
}

void ClearTimeouts(SerialPort& port) {
  for (auto* t : {&port.readInterval, &port.readMultiplier, &port.readConstant, &port.writeMultiplier,
                  &port.writeConstant})
    t->store(0, std::memory_order_relaxed);
}

// The record for a descriptor a port has just opened on, its time-outs cleared.
SerialPort* Adopt(int fd) {
  if (fd < 0 || fd >= kBlockSize * kBlocks) return nullptr;
  std::atomic<SerialPort*>& slot = g_blocks[fd >> kBlockBits];
  SerialPort* block = slot.load(std::memory_order_acquire);
  if (block == nullptr) {
    std::lock_guard<std::mutex> guard(g_blockLock);
    block = slot.load(std::memory_order_relaxed);
    if (block == nullptr) {
      block = new SerialPort[kBlockSize];
      slot.store(block, std::memory_order_release);
    }
  }
  SerialPort& port = block[fd & (kBlockSize - 1)];
  ClearTimeouts(port);
  return &port;
}

SerialTimeouts TimeoutsOf(const SerialPort& port) {
  return SerialTimeouts{port.readInterval.load(std::memory_order_relaxed),
                        port.readMultiplier.load(std::memory_order_relaxed),
                        port.readConstant.load(std::memory_order_relaxed),
                        port.writeMultiplier.load(std::memory_order_relaxed),
                        port.writeConstant.load(std::memory_order_relaxed)};
}

using Clock = std::chrono::steady_clock;

// The poll time-out that does not end before the deadline; 0 once it has passed.
int PollMsUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 0x7FFFFFFF));
}

Clock::time_point DeadlineAfter(std::uint32_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

bool Quiet(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

std::string SerialDevicePath(int com) {
  const char* dir = std::getenv("COM_PORT_DIR");
  if (dir != nullptr && *dir != '\0') return std::string(dir) + "/COM" + std::to_string(com);
  return "/dev/ttyS" + std::to_string(com - 1);
}

SerialHandle SerialOpen(int com) {
  if (com < 0) return kInvalidSerial;
  std::string path = SerialDevicePath(com);
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kInvalidSerial;
  // No sharing: a second open of the device fails while this one is open. The advisory
  // lock holds against root too, where TIOCEXCL does not.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return kInvalidSerial;
  }
  // Unchecked: the lock is what keeps a second open out; the flag only adds the terminal's
  // own refusal of other openers.
  ::ioctl(fd, TIOCEXCL);
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) {
    ::close(fd);
    return kInvalidSerial;
  }
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  // Unchecked: a terminal that has just given its settings takes them back; whether the port
  // opened is the device open's answer alone, as on Windows.
  ::ioctl(fd, TCSETS2, &t);
  SerialPort* port = Adopt(fd);
  if (port == nullptr) {
    ::close(fd);
    return kInvalidSerial;
  }
  port->open.store(true, std::memory_order_release);
  return fd;
}

bool SerialClose(SerialHandle h) {
  const int fd = Fd(h);
  if (fd < 0) return false;
  if (SerialPort* port = PortOf(fd)) {
    port->open.store(false, std::memory_order_release);
    ClearTimeouts(*port);
  }
  // The exclusive flag stays with the terminal while anyone else holds it open. Unchecked:
  // the caller asks whether the port closed.
  ::ioctl(fd, TIOCNXCL);
  return ::close(fd) == 0;
}

bool SerialSetQueueSizes(SerialHandle h, std::uint32_t, std::uint32_t) {
  // The kernel sizes its own queues; only the handle is checked.
  return ::fcntl(Fd(h), F_GETFD) != -1;
}

bool SerialSetLine(SerialHandle h, int baud) {
  if (baud <= 0) return false;
  struct termios2 t {};
  int fd = Fd(h);
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~(CBAUD | CSIZE | PARENB | CSTOPB);
  t.c_cflag |= BOTHER | CS8;
  t.c_cflag &= ~(CBAUD << IBSHIFT);
  t.c_cflag |= BOTHER << IBSHIFT;
  t.c_ispeed = static_cast<speed_t>(baud);
  t.c_ospeed = static_cast<speed_t>(baud);
  return ::ioctl(fd, TCSETS2, &t) == 0;
}

int SerialGetBaud(SerialHandle h) {
  struct termios2 t {};
  if (::ioctl(Fd(h), TCGETS2, &t) != 0) return 0;
  return static_cast<int>(t.c_ospeed);
}

bool SerialSetTimeouts(SerialHandle h, const SerialTimeouts& t) {
  const int fd = Fd(h);
  if (::fcntl(fd, F_GETFD) == -1) return false;
  SerialPort* port = PortOf(fd);
  if (port == nullptr) port = Adopt(fd);
  if (port == nullptr) return false;
  port->readInterval.store(t.readInterval, std::memory_order_relaxed);
  port->readMultiplier.store(t.readTotalMultiplier, std::memory_order_relaxed);
  port->readConstant.store(t.readTotalConstant, std::memory_order_relaxed);
  port->writeMultiplier.store(t.writeTotalMultiplier, std::memory_order_relaxed);
  port->writeConstant.store(t.writeTotalConstant, std::memory_order_relaxed);
  return true;
}

bool SerialGetTimeouts(SerialHandle h, SerialTimeouts* t) {
  const int fd = Fd(h);
  const SerialPort* port = PortOf(fd);
  // Every send asks for the line's write time-out: a port this file opened answers from its
  // record without a system call; any other descriptor is asked whether it is open at all.
  if (port != nullptr && port->open.load(std::memory_order_acquire)) {
    *t = TimeoutsOf(*port);
    return true;
  }
  if (::fcntl(fd, F_GETFD) == -1) return false;
  *t = port != nullptr ? TimeoutsOf(*port) : SerialTimeouts{};
  return true;
}

bool SerialSetDtr(SerialHandle h, bool on) {
  int bits = TIOCM_DTR;
  // A pseudo-terminal has no modem lines; that is no failure of the port.
  if (::ioctl(Fd(h), on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
  return errno == ENOTTY || errno == EINVAL;
}

bool SerialPurge(SerialHandle h, unsigned what) {
  int fd = Fd(h);
  // There is no overlapped I/O to abort; clearing maps onto the kernel's queues, both in one
  // call when both are asked for (a send clears them before every request). The flush
  // itself fails on a handle that is not open, so only a purge that clears nothing asks
  // about the handle on its own.
  const bool output = (what & kPurgeClearOutput) != 0, input = (what & kPurgeClearInput) != 0;
  if (!output && !input) return ::fcntl(fd, F_GETFD) != -1;
  return ::ioctl(fd, TCFLSH, output && input ? TCIOFLUSH : output ? TCOFLUSH : TCIFLUSH) == 0;
}

bool SerialClearErrors(SerialHandle h) { return ::fcntl(Fd(h), F_GETFD) != -1; }

bool SerialRead(SerialHandle h, void* buffer, std::uint32_t count, std::uint32_t* got) {
  *got = 0;
  const int fd = Fd(h);
  if (fd < 0) return false;
  const SerialPort* port = PortOf(fd);
  const SerialTimeouts t = port != nullptr ? TimeoutsOf(*port) : SerialTimeouts{};
  const bool atOnce = t.readInterval == kReadReturnsAtOnce && t.readTotalMultiplier == 0 &&
                      t.readTotalConstant == 0;
  const std::uint64_t total = t.readTotalConstant + static_cast<std::uint64_t>(t.readTotalMultiplier) * count;
  const auto deadline = Clock::now() + std::chrono::milliseconds(total);
  auto* out = static_cast<unsigned char*>(buffer);
  while (*got < count) {
    const Arrival a = SystemSerialReceive(h, out + *got, static_cast<int>(std::min<std::uint32_t>(count - *got, 0x7FFFFFFF)),
                                          atOnce ? 0 : static_cast<std::uint32_t>(PollMsUntil(deadline)));
    if (a.outcome == Outcome::kFailed) return false;
    *got += static_cast<std::uint32_t>(a.count);
    if (atOnce || (a.count == 0 && PollMsUntil(deadline) == 0)) break;
  }
  return true;
}

bool SerialWrite(SerialHandle h, const void* bytes, std::uint32_t count, std::uint32_t* written) {
  *written = 0;
  const int fd = Fd(h);
  if (fd < 0) return false;
  const SerialPort* port = PortOf(fd);
  const SerialTimeouts t = port != nullptr ? TimeoutsOf(*port) : SerialTimeouts{};
  return SerialWriteWithin(h, bytes, count, WriteLimitMs(t, count), written);
}

bool SerialWriteWithin(SerialHandle h, const void* bytes, std::uint32_t count, std::uint32_t waitMs,
                       std::uint32_t* written) {
  *written = 0;
  const int fd = Fd(h);
  if (fd < 0) return false;
  if (count == 0) return ::fcntl(fd, F_GETFD) != -1;
  const auto deadline = DeadlineAfter(waitMs);
  auto* in = static_cast<const unsigned char*>(bytes);
  while (*written < count) {
    const ssize_t n = ::write(fd, in + *written, count - *written);
    if (n > 0) {
      *written += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && !Quiet(errno)) return false;
    const int left = PollMsUntil(deadline);
    if (left == 0) break;  // the time is up: the count written so far is reported
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left) < 0 && errno != EINTR) return false;
  }
  return true;
}

bool SerialDrainWithin(SerialHandle h, std::uint32_t waitMs) {
  const int fd = Fd(h);
  if (fd < 0) return false;
  const auto deadline = DeadlineAfter(waitMs);
  long baud = 0;  // the line's rate, read once the queue is found waiting
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return false;
    if (queued <= 0) break;
    const int left = PollMsUntil(deadline);
    if (left == 0) return false;
    // Each byte takes about ten bit times at the line's rate: sleep while the queue empties,
    // and look again.
    if (baud == 0) {
      const int rate = SerialGetBaud(h);
      baud = rate > 0 ? rate : 9600;
    }
    const long ms = std::max(1L, static_cast<long>(queued) * 10000L / baud);
    const long pause = std::min<long>(ms, left);
    SleepMs(static_cast<std::uint32_t>(pause));
  }
  // What the driver still holds beyond its queue (a UART's FIFO) leaves within a few byte
  // times.
  return ::ioctl(fd, TCSBRK, 1) == 0;
}

Arrival SystemSerialReceive(std::intptr_t handle, void* buffer, int capacity, std::uint32_t waitMs,
                            bool waitFirst) {
  const int fd = Fd(handle);
  if (fd < 0) return Arrival{Outcome::kFailed, 0, net::kBadHandle, 0};
  if (capacity <= 0) return Arrival{Outcome::kBytes, 0, 0, 0};
  const auto deadline = DeadlineAfter(waitMs);
  if (waitFirst && waitMs > 0) {
    // Whatever the wait says, the read below tells what there is, as after any wait.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<std::uint32_t>(waitMs, 0x7FFFFFFF)));
  }
  for (;;) {
    const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(capacity));
    if (n > 0) return Arrival{Outcome::kBytes, static_cast<int>(n), 0, 0};
    // A pseudo-terminal whose other side is gone reads EIO: a quiet line, as a port whose
    // cable is pulled.
    if (n < 0 && !Quiet(errno) && errno != EIO) return Arrival{Outcome::kFailed, 0, net::kOther, 0};
    const int left = PollMsUntil(deadline);
    if (left == 0) return Arrival{};
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, left);
    if (r < 0 && errno != EINTR) return Arrival{Outcome::kFailed, 0, net::kOther, 0};
    if (r > 0 && (p.revents & POLLNVAL)) return Arrival{Outcome::kFailed, 0, net::kBadHandle, 0};
    if (r > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) {
      // Nothing will come from a side that is gone: the rest of the wait is silence.
      SleepMs(static_cast<std::uint32_t>(PollMsUntil(deadline)));
      return Arrival{};
    }
  }
}

std::size_t SerialListPorts(int* numbers, std::size_t capacity) {
  std::vector<int> found;
  const char* dir = std::getenv("COM_PORT_DIR");
  if (dir != nullptr && *dir != '\0') {
    if (DIR* d = ::opendir(dir)) {
      while (dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (std::strncmp(name, "COM", 3) != 0 || name[3] == '\0') continue;
        char* end = nullptr;
        long n = std::strtol(name + 3, &end, 10);
        if (*end == '\0' && n >= 0 && n <= 255) found.push_back(static_cast<int>(n));
      }
      ::closedir(d);
    }
  } else if (DIR* d = ::opendir("/sys/class/tty")) {
    // ttyS<k> entries that have a device behind them are the machine's serial ports.
    while (dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (std::strncmp(name, "ttyS", 4) != 0 || name[4] == '\0') continue;
      char* end = nullptr;
      long k = std::strtol(name + 4, &end, 10);
      if (*end != '\0' || k < 0 || k > 254) continue;
      std::string device = std::string("/sys/class/tty/") + name + "/device";
      if (::access(device.c_str(), F_OK) == 0) found.push_back(static_cast<int>(k + 1));
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end());
  std::size_t n = std::min(found.size(), capacity);
  std::copy_n(found.begin(), n, numbers);
  return n;
}

}  // namespace platform
