// Clocks for the tests that measure how a call spends its time.
#pragma once
#include <chrono>

namespace testlib {

// CPU time of the calling thread in ms; a negative value where the system cannot tell.
double ThreadCpuMs();

// Milliseconds on the steady clock since start.
long MsSince(std::chrono::steady_clock::time_point start);

}  // namespace testlib
