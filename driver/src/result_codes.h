// The library's own result codes. What a host is promised stays in the public headers: the
// exchange and null-argument codes in velmara/reader_context.h (included here, so that one
// include gives every code), the command exports' own in velmara/reader_commands.h. Below
// are the codes of the links and the local sockets, which reach a host through the executor,
// DirectTransmit or their exports, and those of the script checker, converter, downloads and
// firmware update.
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

// The firmware update: an image that cannot be opened; one that cannot be sized or read
// whole, or is too large.
inline constexpr int kFirmwareCannotOpen = -38;
inline constexpr int kFirmwareFileError = -10;

// Result codes of the checker.
inline constexpr int kCheckPassed = 0;
inline constexpr int kCheckStatusPart = -1;
inline constexpr int kCheckCannotOpen = -38;
inline constexpr int kCheckAmbiguous = -41;
inline constexpr int kCheckEmptyApdu = -42;
inline constexpr int kCheckBrackets = -43;
inline constexpr int kCheckApduForm = -44;
inline constexpr int kCheckApduLength = -45;

// Result codes of the converter and its size query.
inline constexpr int kConvertOk = 0;
inline constexpr int kConvertSeekFailed = -10;
inline constexpr int kConvertNoMemory = -11;
inline constexpr int kConvertCannotOpen = -38;
// The image does not fit the room it has (or a line's body its work area): nothing of it
// is written, and a download sends nothing.
inline constexpr int kConvertImageTooLarge = -50;

// Result codes of the downloads.
inline constexpr int kDownloadChunkFailed = -2;     // chunk senders: transport above 3, or an exchange failed
inline constexpr int kDownloadReleaseFailed = -37;
inline constexpr int kDownloadCannotOpen = -38;
inline constexpr int kDownloadNoBuffers = -39;
inline constexpr int kDownloadBadTransport = -40;  // table erase
inline constexpr int kDownloadCheckFailed = -41;
inline constexpr int kDownloadEraseFailed = -46;
inline constexpr int kDownloadLoadFailed = -47;
inline constexpr int kDownloadNoImageMemory = -48;
inline constexpr int kDownloadConvertFailed = -49;
inline constexpr int kDownloadImageTooLarge = -50;  // the converter's kConvertImageTooLarge

}  // namespace velmara
