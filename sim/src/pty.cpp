/*
 * Creates a Linux pseudo-terminal and links its slave as COM<n> in a folder, so that a program can
 * open it like a serial port while this class works the master end. The constructor sets master_
 * last, once the link exists; until then it stays unset. The slave's settings are raw, and its
 * speed can be read back through the master.
 */
#include "sim/pty.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

// <stdlib.h> declares these only with _XOPEN_SOURCE; keep the kernel headers' termios.
extern "C" {
int posix_openpt(int flags);
int grantpt(int fd);
int unlockpt(int fd);
int ptsname_r(int fd, char* buf, size_t buflen);
}

namespace sim {

PseudoTerminal::PseudoTerminal(const std::string& folder, int com) : com_(com) {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return;
  char name[128];
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
    ::close(m);
    return;
  }
  slave_ = name;
  // While this descriptor is open, the master sees no hang-up when the program closes its end.
  slaveKeeper_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Raw on both sides from the start: the line discipline must pass every byte unchanged.
  struct termios2 t {};
  if (slaveKeeper_ >= 0 && ::ioctl(slaveKeeper_, TCGETS2, &t) == 0) {
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB)) | CS8 | CREAD | CLOCAL;
    ::ioctl(slaveKeeper_, TCSETS2, &t);
  }
  link_ = folder + "/COM" + std::to_string(com);
  std::error_code ec;
  // A link left from an earlier run would make create_symlink fail; only the error of the latter
  // counts.
  std::filesystem::remove(link_, ec);
  std::filesystem::create_symlink(slave_, link_, ec);
  if (ec) {
    ::close(m);
    return;
  }
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  master_ = m;
}

PseudoTerminal::~PseudoTerminal() {
  if (!link_.empty()) {
    std::error_code ec;
    std::filesystem::remove(link_, ec);
  }
  if (slaveKeeper_ >= 0) ::close(slaveKeeper_);
  if (master_ >= 0) ::close(master_);
}

bool PseudoTerminal::Write(const std::uint8_t* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(master_, bytes + done, count - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    // The master does not block, so a full buffer is waited out in steps of 100 ms.
    pollfd p{master_, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

std::vector<std::uint8_t> PseudoTerminal::Read(std::size_t max, int timeoutMs) {
  std::vector<std::uint8_t> out(max);
  pollfd p{master_, POLLIN, 0};
  // Timeout, error and hang-up without data all give an empty result.
  if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return {};
  ssize_t n = ::read(master_, out.data(), max);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

int PseudoTerminal::Baud() const {
  // On a pseudo-terminal's master side the terminal calls act on the slave's settings.
  struct termios2 t {};
  if (::ioctl(master_, TCGETS2, &t) != 0) return 0;
  // termios2 holds the speed as a plain number, such as 9600.
  return static_cast<int>(t.c_ospeed);
}

}  // namespace sim
