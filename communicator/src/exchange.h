// Request and answer over a handle's link: acknowledgement, attempts, time limits, re-reads.
#pragma once
#include <cstdint>
#include <mutex>

#include "krelvo/communicator.h"
#include "log_prefix.h"

// The longest request an exchange takes (data of at most 292 bytes).
inline constexpr int EXCHANGE_MAX_REQUEST = 300;
// ExecuteCommandOnce: request data of at most this many bytes, and its frame buffer.
inline constexpr int EXECUTE_MAX_DATA = 300;
inline constexpr int EXECUTE_FRAME_SIZE = 512;

inline constexpr int ERR_NO_ACK = 1000;  // subtracted from the last result when no ack came
inline constexpr int ERR_ANSWER_TIMEOUT = -4003;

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
