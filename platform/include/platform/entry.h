// A library's entry point: the same start and stop work, in the same order, on both systems.
//
// One source file of a library says
//     PLATFORM_LIBRARY_ENTRY(LibraryEntry)
// with  bool LibraryEntry(platform::EntryReason reason);
//
// Windows: DllMain passes every loader notification on; false on process attach fails the
// load. Linux: kProcessAttach when the library is loaded, kProcessDetach when it is unloaded
// (threads are not reported, and the result cannot fail the load). A program that links a
// library's code directly, as the white-box tests do, gets the attach at its start and the
// detach at its end on both systems.
#pragma once

namespace platform {

enum EntryReason : unsigned {
  kProcessDetach = 0,
  kProcessAttach = 1,
  kThreadAttach = 2,
  kThreadDetach = 3,
};
using EntryFunction = bool (*)(EntryReason);

// Calls entry(kProcessAttach) at construction and entry(kProcessDetach) at destruction,
// except inside a Windows DLL, where DllMain reports both.
class EntryRunner {
 public:
  explicit EntryRunner(EntryFunction entry);
  ~EntryRunner();
  EntryRunner(const EntryRunner&) = delete;
  EntryRunner& operator=(const EntryRunner&) = delete;

 private:
  EntryFunction entry_;
  bool attached_ = false;
};

}  // namespace platform

#if defined(_WIN32)
#define PLATFORM_LIBRARY_ENTRY(entry)                                                    \
  extern "C" int __stdcall DllMain(void*, unsigned long reason, void*) {                \
    return entry(static_cast<platform::EntryReason>(reason)) ? 1 : 0;                   \
  }                                                                                      \
  static platform::EntryRunner platform_entry_runner_(&entry)
#else
#define PLATFORM_LIBRARY_ENTRY(entry) static platform::EntryRunner platform_entry_runner_(&entry)
#endif
