// The port opening that both reader libraries build: a port opened by number into the
// library's ComHandleTable and set up with the library's own sizes and time-outs.
#pragma once
#include <cstdint>

#include "platform/serial.h"

// What a library asks of a port it opens.
struct SerialPortSetup {
  std::uint32_t queueSize;  // bytes, for the input and the output queue alike
  platform::SerialTimeouts timeouts;
  bool raiseDtr;
};

// What opening a port came to. The set-up calls after the open report nothing to the host:
// one that fails leaves the port as it was, and the open still counts. Only the queue sizes
// have a log line in one library, so only they are told.
struct SerialPortOpened {
  bool opened = false;
  bool queueSizesSet = false;
};

// Opens COM<com> and stores its handle in ComHandleTable[com], kInvalidSerial when the open
// fails; for an open port then sets the queue sizes, the line (baud, 8N1), the time-outs and,
// when asked, DTR, and purges: abort writes, abort reads, clear output, clear input, in this
// order. A number outside the table opens nothing and stores nothing.
SerialPortOpened OpenComPort(int com, int baud, const SerialPortSetup& setup);
