/*
 * Sends text to the Windows debugger output, ignoring a null pointer.
 */
#include "platform/debug.h"

#include <windows.h>

namespace platform {

void DebugOutput(const char* text) {
  if (text != nullptr) ::OutputDebugStringA(text);
}

}  // namespace platform
