// Request and answer over a handle's link: acknowledgement, attempts, time limits, re-reads.
#pragma once
#include <cstdint>
#include <mutex>

#include "krelvo/communicator.h"
#include "log_prefix.h"
#include "result_codes.h"

// The longest request an exchange takes (data of at most 292 bytes).
inline constexpr int EXCHANGE_MAX_REQUEST = 300;
// ExecuteCommandOnce: request data of at most this many bytes, and its frame buffer.
inline constexpr int EXECUTE_MAX_DATA = 300;
inline constexpr int EXECUTE_FRAME_SIZE = 512;

// One exchange at a time on a link. Handles on the same COM port, UDP address or TCP address
// share one link record; each exchange holds the record's lock from its request to the last
// frame it reads (acknowledgement, answer, re-reads, resends), so those handles take turns
// while handles on other links go on. A caller that must keep more than one exchange, or an
// exchange and a read after it, together holds a turn around them; the same thread may take
// the turn again inside. A handle without a link record takes no lock.
class LinkTurn {
 public:
  explicit LinkTurn(const Communicator& comm) : LinkTurn(comm, comm.kind) {}
  // The link that kind names in the handle (ExecuteCommandOnce takes a kind of its own).
  LinkTurn(const Communicator& comm, int kind);
  ~LinkTurn();
  LinkTurn(const LinkTurn&) = delete;
  LinkTurn& operator=(const LinkTurn&) = delete;

 private:
  std::recursive_mutex* lock_;
};

// buffer holds the request (frameLength bytes) on entry and the last frame read on return;
// capacity is its size. replyResult: the answer's length, or a negative code. sendResult:
// the last send's result, untouched when nothing was sent. T: the answer's time limit, ms.
void ExchangeFrame(Communicator& comm, std::uint8_t* buffer, int capacity, int frameLength, int& sendResult,
                   int& replyResult, int T);
// The same with short acknowledgement waits, for the batch result.
void ExchangeFrameFastAck(Communicator& comm, std::uint8_t* buffer, int capacity, int frameLength,
                          int& sendResult, int& replyResult, int T);
// Without acknowledgement.
void ExchangeFrameDirect(Communicator& comm, std::uint8_t* buffer, int capacity, int frameLength,
                         int& sendResult, int& replyResult);

// Sends the frame and reads one reply into the same buffer (capacity bytes). kind 0 or 1:
// handle is a COM number; kind 3: a UDP socket, and ip and port name the reader. The
// reply's length, a reader's code, or -3 when the send fails or the kind has no link here.
// It knows no link record, so it takes no turn: the caller holds the link's.
int TransceiveFrame(std::intptr_t handle, std::uint8_t* buffer, int capacity, int frameLength, std::uint32_t t1,
                    std::uint32_t t2, int kind, const char* ip, int port);

// One plain exchange: data (room for 300 bytes) holds the request data on entry and the
// answer data on return, dataLength their counts. The answer's status byte, or -1 (bad
// length or kind), -3 (send), a reader's code, -5 (answer from another machine number).
int ExecuteCommandOnce(Communicator& comm, std::uint8_t address, std::uint8_t command, std::uint32_t t1,
                       std::uint32_t t2, int& dataLength, std::uint8_t* data, int kind);

// The low byte of a value, as a request carries a machine number or a one-byte field.
inline std::uint8_t Low(int value) { return static_cast<std::uint8_t>(value & 0xFF); }

// How a command goes over the link: ExchangeFrame, ExchangeFrameFastAck or ExchangeFrameDirect.
enum class ExchangeMode { Acknowledged, FastAck, Direct };

// The answer of one command, pointing into the frame buffer it was read into: it lives as
// long as that buffer and copies freely.
struct AnswerView {
  int reply = LINK_ERR_TIMEOUT;  // the exchange's reply result: the frame's length, or a negative code
  std::uint8_t status = 0;
  const std::uint8_t* data = nullptr;  // null unless the frame came whole
  int length = 0;                      // data bytes, every one of them inside what was read

  // A frame came and holds every data byte its header announces.
  bool whole() const { return data != nullptr; }
  // The data reach at least count bytes.
  bool Has(int count) const { return length >= count; }
  // Data byte i, 0 for a place past the data.
  std::uint8_t At(int i) const { return i >= 0 && i < length ? data[i] : 0; }
  // 0 for a whole answer, the exchange's negative code, or refused for a frame that came
  // short of what its header announces.
  int Outcome(int refused) const { return reply < 0 ? reply : whole() ? 0 : refused; }
};

// Every reader command: builds the request (address, command, dataLength bytes of data) into
// buffer, which has capacity bytes, exchanges it (time limit T, unused by Direct) and views
// the answer read into the same buffer. Data that do not fit the buffer: reply
// EXCHANGE_ERR_REQUEST_TOO_LONG, nothing sent. Callers read no data byte past length.
AnswerView RunCommand(Communicator& comm, std::uint8_t address, std::uint8_t command, const std::uint8_t* data,
                      int dataLength, std::uint8_t* buffer, int capacity, int T,
                      ExchangeMode mode = ExchangeMode::Acknowledged);
// The view of what an exchange left in buffer (capacity bytes) with the given reply result.
AnswerView ViewAnswer(const std::uint8_t* buffer, int capacity, int reply);
