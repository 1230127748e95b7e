// The library's entry point: set-up when a process loads it, release when it lets go.
// Thread notifications do nothing, and loading never fails on this library's account.
#include "library_start.h"
#include "platform/entry.h"

namespace {

bool LibraryEntry(platform::EntryReason reason) {
  // The module is found by address where it is needed, so no handle is kept.
  if (reason == platform::kProcessAttach) OnProcessAttach(nullptr);
  else if (reason == platform::kProcessDetach) OnProcessDetach();
  return true;
}

}  // namespace

PLATFORM_LIBRARY_ENTRY(LibraryEntry);
