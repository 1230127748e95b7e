// Under Wine the pseudo-terminal lives in the Linux helper sim_line, which links it as
// com<n> into the Wine prefix's dosdevices; this side drives it over a TCP connection to
// 127.0.0.1:$SIM_LINE_PORT (set by the Wine test runner). master_ holds that connection.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/hex.h"
#include "platform/net.h"
#include "sim/pty.h"

namespace sim {
namespace {

namespace net = platform::net;

// Generous: the helper answers at once except for a READ, which waits its own time.
constexpr std::uint32_t kAnswerSlackMs = 30000;

net::Socket Connection(int master) { return static_cast<net::Socket>(master); }

// One request and its answer; the text after "OK" (without it), or false.
bool Ask(int master, const std::string& request, std::uint32_t waitMs, std::string* answer) {
  net::Socket s = Connection(master);
  std::string line = request + "\n";
  for (std::size_t done = 0; done < line.size();) {
    int n = net::Send(s, line.data() + done, static_cast<int>(line.size() - done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  if (!net::SetReceiveTimeout(s, waitMs + kAnswerSlackMs)) return false;
  std::string reply;
  for (;;) {
    char c;
    int n = net::Receive(s, &c, 1);
    if (n != 1) return false;
    if (c == '\n') break;
    reply += c;
  }
  if (reply.compare(0, 2, "OK") != 0) return false;
  *answer = reply.size() > 3 ? reply.substr(3) : std::string();
  return true;
}

}  // namespace

PseudoTerminal::PseudoTerminal(const std::string& folder, int com) : com_(com) {
  (void)folder;  // the link lives in the prefix's dosdevices, not in the test's folder
  const char* port = std::getenv("SIM_LINE_PORT");
  if (port == nullptr || *port == '\0' || !net::Startup()) return;
  net::Socket s = net::TcpSocket();
  if (s == net::kInvalidSocket) return;
  if (!net::Connect(s, net::MakeIPv4(127, 0, 0, 1), static_cast<std::uint16_t>(std::atoi(port)))) {
    net::Close(s);
    return;
  }
  net::SetNoDelay(s, true);
  std::string answer;
  if (!Ask(static_cast<int>(s), "OPEN " + std::to_string(com), 0, &answer)) {
    net::Close(s);
    return;
  }
  auto blank = answer.find(' ');
  slave_ = answer.substr(0, blank);
  link_ = blank == std::string::npos ? std::string() : answer.substr(blank + 1);
  master_ = static_cast<int>(s);
}

PseudoTerminal::~PseudoTerminal() {
  if (master_ < 0) return;
  // Wait for the helper to remove the link, so the next test's line of the same number
  // cannot meet the old one going away.
  std::string answer;
  std::lock_guard<std::mutex> one(requests_);
  Ask(master_, "CLOSE", 0, &answer);
  net::Close(Connection(master_));
  net::Cleanup();
}

bool PseudoTerminal::Write(const std::uint8_t* bytes, std::size_t count) {
  if (master_ < 0) return false;
  std::string answer;
  std::lock_guard<std::mutex> one(requests_);
  return Ask(master_, "WRITE " + HexText(bytes, static_cast<int>(count)), 0, &answer);
}

std::vector<std::uint8_t> PseudoTerminal::Read(std::size_t max, int timeoutMs) {
  std::string hex;
  std::lock_guard<std::mutex> one(requests_);
  if (master_ < 0 || max == 0 ||
      !Ask(master_, "READ " + std::to_string(max) + " " + std::to_string(timeoutMs < 0 ? 0 : timeoutMs),
           static_cast<std::uint32_t>(timeoutMs < 0 ? 0 : timeoutMs), &hex))
    return {};
  std::vector<std::uint8_t> bytes(hex.size() / 2);
  SVC_DSP_2_HEX(hex.data(), bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

int PseudoTerminal::Baud() const {
  std::string answer;
  std::lock_guard<std::mutex> one(requests_);
  if (master_ < 0 || !Ask(master_, "BAUD", 0, &answer)) return 0;
  return std::atoi(answer.c_str());
}

}  // namespace sim
