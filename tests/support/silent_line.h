// A serial line on COM<com> in a port folder of its own, whose far end never reads: what the
// host writes stays in the line until it is full.
#pragma once
#include <string>

#include "sim/pty.h"

namespace testlib {

class SilentLine {
 public:
  SilentLine(const std::string& folderPrefix, int com) : folder_(folderPrefix), line_(folder_.path(), com) {}

  bool ok() const { return line_.ok(); }

 private:
  sim::TempFolder folder_;  // first made, last gone
  sim::ComPortDir dir_{folder_.path()};
  sim::PseudoTerminal line_;
};

}  // namespace testlib
