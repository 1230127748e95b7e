#include "common/sockets.h"

namespace {
// A send that keeps reporting 0 bytes would never finish; after this many in a row the
// send counts as failed.
constexpr int kMaxEmptySends = 100;
}  // namespace

int TcpSendBytes(platform::net::Socket s, const std::uint8_t* bytes, int count) {
  int sent = 0;
  int empty = 0;
  do {
    int n = platform::net::Send(s, bytes + sent, count - sent);
    if (n < 0) return platform::net::IsConnectionLost(platform::net::LastError()) ? -16 : -3;
    if (n == 0 && count > 0 && ++empty >= kMaxEmptySends) return -3;
    sent += n;
  } while (sent < count);
  return 0;
}

extern "C" int PLATFORM_CDECL CloseWinSocketEnv() { return platform::net::Cleanup() ? 0 : -12; }
