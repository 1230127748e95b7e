// Hex text for Krelvo's callers and logs: upper-case digits, two per byte, high nibble first.
#pragma once
#include "krelvo/abi.h"
#include "krelvo/kstring.h"

// textLength / 2 bytes from the hex text (either case); an odd last character is ignored.
// No terminator is looked for and nothing is validated. With a null pointer nothing is written.
KRELVO_EXPORT void KRELVO_CDECL KV_Str2Hex(unsigned char* bytes, const unsigned char* text,
                                           int textLength);
// 2 * byteCount upper-case characters; no terminator is written. With a null pointer nothing is
// written.
KRELVO_EXPORT void KRELVO_CDECL KV_Hex2Str(unsigned char* text, const unsigned char* bytes,
                                           int byteCount);
