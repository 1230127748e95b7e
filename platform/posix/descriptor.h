// The POSIX handles of the interface are pointer-sized like the Windows ones they stand for,
// and hold a descriptor.
#pragma once
#include <cstdint>

namespace platform {

// The descriptor a handle holds; -1 for a value that no descriptor can have.
inline int Fd(std::intptr_t h) { return h < 0 || h > 0x7FFFFFFF ? -1 : static_cast<int>(h); }

}  // namespace platform
