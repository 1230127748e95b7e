// What the shared socket code (sockets.cpp) takes from each backend: the system's socket
// handle and address structure, and the few calls whose error handling is the backend's own.
#pragma once
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/net.h"

namespace platform::net {

#ifdef _WIN32
using NativeSocket = SOCKET;
using AddressLength = int;
#else
using NativeSocket = int;
using AddressLength = socklen_t;
#endif

// The system's handle behind a socket of this interface.
NativeSocket Native(Socket s);
// True for a call that returned 0; otherwise the system's error becomes LastError().
bool Check(int result);
// The system's accept, the peer's address into *from: the new connection, or kInvalidSocket
// with LastError() set.
Socket SystemAccept(Socket listener, sockaddr_in* from);

// An IPv4 address (network byte order) and port as the socket calls take them.
inline sockaddr_in SocketAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return a;
}

// Hands an address that the system filled in to the caller; either pointer may be null.
inline void TakeAddress(const sockaddr_in& a, std::uint32_t* address, std::uint16_t* port) {
  if (address) *address = static_cast<std::uint32_t>(a.sin_addr.s_addr);
  if (port) *port = ntohs(a.sin_port);
}

}  // namespace platform::net
