// Where a library's code meets its caller no C++ exception may pass: a host written in C, or
// built with another compiler, cannot catch it, and the process ends. Nor may one end a step
// whose failure is only lost work (a log line not written). Guarded runs such a body and
// turns any exception (no memory for a string or a vector, a lock that cannot be taken) into
// the failure value the caller documents. Code that can act on a failure itself uses nothrow
// allocation instead. Header-only, so that a library that links nothing of common/ can use it.
#pragma once
#include <utility>

template <typename Result, typename Body>
Result Guarded(Result failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}
