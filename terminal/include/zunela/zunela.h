// Zunela: the client of networked card terminals. The host owns one card_obj per terminal
// connection and passes its address to every command; each command returns a 16-bit code.
// Plain C and C++.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "zunela/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct card_obj {
  int32_t sock;       // socket of the terminal connection; -1 while closed
  char ip[16];        // terminal address text as given, cut to 15 characters
  int32_t model;      // card model number
  uint8_t atr[255];   // answer to reset
  uint8_t atr_len;
  uint8_t sw1;
  uint8_t sw2;
  uint32_t timeout;   // reply wait limit in ms; 0 means 20 seconds
  uint16_t status;    // last failure: a library code or a terminal status
} card_obj;

#ifdef __cplusplus
// The host shares this layout: natural alignment, the same on every target.
static_assert(offsetof(card_obj, sock) == 0);
static_assert(offsetof(card_obj, ip) == 4);
static_assert(offsetof(card_obj, model) == 20);
static_assert(offsetof(card_obj, atr) == 24);
static_assert(offsetof(card_obj, atr_len) == 279);
static_assert(offsetof(card_obj, sw1) == 280);
static_assert(offsetof(card_obj, sw2) == 281);
static_assert(offsetof(card_obj, timeout) == 284);
static_assert(offsetof(card_obj, status) == 288);
static_assert(sizeof(card_obj) == 292);
static_assert(alignof(card_obj) == 4);
#endif

ZUNELA_EXPORT int ZUNELA_CDECL card_open(card_obj* obj, int model, const char* ip);
ZUNELA_EXPORT int ZUNELA_CDECL ea_card_connect(card_obj* obj, const char* ip);
ZUNELA_EXPORT int ZUNELA_CDECL card_close(card_obj* obj);
ZUNELA_EXPORT int ZUNELA_CDECL ea_card_disconnect(card_obj* obj);
ZUNELA_EXPORT int ZUNELA_CDECL card_setmodel(card_obj* obj, int model);
ZUNELA_EXPORT int ZUNELA_CDECL card_getmodel(card_obj* obj, int* model);
// info needs room for the terminal's text (with its zero) plus 27 characters.
ZUNELA_EXPORT int ZUNELA_CDECL card_getinfo(card_obj* obj, char* info);
ZUNELA_EXPORT int ZUNELA_CDECL card_automodel(card_obj* obj);
ZUNELA_EXPORT int ZUNELA_CDECL card_setfreq(card_obj* obj, uint16_t freq);
ZUNELA_EXPORT int ZUNELA_CDECL card_getfreq(card_obj* obj, uint16_t* freq);

#ifdef __cplusplus
}  // extern "C"
#endif
