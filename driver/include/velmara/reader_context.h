// The caller-owned record for one reader link, and the codes of an exchange. Plain C and C++.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "velmara/abi.h"

// Sizes of the record's buffers and where callers find an answer in reply.
VELMARA_CONSTANT(int, VLM_DATA_SIZE, 280);
VELMARA_CONSTANT(int, VLM_REPLY_SIZE, 280);
VELMARA_CONSTANT(int, VLM_REPLY_STATUS, 2);          // status of the first frame
VELMARA_CONSTANT(int, VLM_REPLY_DIRECT_LENGTH, 3);   // answer without acknowledgement
VELMARA_CONSTANT(int, VLM_REPLY_DIRECT_DATA, 5);
VELMARA_CONSTANT(int, VLM_REPLY_ANSWER, 9);          // answer frame behind the acknowledgement
VELMARA_CONSTANT(int, VLM_REPLY_ANSWER_LENGTH, 12);
VELMARA_CONSTANT(int, VLM_REPLY_ANSWER_DATA, 14);
// Room for the answer frame behind the acknowledgement.
VELMARA_CONSTANT(int, VLM_ANSWER_ROOM, VLM_REPLY_SIZE - VLM_REPLY_ANSWER);
// The longest request data a command may carry.
VELMARA_CONSTANT(int, VLM_MAX_REQUEST_DATA, 261);

// Transport kinds of ReaderContext::transport.
VELMARA_CONSTANT(uint8_t, VLM_TRANSPORT_SERIAL, 0);
VELMARA_CONSTANT(uint8_t, VLM_TRANSPORT_SERIAL_ALT, 1);
VELMARA_CONSTANT(uint8_t, VLM_TRANSPORT_TCP, 2);
VELMARA_CONSTANT(uint8_t, VLM_TRANSPORT_UDP, 3);

// The host allocates this record and shares its layout: natural alignment, no gaps, no
// pointers, so it is the same on every target.
typedef struct ReaderContext {
  int32_t link;             // serial: the port number 0..255; TCP and UDP: the socket
  uint8_t readerIp[4];      // first octet first
  int32_t readerPort;       // host byte order
  uint8_t transport;        // 0 or 1 serial, 2 TCP, 3 UDP
  uint8_t command;
  uint16_t dataLength;
  uint8_t data[VLM_DATA_SIZE];
  int32_t t1;               // ms: the wait for the start of a reply
  int32_t t2;               // ms: each later phase, and the answer after an acknowledgement
  uint8_t reply[VLM_REPLY_SIZE];
  int16_t resultLength;
  int16_t state;
} ReaderContext;

#ifdef __cplusplus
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
#endif

// Progress in ReaderContext::state.
VELMARA_CONSTANT(int16_t, VLM_STATE_STARTED, 0);
VELMARA_CONSTANT(int16_t, VLM_STATE_BUILDING, 1);
VELMARA_CONSTANT(int16_t, VLM_STATE_SENDING, 2);
VELMARA_CONSTANT(int16_t, VLM_STATE_READING, 3);
VELMARA_CONSTANT(int16_t, VLM_STATE_ACKNOWLEDGED, 4);
VELMARA_CONSTANT(int16_t, VLM_STATE_ANSWERED, 5);
VELMARA_CONSTANT(int16_t, VLM_STATE_DONE, 6);

// Exchange codes.
VELMARA_CONSTANT(int, ERR_SEND_FAILED, -4000);
VELMARA_CONSTANT(int, ERR_NO_REPLY, -4001);
VELMARA_CONSTANT(int, ERR_BAD_REPLY, -4002);
VELMARA_CONSTANT(int, ERR_ANSWER_TIMEOUT, -4003);
VELMARA_CONSTANT(int, ERR_BAD_ANSWER, -4004);
// Request data longer than VLM_MAX_REQUEST_DATA (or, for caller-framed requests, than data).
VELMARA_CONSTANT(int, ERR_REQUEST_TOO_LONG, -1);
// DirectTransmit: readerPort outside 10000..10007.
VELMARA_CONSTANT(int, ERR_PORT_OUT_OF_RANGE, -17);

// A null pointer where an export needs one, refused before anything is sent or written; one
// code per kind of argument, for every export of the library:
// - the ReaderContext;
VELMARA_CONSTANT(int, ERR_NULL_CONTEXT, -4100);
// - where a result goes: an out buffer, or a length, size, count or socket to be filled;
VELMARA_CONSTANT(int, ERR_NULL_OUT, -4101);
// - bytes to be read (an APDU, an image, request data, hex text) with a length above 0.
VELMARA_CONSTANT(int, ERR_NULL_DATA, -4102);
// A null file path is a file that cannot be opened (-38), and a null address text one that
// cannot be bound to (-2), as those exports already answer for any unusable name.
