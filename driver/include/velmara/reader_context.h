// The caller-owned record for one reader link, and the codes of an exchange.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr int VLM_DATA_SIZE = 280;
inline constexpr int VLM_REPLY_SIZE = 280;

// Transport kinds of ReaderContext::transport.
inline constexpr std::uint8_t VLM_TRANSPORT_SERIAL = 0;
inline constexpr std::uint8_t VLM_TRANSPORT_SERIAL_ALT = 1;
inline constexpr std::uint8_t VLM_TRANSPORT_TCP = 2;
inline constexpr std::uint8_t VLM_TRANSPORT_UDP = 3;

// The host allocates this record and shares its layout: natural alignment, no gaps, no
// pointers, so it is the same on every target.
struct ReaderContext {
  std::int32_t link;             // serial: the port number 0..255; TCP and UDP: the socket
  std::uint8_t readerIp[4];      // first octet first
  std::int32_t readerPort;       // host byte order
  std::uint8_t transport;        // 0 or 1 serial, 2 TCP, 3 UDP
  std::uint8_t command;
  std::uint16_t dataLength;
  std::uint8_t data[VLM_DATA_SIZE];
  std::int32_t t1;               // ms: the wait for the start of a reply
  std::int32_t t2;               // ms: each later phase, and the answer after an acknowledgement
  std::uint8_t reply[VLM_REPLY_SIZE];
  std::int16_t resultLength;
  std::int16_t state;
};

static_assert(offsetof(ReaderContext, link) == 0);
static_assert(offsetof(ReaderContext, readerIp) == 4);
static_assert(offsetof(ReaderContext, readerPort) == 8);
static_assert(offsetof(ReaderContext, transport) == 12);
static_assert(offsetof(ReaderContext, command) == 13);
static_assert(offsetof(ReaderContext, dataLength) == 14);
static_assert(offsetof(ReaderContext, data) == 16);
static_assert(offsetof(ReaderContext, t1) == 296);
static_assert(offsetof(ReaderContext, t2) == 300);
static_assert(offsetof(ReaderContext, reply) == 304);
static_assert(offsetof(ReaderContext, resultLength) == 584);
static_assert(offsetof(ReaderContext, state) == 586);
static_assert(sizeof(ReaderContext) == 588);
static_assert(alignof(ReaderContext) == 4);

// Where callers find an answer in reply.
inline constexpr int VLM_REPLY_STATUS = 2;          // status of the first frame
inline constexpr int VLM_REPLY_DIRECT_LENGTH = 3;   // answer without acknowledgement
inline constexpr int VLM_REPLY_DIRECT_DATA = 5;
inline constexpr int VLM_REPLY_ANSWER = 9;          // answer frame behind the acknowledgement
inline constexpr int VLM_REPLY_ANSWER_LENGTH = 12;
inline constexpr int VLM_REPLY_ANSWER_DATA = 14;
// Room for the answer frame behind the acknowledgement.
inline constexpr int VLM_ANSWER_ROOM = VLM_REPLY_SIZE - VLM_REPLY_ANSWER;
// The longest request data a command may carry.
inline constexpr int VLM_MAX_REQUEST_DATA = 261;

// Progress in ReaderContext::state.
inline constexpr std::int16_t VLM_STATE_STARTED = 0;
inline constexpr std::int16_t VLM_STATE_BUILDING = 1;
inline constexpr std::int16_t VLM_STATE_SENDING = 2;
inline constexpr std::int16_t VLM_STATE_READING = 3;
inline constexpr std::int16_t VLM_STATE_ACKNOWLEDGED = 4;
inline constexpr std::int16_t VLM_STATE_ANSWERED = 5;
inline constexpr std::int16_t VLM_STATE_DONE = 6;

// Exchange codes.
inline constexpr int ERR_SEND_FAILED = -4000;
inline constexpr int ERR_NO_REPLY = -4001;
inline constexpr int ERR_BAD_REPLY = -4002;
inline constexpr int ERR_ANSWER_TIMEOUT = -4003;
inline constexpr int ERR_BAD_ANSWER = -4004;
// Request data longer than VLM_MAX_REQUEST_DATA (or, for caller-framed requests, than data).
inline constexpr int ERR_REQUEST_TOO_LONG = -1;
// DirectTransmit: readerPort outside 10000..10007.
inline constexpr int ERR_PORT_OUT_OF_RANGE = -17;

// A null pointer where an export needs one, refused before anything is sent or written; one
// code per kind of argument, for every export of the library:
// - the ReaderContext;
inline constexpr int ERR_NULL_CONTEXT = -4100;
// - where a result goes: an out buffer, or a length, size, count or socket to be filled;
inline constexpr int ERR_NULL_OUT = -4101;
// - bytes to be read (an APDU, an image, request data, hex text) with a length above 0.
inline constexpr int ERR_NULL_DATA = -4102;
// A null file path is a file that cannot be opened (-38), and a null address text one that
// cannot be bound to (-2), as those exports already answer for any unusable name.
