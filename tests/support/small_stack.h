// Work run on a thread whose stack is as small as a host's worker threads often have.
#pragma once
#include <cstddef>
#include <functional>

namespace testlib {

// Runs work on a thread of its own with a stack of stackBytes and waits for it to end. false
// when no such thread could be made. A stack that overflows ends the test program.
bool RunOnSmallStack(std::size_t stackBytes, const std::function<void()>& work);

}  // namespace testlib
