// Zunela card commands: contactless cards (type A, type B, the key-authenticating type A
// card, pipe-only cards) and the contact card. The object's model picks the form of the
// commands that have one per model; a model a command does not serve gives 0x4011.
// The caller's answer buffers carry no size: the caller provides room for the whole answer.
// Outputs are written only when the terminal answers "P".
#pragma once
#include <stdint.h>

#include "zunela/zunela.h"

#ifdef __cplusplus
extern "C" {
#endif

// Contactless cards. Type A activation (model 3 selects its own command byte).
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_reqa(card_obj* obj, uint8_t* atqa);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_wupa(card_obj* obj, uint8_t* atqa);
// uid gets 4 bytes and uid_len 4; extra1 and extra2 the answer's bytes 4 and 5.
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_anticol(card_obj* obj, uint8_t* uid,
                                                 uint16_t* uid_len,
                                                 uint8_t* extra1,
                                                 uint8_t* extra2);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_select(card_obj* obj, const uint8_t* uid,
                                                uint16_t uid_len, uint8_t* sak);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_halta(card_obj* obj);

// Type B activation.
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_reqb(card_obj* obj, uint8_t* atqb,
                                              uint8_t* atqb_len);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_wupb(card_obj* obj, uint8_t* atqb,
                                              uint8_t* atqb_len);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_attrib(card_obj* obj, uint8_t* answer,
                                                uint16_t* answer_len);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_haltb(card_obj* obj);

// Protocol layer, identifier, ATTRIB higher-layer bytes.
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_deselect(card_obj* obj);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_getdetect(card_obj* obj, uint8_t* detect);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_rats(card_obj* obj, uint8_t* ats,
                                              uint16_t* ats_len);
// Also the contact card's PPS (model 6).
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_pps(card_obj* obj, uint8_t first,
                                             uint8_t second);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_getid(card_obj* obj, uint8_t* id,
                                               uint8_t* id_len);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_setattribinf(card_obj* obj,
                                                      const uint8_t* inf,
                                                      uint16_t inf_len);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_getattribinf(card_obj* obj, uint8_t* inf,
                                                      uint16_t* inf_len);
// key: 6 bytes, uid: 4 bytes. The key goes into the request only, never into a log.
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_authenticate(card_obj* obj, uint8_t first,
                                                      uint8_t second,
                                                      const uint8_t* key,
                                                      const uint8_t* uid);
// Command bytes to the card and its answer back; sw1 and sw2 of the object get the
// answer's last two bytes. Models 1 to 5 contactless, 6 the contact card.
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_pipe(card_obj* obj, const uint8_t* command,
                                              uint16_t command_len,
                                              uint8_t* answer,
                                              uint16_t* answer_len);

// Commands of any model: the answer of a reset goes to the object's atr and atr_len.
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_reset(card_obj* obj);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_on(card_obj* obj);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_off(card_obj* obj);
// Configuration blocks of 53 and 38 bytes: sent whole, the answer written over the start.
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_pcfg(card_obj* obj, uint8_t* block);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_cfg(card_obj* obj, uint8_t* block);

// The contact card.
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_warm_reset(card_obj* obj);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_setvcc(card_obj* obj, uint16_t vcc);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_vcc(card_obj* obj, uint16_t vcc);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_getvcc(card_obj* obj, uint16_t* vcc);
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_etu(card_obj* obj, uint16_t etu);
// The whole answer goes to answer; no length is reported.
ZUNELA_EXPORT uint16_t ZUNELA_CDECL card_os_test(card_obj* obj, uint16_t first,
                                                 uint8_t second, uint8_t third,
                                                 uint8_t* answer);

#ifdef __cplusplus
}  // extern "C"
#endif
