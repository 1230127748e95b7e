// The debugger's output channel: standard error on POSIX.
#pragma once

namespace platform {
void DebugOutput(const char* text);
}  // namespace platform
