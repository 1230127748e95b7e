// Card parameter tables of the library, built when it starts.
#pragma once
#include <cstdint>

#include "krelvo/card_params.h"
#include "platform/abi.h"

// The card baud code of a rate, or 0 for a rate outside the table; and back.
int CardBaudCode(int baud);
int CardBaudOfCode(int code);

// TA1 of an answer-to-reset: clock rate conversion factor F (high nibble) and baud rate
// adjustment factor D (low nibble). Built once when the library starts.
struct TA1Entry {
  bool supported = false;  // both nibbles name defined factors
  std::uint16_t F = 0;
  std::uint8_t D = 0;
};
void BuildTA1Table();
// The entry of a TA1 byte; unsupported for every byte before BuildTA1Table.
TA1Entry LookupTA1(std::uint8_t ta1);
