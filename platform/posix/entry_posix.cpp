#include "platform/entry.h"

namespace platform {

// A static object of the library: built when the library is loaded, destroyed when it is
// unloaded (or when the program ends).
EntryRunner::EntryRunner(EntryFunction entry) : entry_(entry) {
  entry_(kProcessAttach);
  attached_ = true;
}

EntryRunner::~EntryRunner() {
  if (attached_) entry_(kProcessDetach);
}

}  // namespace platform
