// Where a library's code meets its caller no C++ exception may pass: a host written in C, or
// built with another compiler, cannot catch it, and the process ends. Guarded runs the body
// of an export and turns any exception (no memory for a string or a vector, a lock that
// cannot be taken) into the failure value the export documents. Code that can act on a
// failure itself uses nothrow allocation instead.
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
