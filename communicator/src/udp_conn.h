// A UDP connection to one reader address and port, shared by every handle on it.
#pragma once
#include <cstdint>
#include <mutex>

#include "platform/net.h"

inline constexpr int UDP_RX_CAPACITY = 1024;
inline constexpr int CONN_ADDRESS_SIZE = 32;

// The datagram being handed out: count bytes from offset are still to come.
struct UdpRxBuffer {
  std::uint8_t data[UDP_RX_CAPACITY] = {};
  int count = 0;
  int offset = 0;
};

struct UdpConn {
  // 0: none. Made by UdpOpenLocalSocket, so that its receives block and end by the socket's
  // own time-out of UDP_RECEIVE_WAIT_MS, which the readers use as their wait.
  platform::net::Socket socket = 0;
  int t1 = 0;
  int t2 = 0;
  char ip[CONN_ADDRESS_SIZE] = {};  // the reader's address text
  int port = 0;
  int refCount = 0;
  UdpRxBuffer rx;
  // Held for a whole exchange (LinkTurn): the socket and rx serve one request at a time.
  std::recursive_mutex exchangeLock;
};
