// The codes of Krelvo's exchange and links, and the few fixed values they compare against.
// One value can mean different things in different operations (-12 is a frame too long for a
// reader and a socket that does not close for CloseSocket), so each meaning has its own name.
#pragma once
#include <cstdint>

#include "platform/serial.h"

// ---- frame readers and the reply of an exchange -------------------------------------------
// No whole frame within the limit (or nothing usable from the socket); an exchange on a
// handle without a link gives it too.
inline constexpr int LINK_ERR_TIMEOUT = -1;
// A write or send failed; TransceiveFrame also for a kind without a link.
inline constexpr int LINK_ERR_SEND = -3;
// CRC, start or end byte wrong; on TCP also a first frame that is no acknowledgement.
inline constexpr int LINK_ERR_DAMAGED = -10;
// The reader closed the TCP connection.
inline constexpr int LINK_ERR_CLOSED = -11;
// The frame announces more than the link takes or the buffer holds.
inline constexpr int LINK_ERR_TOO_LONG = -12;
// A read failed, or the request of an exchange could not be sent.
inline constexpr int LINK_ERR_IO = -13;
// The reader asks for the request again (status MARK_RESEND).
inline constexpr int LINK_ERR_RESEND = -14;

// ---- opening and closing links ---------------------------------------------------------------
// UdpOpenLocalSocket without socket or time-out, a TcpConnect socket option.
inline constexpr int LINK_ERR_OPTION = -2;
// The serial port does not open (InitCom).
inline constexpr int LINK_ERR_NO_PORT = -7;
// No TCP connection within the limit.
inline constexpr int LINK_ERR_NOT_CONNECTED = -7;
// TcpClose could not close the socket.
inline constexpr int LINK_ERR_TCP_CLOSE = -8;
// The sockets cannot be started (OpenWinSocketEnv).
inline constexpr int LINK_ERR_NO_SOCKETS = -11;
// CloseSocket could not close the socket.
inline constexpr int LINK_ERR_CLOSE = -12;
// An address text that is no IPv4 address.
inline constexpr int LINK_ERR_ADDRESS = -13;
// No socket could be had.
inline constexpr int LINK_ERR_NO_SOCKET = -14;

// ---- the exchange ------------------------------------------------------------------------------
// ExecuteCommandOnce: request data of a bad length, or a kind without a link.
inline constexpr int EXCHANGE_ERR_REQUEST = -1;
// The request data do not fit the command's frame buffer: nothing is sent.
inline constexpr int EXCHANGE_ERR_REQUEST_TOO_LONG = -12;
// The answer came from another machine number.
inline constexpr int EXCHANGE_ERR_OTHER_MACHINE = -5;
// UDP with CommRetry: the answer stayed missing after the re-reads.
inline constexpr int ERR_ANSWER_TIMEOUT = -4003;
// Not a code but an offset: without an acknowledgement in three attempts the reply is the
// last attempt's result less this (a time-out comes back as -1001).
inline constexpr int NO_ACK_OFFSET = 1000;
inline constexpr int NoAckResult(int lastResult) { return lastResult - NO_ACK_OFFSET; }

// ---- fixed values ------------------------------------------------------------------------------
// A kind that TransceiveFrame takes for a serial link besides COMM_KIND_SERIAL; no handle
// stores it.

inline constexpr int COMM_KIND_SERIAL_ALT = 1;
// The serial port's time-outs: a read waits at most 1000 ms for the bytes it asks for, a write
// 5 ms a byte and 50 ms more.
inline constexpr std::uint32_t SERIAL_READ_TIMEOUT_MS = 1000;
inline constexpr platform::SerialTimeouts SERIAL_PORT_TIMEOUTS{0, 0, SERIAL_READ_TIMEOUT_MS, 5, 50};
