// The serial port of a target that drives a library over it: opened once for the process,
// with the InitCom of the library the target links (each library has its own), and emptied
// of what an earlier input left in it before every input.
#pragma once
#include "common/read_ahead.h"
#include "fuzz_check.h"

namespace serial_for_input {

// open: the library's InitCom. A target opens one port, so one open per instantiation does.
template <typename Open>
void Ready(Open open, int port) {
  static const bool opened = open(port, 115200) == 0;
  FUZZ_CHECK(opened);
  ComReadAheadClear(port);  // each input starts with a port that holds nothing
}

}  // namespace serial_for_input
