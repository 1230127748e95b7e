// The script checker's line limit and its check of a text in memory.
#pragma once
#include <cstddef>

#include "platform/abi.h"
#include "result_codes.h"
#include "velmara/script_checker.h"

namespace velmara {

// The longest line the checker reads; the part of a longer line beyond it is not read.
inline constexpr int kScriptLineMax = 2047;

// The same check of a script text held in memory (the bytes of its file, unchanged), with
// the same messages and codes.
int CheckScriptText(const char* text, std::size_t length);

}  // namespace velmara
