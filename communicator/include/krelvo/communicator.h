// The connection handle that every reader operation of the library takes.
#pragma once
#include <cstdint>

#include "krelvo/abi.h"
#include "krelvo/kstring.h"

struct UdpConn;
struct TcpConn;
struct ComPortSlot;

// Transport kinds of a handle. 4 is exchanged like TCP; nothing in the library stores it.
inline constexpr int COMM_KIND_SERIAL = 0;
inline constexpr int COMM_KIND_TCP = 2;
inline constexpr int COMM_KIND_UDP = 3;
inline constexpr int COMM_KIND_TCP_ALT = 4;
inline constexpr int COMM_KIND_NONE = 5;

inline constexpr int COMM_DEFAULT_RESPONSE_TIMEOUT = 7000;
inline constexpr std::uint8_t COMM_FIRST_APDU_SEQ = 5;

// Hosts construct and read this record themselves, so the field order is fixed.
class KRELVO_EXPORT Communicator {
 public:
  Communicator();

  int kind;                  // COMM_KIND_*
  int registryIndex;         // address entry in the UDP or TCP registry
  UdpConn* udpConn;          // kind 3
  TcpConn* tcpConn;          // kind 2
  ComPortSlot* comSlot;      // kind 0
  int responseTimeout;       // ms, T of the exchanges
  std::uint8_t apduSeq;      // sequence byte of APDU requests
  Krelvo::string text;       // text results of the plain layer
  Krelvo::string scriptPath; // the last downloaded script
  int rfFlag;                // 1: a contactless reader, "[RF]" in front of the log prefix
  std::uint32_t batchStartTick;
};
