// Where the library's code meets its caller, or a step whose failure is only lost work, no
// C++ exception may pass: Guarded runs the body and turns any exception into the given
// failure value.
#pragma once
#include <utility>

namespace zunela {

template <typename Result, typename Body>
Result Guarded(Result failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

}  // namespace zunela
