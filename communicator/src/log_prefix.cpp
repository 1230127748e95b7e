/*
 * Builds the text that stands in front of a handle's message in a log line, choosing the format by
 * the kind of link. LogFile::Write calls it before taking the log's lock.
 */
#include "log_prefix.h"

#include <cstdio>

#include "com_port_slot.h"
#include "tcp_conn.h"
#include "udp_conn.h"

int GetLogPrefix(const Communicator& comm, Krelvo::string& out) {
  char text[CONN_ADDRESS_SIZE + 48];
  const char* rf = comm.rfFlag ? "[RF]" : "";
  // Stays empty for other kinds and for a null slot or connection.
  text[0] = '\0';
  switch (comm.kind) {
    case COMM_KIND_SERIAL:
      if (comm.comSlot != nullptr) std::snprintf(text, sizeof text, "%sCOM%d:", rf, comm.comSlot->com);
      break;
    case COMM_KIND_TCP:
      if (comm.tcpConn != nullptr)
        std::snprintf(text, sizeof text, "%sip=%.*s,port=%d:", rf, CONN_ADDRESS_SIZE - 1, comm.tcpConn->ip,
                      comm.tcpConn->port);
      break;
    case COMM_KIND_UDP:
      if (comm.udpConn != nullptr)
        std::snprintf(text, sizeof text, "%sip=%.*s,port=%d:", rf, CONN_ADDRESS_SIZE - 1, comm.udpConn->ip,
                      comm.udpConn->port);
      break;
    default:
      break;
  }
  out = text;
  return 0;
}
