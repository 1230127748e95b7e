// Zunela: the pres and scripts that the terminal stores, and running a pre on it.
// Names are texts; what a pre or script does is the terminal's business.
#pragma once
#include <cstdint>

#include "zunela/zunela.h"

extern "C" {

// Uploads the local file under name; replace 0 adds, any other value replaces a stored one.
// out, when not null, receives the whole reply data (no size is passed: room for what the
// terminal answers).
PLATFORM_EXPORT int PLATFORM_CDECL ea_card_addpre(card_obj* obj, const char* path, const char* name,
                                                  std::uint8_t* out, std::uint8_t replace);
PLATFORM_EXPORT int PLATFORM_CDECL ea_card_addscript(card_obj* obj, const char* path,
                                                     const char* name, std::uint8_t* out,
                                                     std::uint8_t replace);
PLATFORM_EXPORT int PLATFORM_CDECL ea_card_delpre(card_obj* obj, const char* name);
PLATFORM_EXPORT int PLATFORM_CDECL ea_card_delscript(card_obj* obj, const char* name);

// The terminal's listing: *len gets its full length; a longer listing than size is cut to
// size - 1 bytes. No terminating zero is written.
PLATFORM_EXPORT int PLATFORM_CDECL ea_card_listpre(card_obj* obj, std::uint8_t* buffer,
                                                   std::uint32_t size, std::uint32_t* len);
PLATFORM_EXPORT int PLATFORM_CDECL ea_card_listscript(card_obj* obj, std::uint8_t* buffer,
                                                      std::uint32_t size, std::uint32_t* len);

// The three steps of a pre run. *out_len holds the output room on the way in (it is sent to
// the terminal) and the reply's data length on the way out; at most the room is copied to
// out. An "N" reply delivers its data too. script may be null.
PLATFORM_EXPORT int PLATFORM_CDECL ea_card_initpre(card_obj* obj, const char* pre,
                                                   const char* script, const std::uint8_t* input,
                                                   std::uint32_t input_len, std::uint8_t* out,
                                                   std::uint32_t* out_len);
PLATFORM_EXPORT int PLATFORM_CDECL ea_card_runpre(card_obj* obj, const std::uint8_t* input,
                                                  std::uint32_t input_len, std::uint8_t* out,
                                                  std::uint32_t* out_len);
PLATFORM_EXPORT int PLATFORM_CDECL ea_card_exitpre(card_obj* obj, std::uint8_t* out,
                                                   std::uint32_t* out_len);

}  // extern "C"
