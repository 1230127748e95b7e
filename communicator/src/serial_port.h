// The serial link's transfers: ports opened by COM number, reader frames sent and read.
#pragma once
#include <cstdint>

#include "common/com_table.h"
#include "platform/receive.h"
#include "result_codes.h"

// Answers of at most this many bytes are taken on the serial and UDP links.
inline constexpr int SERIAL_MAX_REPLY = 290;
// Log lines show at most this many bytes of a frame: a damaged one or a resend request on
// either link, and one too long for the serial reader. The UDP readers show up to 290 bytes
// of a frame too long for them (their own limit, kept in the UDP link).
inline constexpr int LOG_DUMP_LIMIT = 280;

inline constexpr int COM_QUEUE_SIZE = 300;

// The rate the port is opened at: one of the nine kept rates, else 19200.
int SerialBaudFor(int baud);

// 0; -7 when the port does not open.
int InitCom(int com, int baud);
// Clears both queues, then writes every byte: 0, or -3.
int ComSendBytes(int com, const std::uint8_t* bytes, int count);
// One reply frame within t1 + t2 ms, checked whole: its length L, or -1 (time), -10 (damaged),
// -12 (too long for 290 bytes or the buffer), -13 (read failed), -14 (resend request).
// expect: of the frame's first bytes (platform::Expect::kLater for the reply to a request
// just sent).
int ComReadFrame(int com, std::uint32_t t1, std::uint32_t t2, std::uint8_t* buffer, int capacity,
                 platform::Expect expect = platform::Expect::kAny);
// The same for the acknowledgement of a request just sent: reads up to 9 bytes before the
// length, checks the CRC only and logs no time-out.
int ComReadAckFrame(int com, std::uint32_t t1, std::uint32_t t2, std::uint8_t* buffer, int capacity);
