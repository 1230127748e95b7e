// Reset, APDU and power-down of the card in the reader's contact, contactless and SAM slots.
// Workers take Communicator&; forwarders take Communicator* and treat null as a handle that is
// not connected. Every operation returns 0 or a negative code.
#pragma once

#include "krelvo/abi.h"
#include "krelvo/communicator.h"
#include "krelvo/kstring.h"

// The card interface: 2 turns an APDU into CMD_APDU_B and a reset into one with data.
enum CARD_AB { CARD_A = 1, CARD_B = 2 };

// Codes of the card operations.
inline constexpr int CARD_ERR_NOT_CONNECTED = -2;
inline constexpr int CARD_ERR_MAC_NO = -3;
inline constexpr int CARD_ERR_REFUSED = -4;
inline constexpr int CARD_ERR_TOO_LONG = -12;
inline constexpr int CARD_ERR_SEQUENCE = -17;
// What an exchange on a link that is not connected gives.
inline constexpr int CARD_ERR_NO_LINK = -1;

// The longest APDU, in bytes.
inline constexpr int CARD_MAX_APDU = 288;

// Resets the card with the given reset command (CMD_ICC_RESET, CMD_RF_RESET, CMD_SAM_RESET)
// and gives its ATR as hex. cardAB 1: no request data, and the ATR must start 3B or 3F.
KRELVO_EXPORT int KRELVO_CDECL ResetCardEx(Communicator& comm, Krelvo::string& atr, int option, int cardAB,
                                           int macNo, int command);
KRELVO_EXPORT int KRELVO_CDECL ResetCard(Communicator& comm, Krelvo::string& atr, int cardAB, int macNo);
// Contact reset, tried again while the card's ATR is refused, ResetTryTimes more times.
KRELVO_EXPORT int KRELVO_CDECL ResetCard(Communicator* comm, Krelvo::string& atr, CARD_AB cardAB, int macNo);
KRELVO_EXPORT int KRELVO_CDECL ResetCard_RF(Communicator* comm, Krelvo::string& atr, CARD_AB cardAB,
                                            int macNo);
KRELVO_EXPORT int KRELVO_CDECL ResetCard_SAM(Communicator* comm, Krelvo::string& atr, CARD_AB cardAB,
                                             int macNo);
// Contact reset with [cardAB, option, 0] always and the handle's response time-out.
KRELVO_EXPORT int KRELVO_CDECL ResetCardEx(Communicator* comm, Krelvo::string& atr, int option,
                                           CARD_AB cardAB, int macNo);
// CMD_ICC_RAW_RESET; cardAB is not used.
KRELVO_EXPORT int KRELVO_CDECL KV_RawReset(Communicator* comm, Krelvo::string& atr, CARD_AB cardAB,
                                           int macNo);

// One APDU (hex text) with the handle's next sequence byte; the response (data and status
// word) as hex. command: CMD_ICC_APDU, CMD_RF_APDU or CMD_SAM_APDU.
KRELVO_EXPORT int KRELVO_CDECL CardApduEx(Communicator& comm, const char* apdu, Krelvo::string& response,
                                          unsigned int timeoutMs, int cardAB, int macNo, int command);
KRELVO_EXPORT int KRELVO_CDECL CardApduEx(Communicator* comm, const char* apdu, Krelvo::string& response,
                                          unsigned int timeoutMs, CARD_AB cardAB, int macNo);
KRELVO_EXPORT int KRELVO_CDECL CardApdu(Communicator& comm, const char* apdu, Krelvo::string& response,
                                        int cardAB, int macNo);
KRELVO_EXPORT int KRELVO_CDECL CardApdu(Communicator* comm, const char* apdu, Krelvo::string& response,
                                        CARD_AB cardAB, int macNo);
KRELVO_EXPORT int KRELVO_CDECL CardApdu_RF(Communicator* comm, const char* apdu, Krelvo::string& response,
                                           CARD_AB cardAB, int macNo);
KRELVO_EXPORT int KRELVO_CDECL CardApdu_SAM(Communicator* comm, const char* apdu, Krelvo::string& response,
                                            CARD_AB cardAB, int macNo);
// A contact APDU without sequence byte; a failure is logged with the reader's parameters.
KRELVO_EXPORT int KRELVO_CDECL CardApduNoID(Communicator* comm, const char* apdu, Krelvo::string& response,
                                            CARD_AB cardAB, int macNo);

// Switches the card off with the given power-down command.
KRELVO_EXPORT int KRELVO_CDECL ShutdownCard(Communicator& comm, int macNo, int command);
KRELVO_EXPORT int KRELVO_CDECL ShutdownCard(Communicator* comm, int macNo);
KRELVO_EXPORT int KRELVO_CDECL ShutdownCard_RF(Communicator* comm, int macNo);
KRELVO_EXPORT int KRELVO_CDECL ShutdownCard_SAM(Communicator* comm, int macNo);
