// Zunela: the client of networked card terminals. The host owns one card_obj per terminal
// connection and passes its address to every command; each command returns a 16-bit code.
#pragma once
#include <cstdint>

#include "platform/abi.h"

extern "C" {

struct card_obj {
  std::int32_t sock;      // socket of the terminal connection; -1 while closed
  char ip[16];            // terminal address text as given, cut to 15 characters
  std::int32_t model;     // card model number
  std::uint8_t atr[255];  // answer to reset
  std::uint8_t atr_len;
  std::uint8_t sw1;
  std::uint8_t sw2;
  std::uint32_t timeout;  // reply wait limit in ms; 0 means 20 seconds
  std::uint16_t status;   // last failure: a library code or a terminal status
};

PLATFORM_EXPORT int PLATFORM_CDECL card_open(card_obj* obj, int model, const char* ip);
PLATFORM_EXPORT int PLATFORM_CDECL ea_card_connect(card_obj* obj, const char* ip);
PLATFORM_EXPORT int PLATFORM_CDECL card_close(card_obj* obj);
PLATFORM_EXPORT int PLATFORM_CDECL ea_card_disconnect(card_obj* obj);
PLATFORM_EXPORT int PLATFORM_CDECL card_setmodel(card_obj* obj, int model);
PLATFORM_EXPORT int PLATFORM_CDECL card_getmodel(card_obj* obj, int* model);
// info needs room for the terminal's text (with its zero) plus 27 characters.
PLATFORM_EXPORT int PLATFORM_CDECL card_getinfo(card_obj* obj, char* info);
PLATFORM_EXPORT int PLATFORM_CDECL card_automodel(card_obj* obj);
PLATFORM_EXPORT int PLATFORM_CDECL card_setfreq(card_obj* obj, std::uint16_t freq);
PLATFORM_EXPORT int PLATFORM_CDECL card_getfreq(card_obj* obj, std::uint16_t* freq);

}  // extern "C"
