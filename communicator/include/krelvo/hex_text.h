// Hex text for Krelvo's callers and logs: upper-case digits, two per byte, high nibble first.
#pragma once
#include <vector>

#include "krelvo/kstring.h"
#include "platform/abi.h"

// textLength / 2 bytes from the hex text (either case); an odd last character is ignored.
// No terminator is looked for and nothing is validated. With a null pointer nothing is written.
PLATFORM_EXPORT void PLATFORM_CDECL KV_Str2Hex(unsigned char* bytes, const unsigned char* text,
                                               int textLength);
// 2 * byteCount upper-case characters; no terminator is written. With a null pointer nothing is
// written.
PLATFORM_EXPORT void PLATFORM_CDECL KV_Hex2Str(unsigned char* text, const unsigned char* bytes,
                                               int byteCount);

// Internal to the library.

// Sets text to the upper-case hex of all bytes.
void BytesToHexString(const std::vector<unsigned char>& bytes, Krelvo::string& text);
// Removes every blank (0x20) from the first length characters of text, closing up in place,
// terminates the rest and returns its length. text needs room for length + 1 bytes.
int RemoveSpaces(char* text, int length);
