#include "platform/time.h"

#include <windows.h>

namespace platform {

// The performance counter rather than GetTickCount: the system tick moves in steps of
// 10 to 16 ms, which would make every measured time limit off by up to one step. The value
// is whole milliseconds since the counter's start (boot), cut to 32 bits like the tick.
std::uint32_t TickCount() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f{};
    ::QueryPerformanceFrequency(&f);
    return f.QuadPart > 0 ? f.QuadPart : 1;
  }();
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  LONGLONG seconds = now.QuadPart / frequency;
  LONGLONG rest = now.QuadPart % frequency;
  return static_cast<std::uint32_t>(seconds * 1000 + rest * 1000 / frequency);
}

void SleepMs(std::uint32_t ms) { ::Sleep(ms); }

LocalTime Now() {
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

std::uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

}  // namespace platform
