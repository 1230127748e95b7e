// The socket calls that both backends make alike: binding, listening, accepting, and the
// addresses of a socket's two ends; and the errors that end a connection.
#include "system_socket.h"

namespace platform::net {
namespace {

bool EndName(Socket s, bool peer, std::uint32_t* address, std::uint16_t* port) {
  sockaddr_in a{};
  AddressLength length = sizeof a;
  auto* raw = reinterpret_cast<sockaddr*>(&a);
  if (!Check(peer ? ::getpeername(Native(s), raw, &length) : ::getsockname(Native(s), raw, &length)))
    return false;
  TakeAddress(a, address, port);
  return true;
}

}  // namespace

bool IsConnectionLost(int error) {
  switch (error) {
    case kNetDown: case kNetReset: case kConnectionAborted: case kConnectionReset:
    case kShutdown: case kTimedOut:
      return true;
    default:
      return false;
  }
}

bool Bind(Socket s, std::uint32_t address, std::uint16_t port) {
  const sockaddr_in a = SocketAddress(address, port);
  return Check(::bind(Native(s), reinterpret_cast<const sockaddr*>(&a), sizeof a));
}

bool Listen(Socket s, int backlog) { return Check(::listen(Native(s), backlog)); }

Socket Accept(Socket s, std::uint32_t* address, std::uint16_t* port) {
  sockaddr_in a{};
  const Socket connection = SystemAccept(s, &a);
  if (connection != kInvalidSocket) TakeAddress(a, address, port);
  return connection;
}

bool LocalName(Socket s, std::uint32_t* address, std::uint16_t* port) { return EndName(s, false, address, port); }

bool PeerName(Socket s, std::uint32_t* address, std::uint16_t* port) { return EndName(s, true, address, port); }

}  // namespace platform::net
