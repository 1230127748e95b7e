// Hex text routines of the library's own code.
#pragma once
#include <vector>

#include "krelvo/hex_text.h"

// Sets text to the upper-case hex of all bytes.
void BytesToHexString(const std::vector<unsigned char>& bytes, Krelvo::string& text);
// Removes every blank (0x20) from the first length characters of text, closing up in place,
// terminates the rest and returns its length. text needs room for length + 1 bytes.
int RemoveSpaces(char* text, int length);
