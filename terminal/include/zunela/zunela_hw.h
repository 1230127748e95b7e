// Zunela: the terminal's own network settings, restart and firmware.
#pragma once
#include "zunela/zunela.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sends the local firmware file to the terminal as it is, in one frame.
ZUNELA_EXPORT int ZUNELA_CDECL card_hw_update(card_obj* obj, const char* path);
ZUNELA_EXPORT int ZUNELA_CDECL card_hw_reboot(card_obj* obj);
// The texts go to the terminal unchecked; their format is the terminal's.
ZUNELA_EXPORT int ZUNELA_CDECL card_hw_setipseg(card_obj* obj, const char* ip);
ZUNELA_EXPORT int ZUNELA_CDECL card_hw_setnetmask(card_obj* obj, const char* netmask);
ZUNELA_EXPORT int ZUNELA_CDECL card_hw_setgateway(card_obj* obj, const char* gateway);
ZUNELA_EXPORT int ZUNELA_CDECL card_hw_setmac(card_obj* obj, const char* mac);
// Each buffer gets at most 15 characters and no terminating zero: pass 16 zero bytes each.
ZUNELA_EXPORT int ZUNELA_CDECL card_hw_getipconfig(card_obj* obj, char* ip, char* netmask,
                                                   char* gateway, char* mac);

#ifdef __cplusplus
}  // extern "C"
#endif
