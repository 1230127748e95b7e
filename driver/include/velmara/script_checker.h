// Line-by-line check of a Velmara script text file, run before it is converted and
// downloaded.
#pragma once
#include "velmara/abi.h"

#ifdef __cplusplus
extern "C" {
#endif
// Checks the script file at path. Returns 0 when every line up to the end of the file (or
// up to its first empty line) passes; otherwise stops at the first faulty line, prints its
// number and a GBK message on standard output and returns the line's code (-1, -41..-45).
// -38 when the file cannot be opened (a null path too).
VELMARA_EXPORT int VELMARA_CDECL VLM_CheckScript(const char* path);
#ifdef __cplusplus
}  // extern "C"
#endif
