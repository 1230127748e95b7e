// Ticks, pauses, local time and the caller's thread id.
#pragma once
#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start; wraps like a 32-bit counter, so compare
// with unsigned subtraction: TickCount() - start.
std::uint32_t TickCount();

void SleepMs(std::uint32_t ms);

struct LocalTime {
  int year;    // four digits
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..60
  int millisecond;
};
LocalTime Now();

// The calling thread's id as the system numbers threads.
std::uint32_t CurrentThreadId();

}  // namespace platform
