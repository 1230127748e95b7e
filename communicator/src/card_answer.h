// What the card and card-parameter commands share: the link checks, the request frame and
// the answer read at the frame's fixed places.
#pragma once
#include <cstdint>
#include <string>

#include "krelvo/communicator.h"

// The answer of one exchange: the status byte and the data bytes inside the frame.
struct CardAnswer {
  std::uint8_t status = 0;
  const std::uint8_t* data = nullptr;
  int length = 0;
};

// -2 when the handle is not connected, then -3 when macNo is outside 1..255, else 0.
int CheckCardLink(const Communicator& comm, int macNo);

// Builds the request (the low byte of macNo as address) into buffer, which has capacity
// bytes, sends it with ExchangeFrame and time limit T, and points answer into buffer. The
// exchange's negative code, -4 for an answer frame shorter than its header announces, else 0.
int ExchangeCardCommand(Communicator& comm, int macNo, std::uint8_t command, const std::uint8_t* data,
                        int dataLength, std::uint8_t* buffer, int capacity, int T, CardAnswer& answer);

// Hex of an APDU for the log: its header (CLA, INS, P1, P2, length byte) as given, the data
// bytes behind it only counted, since they may hold a PIN or a key.
std::string LoggedApduText(const char* apdu);
// The same for a whole request frame whose APDU starts at apduOffset.
std::string LoggedRequestFrame(const std::uint8_t* frame, int frameLength, int apduOffset);
