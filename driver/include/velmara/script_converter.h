// Whole-file conversion of a Velmara script text into a head image and a body image held
// in caller buffers, the size query that tells the caller how large to make them, and the
// small text routine left.
#pragma once
#include "velmara/abi.h"

#ifdef __cplusplus
extern "C" {
#endif
// Sizes of the buffers that VLM_ConverScript needs for the file at path: headSize = 16 per
// non-empty line plus 8, bodySize = the file size divided by two. Returns 0; -38 when the
// file cannot be opened or read (a null path too); -10 when seeking in it fails; -11 when
// no memory is left for its text or the sizes do not fit an int; ERR_NULL_OUT
// (reader_context.h) for a null size. Both sizes are 0 after a failure.
VELMARA_EXPORT int VELMARA_CDECL VLM_CheckSrpHBSize(const char* path, int* headSize,
                                                    int* bodySize);

// Converts the file at path into head and body, which hold at least the sizes that
// VLM_CheckSrpHBSize reports for the same file; never writes more than those. Returns 0
// with headLength and bodyLength set; -38, -10, -11 as above; -50, with nothing written,
// when the image is larger than those sizes (fields that share characters, as a '#' inside
// a '$' pair, are converted once for each and can make it so) or a line's body exceeds 1024
// bytes; ERR_NULL_OUT for a null buffer or length. Both lengths are 0 after a failure.
VELMARA_EXPORT int VELMARA_CDECL VLM_ConverScript(const char* path, unsigned char* head,
                                                  int* headLength, unsigned char* body,
                                                  int* bodyLength);

// Copies the first n characters of source (all of it when shorter) into dest, ends dest
// with a NUL and returns dest. Writes at most n + 1 bytes; a negative n copies nothing.
VELMARA_EXPORT char* VELMARA_CDECL left(char* dest, const char* source, int n);
#ifdef __cplusplus
}  // extern "C"
#endif
