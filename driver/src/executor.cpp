// The command executor: one request over the context's link, resends after a missing or
// refused first frame, re-reads after a missing or damaged answer behind an acknowledgement.
#include "velmara/executor.h"

#include <cstring>

#include "common/frame.h"
#include "common/guarded.h"
#include "common/sockets.h"
#include "links.h"
#include "port_turn.h"
#include "run_command.h"

namespace velmara {
namespace net = platform::net;

namespace {

// Resends or re-reads allowed for each of the four causes.
constexpr int kRetries = 3;
// The serial re-read fills a whole reply's room; a network one may take a longer datagram,
// which is then refused rather than cut to fit.
constexpr int kRereadScratchSize = 512;
static_assert(kRereadScratchSize >= VLM_REPLY_SIZE);
// The longest request frame that PrepareBytes builds.
constexpr int kFrameBufferSize = VLM_MAX_REQUEST_DATA + FRAME_OVERHEAD;
constexpr int kLowestDirectPort = 10000;
constexpr int kHighestDirectPort = 10007;

// 0, or ERR_SEND_FAILED whatever the link's own code (a transport without a link too).
int SendByTransport(ReaderContext* c, const std::uint8_t* frame, std::uint16_t length) {
  int r = ERR_SEND_FAILED;
  switch (c->transport) {
    case VLM_TRANSPORT_SERIAL:
    case VLM_TRANSPORT_SERIAL_ALT: r = ComSendBytes(c->link, frame, length); break;
    case VLM_TRANSPORT_TCP: r = TcpSendBytes(SocketOf(c), frame, length); break;
    case VLM_TRANSPORT_UDP: r = UdpSendBytes(SocketOf(c), c->readerIp, c->readerPort, frame, length); break;
    default: break;
  }
  return r == 0 ? 0 : ERR_SEND_FAILED;
}

int ReadByTransport(ReaderContext* c, ReplySpan* span) {
  if (IsSerial(c->transport)) return ComRecvReply(c, span);
  if (c->transport == VLM_TRANSPORT_TCP) return TcpRecvReply(SocketOf(c), c->t1, c->t2, c->reply, span);
  return UdpRecvReply(c, span);
}

int TransceiveFrame(ReaderContext* c, const std::uint8_t* frame, std::uint16_t length,
                    ReplySpan* span = nullptr) {
  SetState(c, VLM_STATE_SENDING);
  if (SendByTransport(c, frame, length) != 0) return ERR_SEND_FAILED;
  SetState(c, VLM_STATE_READING);
  const int r = ReadByTransport(c, span);
  if (r > 0 && c->reply[VLM_REPLY_STATUS] == MARK_RESEND) return ERR_BAD_REPLY;
  return r;
}

// Asks the reader to repeat its answer; the copy goes behind the acknowledgement.
int Reread(ReaderContext* c) {
  std::uint8_t scratch[kRereadScratchSize];
  int got;
  if (IsSerial(c->transport)) {
    got = ComSendAndRecv(c->link, RereadRequest, sizeof RereadRequest, scratch, c->t1, c->t2);
    if (got < 0) return got;
  } else {
    const net::Socket s = SocketOf(c);
    const std::uint32_t reader = ReaderAddress(c->readerIp);
    if (c->transport == VLM_TRANSPORT_UDP) {
      if (net::SendTo(s, RereadRequest, sizeof RereadRequest, reader,
                      static_cast<std::uint16_t>(c->readerPort)) <= 0)
        return ERR_SEND_FAILED;
      got = ReceiveFromReader(s, reader, scratch, kRereadScratchSize, ReceiveLimit(c->t1, c->t2),
                              platform::Expect::kLater);
    } else {
      if (net::Send(s, RereadRequest, sizeof RereadRequest) <= 0) return ERR_SEND_FAILED;
      got = ReceiveFromStream(s, scratch, kRereadScratchSize, LimitMs(c->t1) + LimitMs(c->t2));
    }
    if (got < 0) return ERR_ANSWER_TIMEOUT;
    // An empty or short datagram carries no frame; a header announcing other than what came
    // would let callers read past the answer.
    if (!IsOneWholeFrame(scratch, got)) return ERR_BAD_ANSWER;
  }
  if (got > VLM_ANSWER_ROOM) return ERR_BAD_ANSWER;
  std::memcpy(c->reply + VLM_REPLY_ANSWER, scratch, static_cast<std::size_t>(got));
  return got;
}

// Whether the answer lies where the callers look for it (behind the acknowledgement when the
// status byte is the acknowledgement's, else at byte 0) and its header, with the length it
// announces, within what the link read there in this exchange.
bool AnswerWithin(const ReaderContext* c, const ReplySpan& got) {
  const int announcedAt = c->reply[VLM_REPLY_STATUS] == MARK_ACK ? VLM_REPLY_ANSWER : 0;
  return announcedAt == got.at && got.count >= FRAME_HEADER_SIZE &&
         FrameLengthFromHeader(c->reply + got.at) <= got.count;
}

// A send and a first read. A frame with the acknowledgement's status that the link did not
// take for one is a damaged first frame: no acknowledgement came, so there is no answer for
// the reader to repeat, and the request goes again.
int SendAndRead(ReaderContext* c, const std::uint8_t* frame, std::uint16_t length, ReplySpan* got) {
  const int r = TransceiveFrame(c, frame, length, got);
  if (r < 0 || AnswerWithin(c, *got)) return r;
  return got->at == VLM_REPLY_ANSWER ? ERR_BAD_ANSWER : ERR_BAD_REPLY;
}

// A re-read; its frame lies behind the acknowledgement.
int ReadAgain(ReaderContext* c, ReplySpan* got) {
  const int r = Reread(c);
  if (r < 0) return r;
  *got = {VLM_REPLY_ANSWER, r};
  return AnswerWithin(c, *got) ? r : ERR_BAD_ANSWER;
}

int Execute(ReaderContext* c) {
  SetState(c, VLM_STATE_BUILDING);
  std::uint8_t frame[kFrameBufferSize];
  const int length = ::PrepareBytes(c->command, c->data, c->dataLength, frame);
  if (length < 0) return ERR_REQUEST_TOO_LONG;
  PortTurn turn(c);  // every send and re-read of this request
  ReplySpan got;
  int r = SendAndRead(c, frame, static_cast<std::uint16_t>(length), &got);
  if (r >= 0) SetState(c, VLM_STATE_ANSWERED);
  int noReply = 0, badReply = 0, answerTimeout = 0, badAnswer = 0;
  while (r < 0) {
    switch (r) {
      case ERR_NO_REPLY:
        if (++noReply > kRetries) return r;
        r = SendAndRead(c, frame, static_cast<std::uint16_t>(length), &got);
        break;
      case ERR_BAD_REPLY:
        if (++badReply > kRetries) return r;
        r = SendAndRead(c, frame, static_cast<std::uint16_t>(length), &got);
        break;
      case ERR_ANSWER_TIMEOUT:
        if (++answerTimeout > kRetries) return r;
        r = ReadAgain(c, &got);
        break;
      case ERR_BAD_ANSWER:
        if (++badAnswer > kRetries) return r;
        r = ReadAgain(c, &got);
        break;
      default:
        return r;
    }
  }
  c->resultLength = static_cast<std::int16_t>(AnnouncedDataLength(c->reply + got.at));
  SetState(c, VLM_STATE_DONE);
  return 0;
}

// The request as the caller framed it in data, with resends and no re-reads.
int Transceive(ReaderContext* context) {
  SetState(context, VLM_STATE_STARTED);
  // The request must lie within data.
  if (context->dataLength > VLM_DATA_SIZE) return ERR_REQUEST_TOO_LONG;
  PortTurn turn(context);
  int r = TransceiveFrame(context, context->data, context->dataLength);
  if (r >= 0) SetState(context, VLM_STATE_ANSWERED);
  int noReply = 0, badReply = 0;
  while (r < 0) {
    if (r == ERR_NO_REPLY) {
      if (++noReply > kRetries) return r;
    } else if (r == ERR_BAD_REPLY) {
      if (++badReply > kRetries) return r;
    } else {
      return r;
    }
    r = TransceiveFrame(context, context->data, context->dataLength);
  }
  context->resultLength = static_cast<std::int16_t>(r);
  SetState(context, VLM_STATE_DONE);
  return 0;
}

// One send of the caller's request and one read.
int TransmitDirect(ReaderContext* context) {
  if (context->readerPort < kLowestDirectPort || context->readerPort > kHighestDirectPort)
    return ERR_PORT_OUT_OF_RANGE;
  if (context->dataLength > VLM_DATA_SIZE) return ERR_REQUEST_TOO_LONG;
  PortTurn turn(context);
  if (SendByTransport(context, context->data, context->dataLength) != 0) return ERR_SEND_FAILED;
  int r;
  if (context->transport == VLM_TRANSPORT_UDP && context->data[0] != FRAME_REQUEST_START) {
    r = UdpRecvRaw(SocketOf(context), context->readerIp, context->t1, context->t2, context->reply,
                   VLM_REPLY_SIZE);
  } else {
    r = ReadByTransport(context, nullptr);
  }
  if (r > 0) context->resultLength = static_cast<std::int16_t>(r);
  return r;
}

// The body of an executor export: a null context refused before anything is sent. Of an
// exchange only the port's lock can fail by exception, also before anything is sent.
int Exported(ReaderContext* context, int (*body)(ReaderContext*)) {
  if (context == nullptr) return ERR_NULL_CONTEXT;
  return Guarded(ERR_SEND_FAILED, [context, body] { return body(context); });
}

}  // namespace

int RunCommand(ReaderContext* c, std::uint8_t command, const std::uint8_t* data, std::uint16_t length) {
  c->command = command;
  c->dataLength = length;
  if (length > 0) std::memcpy(c->data, data, length);
  return VLM_PubCommandsThread(c);
}

}  // namespace velmara

using namespace velmara;

extern "C" int PLATFORM_CDECL PrepareBytes(std::uint8_t command, const std::uint8_t* data,
                                           std::uint16_t length, std::uint8_t* out) {
  if (out == nullptr) return ERR_NULL_OUT;
  if (data == nullptr && length > 0) return ERR_NULL_DATA;
  if (length > VLM_MAX_REQUEST_DATA) return ERR_REQUEST_TOO_LONG;
  const int n = length;
  return ::PrepareBytes(MAC_NO_ANY, command, data, &n, out);
}

extern "C" int PLATFORM_CDECL VLM_PubCommandsThread(ReaderContext* context) {
  return Exported(context, Execute);
}

extern "C" int PLATFORM_STDCALL GenericThread(ReaderContext* context) { return Exported(context, Execute); }

extern "C" int PLATFORM_STDCALL VLM_Transceiver_Thread(ReaderContext* context) {
  return Exported(context, Transceive);
}

extern "C" int PLATFORM_CDECL DirectTransmit(ReaderContext* context) {
  return Exported(context, TransmitDirect);
}
