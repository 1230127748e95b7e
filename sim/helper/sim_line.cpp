// sim_line: the Linux side of a serial line for a Windows test program under Wine.
//
// The Windows program cannot make a pseudo-terminal, so this helper makes it: on the
// request of a test it opens one, links <dosdevices>/com<n> to its slave side (Wine opens
// that link as COM<n>), and plays the far end of the line as the test asks.
//
//   sim_line --dir <prefix>/dosdevices --port-file <file>
//
// It listens on 127.0.0.1 (a port of the system's choice, written to the port file) and
// serves one line per connection, with one text request per line and one answer each:
//   OPEN <com>          -> OK <slave path> <link path>   (or ERR <why>)
//   WRITE <hex>         -> OK                            bytes sent to the Windows side
//   READ <max> <ms>     -> OK <hex>                      what arrived within ms (may be empty)
//   BAUD                -> OK <rate>                     the rate the Windows side set
//   CLOSE               -> OK                            link removed, line closed
// A connection that ends closes its line the same way.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "sim/pty.h"

namespace {

std::string g_dir;

// The largest request: a WRITE of 64 KiB as hex.
constexpr std::size_t kMaxRequest = 2 * 65536 + 64;
constexpr std::size_t kMaxRead = 65536;

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() {
    CloseLine();
    ::close(fd_);
  }

  void Serve() {
    std::string request;
    while (NextRequest(&request)) {
      if (!Answer(Handle(request))) break;
    }
  }

 private:
  bool NextRequest(std::string* line) {
    for (;;) {
      auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        *line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      if (buffer_.size() > kMaxRequest) return false;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  bool Answer(const std::string& text) {
    std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string Handle(const std::string& request) {
    std::istringstream in(request);
    std::string verb;
    in >> verb;
    if (verb == "OPEN") {
      int com = -1;
      if (!(in >> com) || com < 0 || com > 255) return "ERR bad port number";
      return Open(com);
    }
    if (verb == "CLOSE") {
      CloseLine();
      return "OK";
    }
    if (!line_) return "ERR no line open";
    if (verb == "WRITE") {
      std::string hex;
      in >> hex;
      if (hex.size() % 2 != 0) return "ERR odd hex text";
      std::vector<std::uint8_t> bytes(hex.size() / 2);
      SVC_DSP_2_HEX(hex.data(), bytes.data(), static_cast<int>(bytes.size()));
      return line_->Write(bytes) ? "OK" : "ERR write failed";
    }
    if (verb == "READ") {
      std::size_t max = 0;
      int ms = 0;
      if (!(in >> max >> ms) || max == 0 || max > kMaxRead || ms < 0) return "ERR bad read";
      auto bytes = line_->Read(max, ms);
      return "OK " + HexText(bytes.data(), static_cast<int>(bytes.size()));
    }
    if (verb == "BAUD") return "OK " + std::to_string(line_->Baud());
    return "ERR unknown request";
  }

  std::string Open(int com) {
    CloseLine();
    folder_ = std::make_unique<sim::TempFolder>("sim_line");
    line_ = std::make_unique<sim::PseudoTerminal>(folder_->path(), com);
    if (!line_->ok()) {
      CloseLine();
      return "ERR no pseudo-terminal";
    }
    // Wine looks COM<n> up as the lower-case name com<n> in the prefix's dosdevices.
    link_ = g_dir + "/com" + std::to_string(com);
    std::error_code ec;
    std::filesystem::remove(link_, ec);
    std::filesystem::create_symlink(line_->slavePath(), link_, ec);
    if (ec) {
      link_.clear();
      CloseLine();
      return "ERR cannot link " + g_dir + "/com" + std::to_string(com);
    }
    if (!HoldAsControllingTerminal()) {
      CloseLine();
      return "ERR cannot hold the line";
    }
    return "OK " + line_->slavePath() + " " + link_;
  }

  // The wineserver runs in a session of its own without a controlling terminal, and Wine
  // opens a port without O_NOCTTY: the first terminal it opens would become the server's,
  // and the hang-up when this helper closes the line would signal the server. A child in a
  // session of its own takes the line as its controlling terminal first, so it can be no
  // one else's; it lives until this side of the socket pair closes.
  bool HoldAsControllingTerminal() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    std::string slave = line_->slavePath();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here: the parent has threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::signal(SIGHUP, SIG_IGN);
      if (pair[1] != 3 && ::dup2(pair[1], 3) != 3) ::_exit(1);
      ::close_range(4, ~0u, 0);  // also every other line's socket, inherited by the fork
      if (::setsid() < 0) ::_exit(1);
      int fd = ::open(slave.c_str(), O_RDWR);
      if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(1);
      char c = 'x';
      if (::write(3, &c, 1) != 1) ::_exit(1);
      while (::read(3, &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(pair[1]);
    char c = 0;
    if (pid < 0 || ::read(pair[0], &c, 1) != 1) {
      ::close(pair[0]);
      if (pid > 0) ::waitpid(pid, nullptr, 0);
      return false;
    }
    holder_ = pid;
    holderSocket_ = pair[0];
    return true;
  }

  void CloseLine() {
    if (!link_.empty()) {
      // A line of another connection may have taken the name over since (a test process
      // that ended late closes its lines late): only this line's own link goes.
      std::error_code ec;
      if (line_ && std::filesystem::read_symlink(link_, ec) == line_->slavePath())
        std::filesystem::remove(link_, ec);
      link_.clear();
    }
    if (holder_ > 0) {
      ::close(holderSocket_);
      ::waitpid(holder_, nullptr, 0);
      holder_ = -1;
    }
    line_.reset();
    folder_.reset();
  }

  int fd_;
  std::string buffer_;
  std::unique_ptr<sim::TempFolder> folder_;
  std::unique_ptr<sim::PseudoTerminal> line_;
  std::string link_;
  pid_t holder_ = -1;
  int holderSocket_ = -1;
};

int Usage() {
  std::fprintf(stderr, "usage: sim_line --dir <dosdevices folder> --port-file <file>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string portFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--dir") g_dir = argv[i + 1];
    else if (option == "--port-file") portFile = argv[i + 1];
    else return Usage();
  }
  if (g_dir.empty() || portFile.empty()) return Usage();
  // Gone with the runner that started it, whatever way the runner ends.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::signal(SIGPIPE, SIG_IGN);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("sim_line: listen");
    return 1;
  }
  // Written whole under another name first, so the runner never reads half a number.
  std::string temp = portFile + ".tmp";
  if (std::FILE* f = std::fopen(temp.c_str(), "w")) {
    std::fprintf(f, "%d\n", ntohs(a.sin_port));
    std::fclose(f);
  }
  if (std::rename(temp.c_str(), portFile.c_str()) != 0) {
    std::perror("sim_line: port file");
    return 1;
  }
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("sim_line: accept");
      return 1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd] { Connection(fd).Serve(); }).detach();
  }
}
