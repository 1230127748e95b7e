// Zunela card commands: contactless cards (type A, type B, the key-authenticating type A
// card, pipe-only cards) and the contact card. The object's model picks the form of the
// commands that have one per model; a model a command does not serve gives 0x4011.
// The caller's answer buffers carry no size: the caller provides room for the whole answer.
// Outputs are written only when the terminal answers "P".
#pragma once
#include <cstdint>

#include "zunela/zunela.h"

extern "C" {

// Contactless cards. Type A activation (model 3 selects its own command byte).
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_reqa(card_obj* obj, std::uint8_t* atqa);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_wupa(card_obj* obj, std::uint8_t* atqa);
// uid gets 4 bytes and uid_len 4; extra1 and extra2 the answer's bytes 4 and 5.
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_anticol(card_obj* obj, std::uint8_t* uid,
                                                          std::uint16_t* uid_len,
                                                          std::uint8_t* extra1,
                                                          std::uint8_t* extra2);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_select(card_obj* obj, const std::uint8_t* uid,
                                                         std::uint16_t uid_len, std::uint8_t* sak);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_halta(card_obj* obj);

// Type B activation.
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_reqb(card_obj* obj, std::uint8_t* atqb,
                                                       std::uint8_t* atqb_len);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_wupb(card_obj* obj, std::uint8_t* atqb,
                                                       std::uint8_t* atqb_len);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_attrib(card_obj* obj, std::uint8_t* answer,
                                                         std::uint16_t* answer_len);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_haltb(card_obj* obj);

// Protocol layer, identifier, ATTRIB higher-layer bytes.
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_deselect(card_obj* obj);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_getdetect(card_obj* obj, std::uint8_t* detect);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_rats(card_obj* obj, std::uint8_t* ats,
                                                       std::uint16_t* ats_len);
// Also the contact card's PPS (model 6).
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_pps(card_obj* obj, std::uint8_t first,
                                                      std::uint8_t second);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_getid(card_obj* obj, std::uint8_t* id,
                                                        std::uint8_t* id_len);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_setattribinf(card_obj* obj,
                                                               const std::uint8_t* inf,
                                                               std::uint16_t inf_len);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_getattribinf(card_obj* obj, std::uint8_t* inf,
                                                               std::uint16_t* inf_len);
// key: 6 bytes, uid: 4 bytes. The key goes into the request only, never into a log.
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_authenticate(card_obj* obj, std::uint8_t first,
                                                               std::uint8_t second,
                                                               const std::uint8_t* key,
                                                               const std::uint8_t* uid);
// Command bytes to the card and its answer back; sw1 and sw2 of the object get the
// answer's last two bytes. Models 1 to 5 contactless, 6 the contact card.
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_pipe(card_obj* obj, const std::uint8_t* command,
                                                       std::uint16_t command_len,
                                                       std::uint8_t* answer,
                                                       std::uint16_t* answer_len);

// Commands of any model: the answer of a reset goes to the object's atr and atr_len.
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_reset(card_obj* obj);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_on(card_obj* obj);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_off(card_obj* obj);
// Configuration blocks of 53 and 38 bytes: sent whole, the answer written over the start.
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_pcfg(card_obj* obj, std::uint8_t* block);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_cfg(card_obj* obj, std::uint8_t* block);

// The contact card.
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_warm_reset(card_obj* obj);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_setvcc(card_obj* obj, std::uint16_t vcc);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_vcc(card_obj* obj, std::uint16_t vcc);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_getvcc(card_obj* obj, std::uint16_t* vcc);
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_etu(card_obj* obj, std::uint16_t etu);
// The whole answer goes to answer; no length is reported.
PLATFORM_EXPORT std::uint16_t PLATFORM_CDECL card_os_test(card_obj* obj, std::uint16_t first,
                                                          std::uint8_t second, std::uint8_t third,
                                                          std::uint8_t* answer);

}  // extern "C"
