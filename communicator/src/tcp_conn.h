// A TCP connection to one reader address and port, shared by every handle on it.
#pragma once
#include <mutex>

#include "platform/net.h"
#include "udp_conn.h"

struct TcpConn {
  char ip[CONN_ADDRESS_SIZE] = {};
  int port = 0;
  int t1 = 0;
  int t2 = 0;
  platform::net::Socket socket = 0;  // 0: none
  int refCount = 0;
  // Held for a whole exchange (LinkTurn), so the handles on the connection take turns.
  std::recursive_mutex exchangeLock;
};
