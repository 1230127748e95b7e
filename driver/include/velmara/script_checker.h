// Line-by-line check of a Velmara script text file, run before it is converted and
// downloaded.
#pragma once
#include <cstddef>

#include "platform/abi.h"

extern "C" {
// Checks the script file at path. Returns 0 when every line up to the end of the file (or
// up to its first empty line) passes; otherwise stops at the first faulty line, prints its
// number and a GBK message on standard output and returns the line's code (-1, -41..-45).
// -38 when the file cannot be opened (a null path too).
PLATFORM_EXPORT int PLATFORM_CDECL VLM_CheckScript(const char* path);
}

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
