// Bytes to upper-case hex text and back, two characters per byte, high nibble first.
// Plain C and C++.
#pragma once
#include "velmara/abi.h"

#ifdef __cplusplus
extern "C" {
#endif
// n bytes from the first 2n characters of text; no terminator is looked for and nothing is
// validated: a character that is not a hex digit gives the low four bits of the same
// arithmetic ('G' gives 0, a blank 0). Nothing happens when either pointer is null.
VELMARA_EXPORT void VELMARA_CDECL SVC_DSP_2_HEX(const char* text, unsigned char* bytes, int n);
// 2n upper-case characters, no terminator; returns the number of bytes converted (0 when
// either pointer is null).
VELMARA_EXPORT int VELMARA_CDECL SVC_HEX_2_DSP(const unsigned char* bytes, char* text, int n);
#ifdef __cplusplus
}  // extern "C"
#endif
