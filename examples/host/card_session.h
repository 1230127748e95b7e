// The card session both Krelvo examples run once they hold a link: reset the card in the
// contact slot, send one APDU (SELECT of the master file), switch the card off, release the
// link. Prints each step; 0 when every step succeeded, else 1.
#pragma once
#include <cstdio>

#include "krelvo/card_slots.h"
#include "krelvo/registries.h"

inline int RunCardSession(Communicator* comm) {
  Krelvo::string atr;
  const int reset = ResetCard(comm, atr, CARD_A, 255);
  std::printf("reset:    %d  ATR %s\n", reset, atr.c_str());
  Krelvo::string response;
  const char* apdu = "00A40000023F00";
  const int sent = CardApdu(comm, apdu, response, CARD_A, 255);
  std::printf("APDU:     %d  %s -> %s\n", sent, apdu, response.c_str());
  const int off = ShutdownCard(comm, 255);
  std::printf("shutdown: %d\n", off);
  const int released = ReleaseCommunicator(comm);
  return reset == 0 && sent == 0 && off == 0 && released == 0 ? 0 : 1;
}
