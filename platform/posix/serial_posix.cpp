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
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

// Windows keeps the time-outs with the handle; here they live beside the descriptor.
std::mutex g_timeoutsLock;
std::unordered_map<int, SerialTimeouts> g_timeouts;

int Fd(SerialHandle h) { return h < 0 || h > 0x7FFFFFFF ? -1 : static_cast<int>(h); }

SerialTimeouts TimeoutsOf(int fd) {
  std::lock_guard<std::mutex> guard(g_timeoutsLock);
  auto it = g_timeouts.find(fd);
  return it == g_timeouts.end() ? SerialTimeouts{} : it->second;
}

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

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
  ::ioctl(fd, TCSETS2, &t);
  {
    std::lock_guard<std::mutex> guard(g_timeoutsLock);
    g_timeouts[fd] = SerialTimeouts{};
  }
  return fd;
}

bool SerialClose(SerialHandle h) {
  int fd = Fd(h);
  if (fd < 0) return false;
  {
    std::lock_guard<std::mutex> guard(g_timeoutsLock);
    g_timeouts.erase(fd);
  }
  // The exclusive flag stays with the terminal while anyone else holds it open.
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
  int fd = Fd(h);
  if (::fcntl(fd, F_GETFD) == -1) return false;
  std::lock_guard<std::mutex> guard(g_timeoutsLock);
  g_timeouts[fd] = t;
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
  if (::fcntl(fd, F_GETFD) == -1) return false;
  // There is no overlapped I/O to abort; clearing maps onto the kernel's queues.
  bool ok = true;
  if (what & kPurgeClearOutput) ok = ::ioctl(fd, TCFLSH, TCOFLUSH) == 0 && ok;
  if (what & kPurgeClearInput) ok = ::ioctl(fd, TCFLSH, TCIFLUSH) == 0 && ok;
  return ok;
}

bool SerialClearErrors(SerialHandle h) { return ::fcntl(Fd(h), F_GETFD) != -1; }

bool SerialRead(SerialHandle h, void* buffer, std::uint32_t count, std::uint32_t* got) {
  *got = 0;
  int fd = Fd(h);
  if (fd < 0) return false;
  SerialTimeouts t = TimeoutsOf(fd);
  bool atOnce = t.readInterval == kReadReturnsAtOnce && t.readTotalMultiplier == 0 &&
                t.readTotalConstant == 0;
  std::int64_t total = static_cast<std::int64_t>(t.readTotalConstant) +
                       static_cast<std::int64_t>(t.readTotalMultiplier) * count;
  std::int64_t deadline = NowMs() + total;
  auto* out = static_cast<unsigned char*>(buffer);
  while (*got < count) {
    ssize_t n = ::read(fd, out + *got, count - *got);
    if (n > 0) {
      *got += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // A pseudo-terminal whose other side is gone reads EIO: treat it as a quiet line,
      // as a port whose cable is pulled.
      if (errno != EIO) return false;
    }
    if (atOnce) break;
    std::int64_t left = deadline - NowMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) {
      // The other side is closed: wait out the time-out as a silent line would.
      ::usleep(static_cast<useconds_t>(std::min<std::int64_t>(left, 10)) * 1000);
    }
  }
  return true;
}

bool SerialWrite(SerialHandle h, const void* bytes, std::uint32_t count, std::uint32_t* written) {
  *written = 0;
  int fd = Fd(h);
  if (fd < 0) return false;
  if (count == 0) return ::fcntl(fd, F_GETFD) != -1;
  SerialTimeouts t = TimeoutsOf(fd);
  std::int64_t limit = static_cast<std::int64_t>(t.writeTotalConstant) +
                       static_cast<std::int64_t>(t.writeTotalMultiplier) * count;
  std::int64_t deadline = NowMs() + (limit == 0 ? 60000 : limit);
  auto* in = static_cast<const unsigned char*>(bytes);
  while (*written < count) {
    ssize_t n = ::write(fd, in + *written, count - *written);
    if (n > 0) {
      *written += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    std::int64_t left = deadline - NowMs();
    if (left <= 0) break;  // a write time-out: the count written so far is reported
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
  }
  return true;
}

bool SerialWaitTransmitEmpty(SerialHandle h) { return ::ioctl(Fd(h), TCSBRK, 1) == 0; }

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
