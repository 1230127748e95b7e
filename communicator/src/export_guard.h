// No C++ exception may leave an exported function: hosts call in from C, from other compilers
// and across the standard-call layer, where an exception is undefined behaviour. Code that can
// handle a failure (an allocation that fails, a record that cannot be listed) does so with
// nothrow; what it cannot (a std::string or std::vector that throws deep in a log line, a lock
// that fails) ends at the export in Guarded, which then gives the export's own failure code.
#pragma once
#include "common/guarded.h"

// What an int export of the device, contactless, memory-card and firmware calls gives when
// something was thrown inside it: the code of a request or answer that found no room, which
// the card and script families give for memory that runs short too.
inline constexpr int EXPORT_ERR_NO_ROOM = -12;

