// The library's own result codes. What a host is promised stays in the public headers: the
// exchange and null-argument codes in velmara/reader_context.h (included here, so that one
// include gives every code), the command exports' own in velmara/reader_commands.h. Below
// are the codes of the links and the local sockets, which reach a host through the executor,
// DirectTransmit or their exports.
#pragma once
#include "velmara/reader_context.h"

namespace velmara {

// Serial link.
inline constexpr int kComOpenFailed = -7;  // InitCom; CloseCom (common/) answers the same
inline constexpr int kLinkReadFailed = -2;  // a read call of the port failed
// The bytes did not all go out: a serial write, or a datagram (TcpSendBytes, in common/,
// answers the same).
inline constexpr int kLinkSendFailed = -3;

// TCP reply reader: each failure its own code, passed on by the executor without a resend.
inline constexpr int kTcpIncomplete = -4;  // header or rest not complete within t2
inline constexpr int kTcpNoReply = -6;     // no start byte within t1
inline constexpr int kTcpBadCrc = -9;
inline constexpr int kTcpBadEnd = -10;     // the last byte is no end byte, or the frame does not fit
inline constexpr int kTcpClosed = -15;     // the reader closed the connection
inline constexpr int kTcpLost = -16;       // the connection is lost (TcpSendBytes answers the same)

// The local UDP socket and its close.
inline constexpr int kNoLocalSocket = -2;       // no socket, or it cannot be bound to the address
inline constexpr int kNoNetworkAdapter = -3;
inline constexpr int kSocketsDoNotStart = -11;
inline constexpr int kSocketCloseFailed = -12;

// What the datagram and stream receivers give when nothing came within their limit; the
// readers turn it into their own code.
inline constexpr int kNothingReceived = -1;

}  // namespace velmara
