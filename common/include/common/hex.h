// Bytes to upper-case hex text and back, two characters per byte, high nibble first.
#pragma once
#include <cstdint>
#include <string>

#include "platform/abi.h"

extern "C" {
// n bytes from the first 2n characters of text; no terminator is looked for and nothing is
// validated: a character that is not a hex digit gives the low four bits of the same
// arithmetic ('G' gives 0, a blank 0). Nothing happens when either pointer is null.
PLATFORM_EXPORT void PLATFORM_CDECL SVC_DSP_2_HEX(const char* text, unsigned char* bytes, int n);
// 2n upper-case characters, no terminator; returns the number of bytes converted (0 when
// either pointer is null).
PLATFORM_EXPORT int PLATFORM_CDECL SVC_HEX_2_DSP(const unsigned char* bytes, char* text, int n);
}

// The upper-case hex text of count bytes.
std::string HexText(const std::uint8_t* bytes, int count);
