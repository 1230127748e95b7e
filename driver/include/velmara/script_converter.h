// Whole-file conversion of a Velmara script text into a head image and a body image held
// in caller buffers, the size query that tells the caller how large to make them, and the
// small text routine left.
#pragma once

#include "platform/abi.h"

extern "C" {
// Sizes of the buffers that VLM_ConverScript needs for the file at path: headSize = 16 per
// non-empty line plus 8, bodySize = the file size divided by two. Returns 0; -38 when the
// file cannot be opened or read; -10 when seeking in it fails; -11 when no memory is left
// for its text or the sizes do not fit an int. Both sizes are 0 after a failure.
PLATFORM_EXPORT int PLATFORM_CDECL VLM_CheckSrpHBSize(const char* path, int* headSize,
                                                      int* bodySize);

// Converts the file at path into head and body, which hold at least the sizes that
// VLM_CheckSrpHBSize reports for the same file; never writes more than those. Returns 0
// with headLength and bodyLength set; -38, -10, -11 as above (both lengths 0 then).
PLATFORM_EXPORT int PLATFORM_CDECL VLM_ConverScript(const char* path, unsigned char* head,
                                                    int* headLength, unsigned char* body,
                                                    int* bodyLength);

// Copies the first n characters of source (all of it when shorter) into dest, ends dest
// with a NUL and returns dest. Writes at most n + 1 bytes; a negative n copies nothing.
PLATFORM_EXPORT char* PLATFORM_CDECL left(char* dest, const char* source, int n);
}

namespace velmara {

// Result codes of the converter and its size query.
inline constexpr int kConvertOk = 0;
inline constexpr int kConvertSeekFailed = -10;
inline constexpr int kConvertNoMemory = -11;
inline constexpr int kConvertCannotOpen = -38;

// One head record per converted line, and the end marker that closes the head.
inline constexpr int kHeadRecordSize = 16;
inline constexpr int kHeadEndMarkerSize = 8;
inline constexpr unsigned char kHeadEndMarkerByte = 0xFF;

// A line's body bytes pass through a work area of this size; more are not converted.
inline constexpr int kLineBodyMax = 1024;

}  // namespace velmara
