// What the library does when it is loaded: start sockets once, result not looked at. Every
// notification returns true; detach does nothing.
#include "platform/entry.h"
#include "platform/net.h"

namespace {

bool LibraryEntry(platform::EntryReason reason) {
  if (reason == platform::kProcessAttach) platform::net::Startup();
  return true;
}

}  // namespace

PLATFORM_LIBRARY_ENTRY(LibraryEntry);
