// One exchange at a time on a serial port: contexts that name the same entry of
// ComHandleTable share its line, so each exchange holds the entry's lock from its request to
// the last frame it reads, and contexts on other ports never wait for it.
#pragma once
#include <mutex>

#include "velmara/reader_context.h"

namespace velmara {

class PortTurn {
 public:
  // Takes the lock of the context's port when its transport is serial and the port is in the
  // table; a network context, or a port outside it, takes none.
  explicit PortTurn(const ReaderContext* context);
  ~PortTurn();
  PortTurn(const PortTurn&) = delete;
  PortTurn& operator=(const PortTurn&) = delete;

 private:
  std::mutex* lock_;
};

}  // namespace velmara
