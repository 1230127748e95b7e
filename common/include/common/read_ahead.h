// What a serial port delivered beyond what its frame reader asked for, kept for the next read.
//
// A frame reader asks for a header and then for the rest, and every read of a port costs a
// system call however little it takes. A read here asks the port for a whole block and hands
// out what the reader asked for; the rest waits here for the next read of the same port, in
// the order the port delivered it, as it would have waited in the port's input queue. So the
// readers keep their exact framing and a frame that has arrived is taken in one call.
//
// Whatever empties the port's input queue empties this with it: the purge before a send, the
// port's open and close.
#pragma once
#include <cstdint>
#include <mutex>

#include "platform/receive.h"
#include "platform/serial.h"

class ReadAhead {
 public:
  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // As platform::ReceiveWithin on a serial handle: what is held here comes first, at once;
  // when nothing is, the port is asked for a block, waiting as the call says.
  platform::Arrival Receive(platform::SerialHandle h, void* buffer, int capacity, std::uint32_t waitMs,
                            platform::OnFailure onFailure = platform::OnFailure::kReport,
                            platform::Expect expect = platform::Expect::kAny);

  // Forgets what is held.
  void Clear();

 private:
  static constexpr int kBlock = 512;
  // Held for a whole read, so that two reads of one port never take the same bytes or
  // swap their order; a library reads a port within its exchange lock anyway.
  std::mutex lock_;
  int start_ = 0;
  int end_ = 0;
  std::uint8_t block_[kBlock] = {};
};

// A read of ComHandleTable[com] through the port's read-ahead; a number outside the table
// reads the invalid handle, with nothing kept.
platform::Arrival ComReceive(int com, void* buffer, int capacity, std::uint32_t waitMs,
                             platform::OnFailure onFailure = platform::OnFailure::kReport,
                             platform::Expect expect = platform::Expect::kAny);

// Forgets what the read-ahead of COM<com> holds; nothing for a number outside the table.
void ComReadAheadClear(int com);

// platform::SerialPurge on ComHandleTable[com]; clearing the input clears what the read-ahead
// holds with it, since that is input the port delivered.
bool ComPurge(int com, unsigned what);
