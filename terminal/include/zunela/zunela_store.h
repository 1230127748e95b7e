// Zunela: the pres and scripts that the terminal stores, and running a pre on it.
// Names are texts; what a pre or script does is the terminal's business.
#pragma once
#include <stdint.h>

#include "zunela/zunela.h"

#ifdef __cplusplus
extern "C" {
#endif

// Uploads the local file under name; replace 0 adds, any other value replaces a stored one.
// out, when not null, receives the whole reply data (no size is passed: room for what the
// terminal answers).
ZUNELA_EXPORT int ZUNELA_CDECL ea_card_addpre(card_obj* obj, const char* path, const char* name,
                                              uint8_t* out, uint8_t replace);
ZUNELA_EXPORT int ZUNELA_CDECL ea_card_addscript(card_obj* obj, const char* path,
                                                 const char* name, uint8_t* out,
                                                 uint8_t replace);
ZUNELA_EXPORT int ZUNELA_CDECL ea_card_delpre(card_obj* obj, const char* name);
ZUNELA_EXPORT int ZUNELA_CDECL ea_card_delscript(card_obj* obj, const char* name);

// The terminal's listing: *len gets its full length; a longer listing than size is cut to
// size - 1 bytes. No terminating zero is written.
ZUNELA_EXPORT int ZUNELA_CDECL ea_card_listpre(card_obj* obj, uint8_t* buffer,
                                               uint32_t size, uint32_t* len);
ZUNELA_EXPORT int ZUNELA_CDECL ea_card_listscript(card_obj* obj, uint8_t* buffer,
                                                  uint32_t size, uint32_t* len);

// The three steps of a pre run. *out_len holds the output room on the way in (it is sent to
// the terminal) and the reply's data length on the way out; at most the room is copied to
// out. An "N" reply delivers its data too. script may be null.
ZUNELA_EXPORT int ZUNELA_CDECL ea_card_initpre(card_obj* obj, const char* pre,
                                               const char* script, const uint8_t* input,
                                               uint32_t input_len, uint8_t* out,
                                               uint32_t* out_len);
ZUNELA_EXPORT int ZUNELA_CDECL ea_card_runpre(card_obj* obj, const uint8_t* input,
                                              uint32_t input_len, uint8_t* out,
                                              uint32_t* out_len);
ZUNELA_EXPORT int ZUNELA_CDECL ea_card_exitpre(card_obj* obj, uint8_t* out,
                                               uint32_t* out_len);

#ifdef __cplusplus
}  // extern "C"
#endif
