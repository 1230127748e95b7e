// The script checker's codes and its check of a text in memory.
#pragma once
#include <cstddef>

#include "platform/abi.h"
#include "velmara/script_checker.h"

namespace velmara {

// Result codes of the checker.
inline constexpr int kCheckPassed = 0;
inline constexpr int kCheckStatusPart = -1;
inline constexpr int kCheckCannotOpen = -38;
inline constexpr int kCheckAmbiguous = -41;
inline constexpr int kCheckEmptyApdu = -42;
inline constexpr int kCheckBrackets = -43;
inline constexpr int kCheckApduForm = -44;
inline constexpr int kCheckApduLength = -45;

// The longest line the checker reads; the part of a longer line beyond it is not read.
inline constexpr int kScriptLineMax = 2047;

// The same check of a script text held in memory (the bytes of its file, unchanged), with
// the same messages and codes.
int CheckScriptText(const char* text, std::size_t length);

}  // namespace velmara
