#include "platform/entry.h"

#include <windows.h>

namespace platform {
namespace {

// True when this code is part of the program's own file, where no DllMain is called.
bool InProgramFile() {
  HMODULE own = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&InProgramFile), &own))
    return false;
  return own == ::GetModuleHandleA(nullptr);
}

}  // namespace

EntryRunner::EntryRunner(EntryFunction entry) : entry_(entry) {
  if (!InProgramFile()) return;  // a DLL: DllMain reports attach and detach
  entry_(kProcessAttach);
  attached_ = true;
}

EntryRunner::~EntryRunner() {
  if (attached_) entry_(kProcessDetach);
}

}  // namespace platform
