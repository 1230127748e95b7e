// What the card, card-parameter, device, script and batch commands share besides the
// exchange: the link checks and the APDU texts of their log lines.
#pragma once
#include <cstdint>
#include <string>

#include "krelvo/communicator.h"

// -2 when the handle is not connected, then -3 when macNo is outside 1..255, else 0.
int CheckCardLink(const Communicator& comm, int macNo);

// Hex of an APDU for the log: its header (CLA, INS, P1, P2, length byte) as given, the data
// bytes behind it only counted, since they may hold a PIN or a key.
std::string LoggedApduText(const char* apdu);
// The same for a whole request frame whose APDU starts at apduOffset.
std::string LoggedRequestFrame(const std::uint8_t* frame, int frameLength, int apduOffset);
