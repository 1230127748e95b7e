// The library's entry point: set-up when a process loads it, release when it lets go.
#include "library_start.h"

#if defined(_WIN32)

// Spelled with the plain types behind BOOL, HINSTANCE, DWORD and LPVOID.
extern "C" int __stdcall DllMain(void* module, unsigned long reason, void* /*reserved*/) {
  if (reason == 1) OnProcessAttach(module);       // DLL_PROCESS_ATTACH
  else if (reason == 0) OnProcessDetach();        // DLL_PROCESS_DETACH
  return 1;
}

#else

namespace {
__attribute__((constructor)) void LibraryLoaded() { OnProcessAttach(nullptr); }
__attribute__((destructor)) void LibraryUnloading() { OnProcessDetach(); }
}  // namespace

#endif
