/*
 * Writes text to standard error, flushing after each piece; null is ignored.
 */
#include "platform/debug.h"

#include <cstdio>

namespace platform {

void DebugOutput(const char* text) {
  if (text == nullptr) return;
  std::fputs(text, stderr);
  std::fflush(stderr);
}

}  // namespace platform
