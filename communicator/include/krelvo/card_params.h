// How the reader talks to the card in its contact slot: card baud rate, protocol, clock
// acceleration, PPS, presence, and a handle's response time-out. Workers take
// Communicator&; forwarders take Communicator* and treat null as a handle that is not
// connected. Every operation returns 0 or a negative code.
#pragma once
#include "krelvo/abi.h"
#include "krelvo/card_slots.h"
#include "krelvo/communicator.h"

// The protocol the card runs.
enum T_Protocal { T0_PROTOCAL = 0, T1_PROTOCAL = 1 };
// Power selector of ModifyCardPower; no operation reads it.
enum CARD_POWER : int {};

// A baud rate the reader does not know, or a code outside its table.
inline constexpr int CARD_ERR_BAUD = -10;

// Card baud rates 9600 .. 115200 (code = 115200 / baud).
KRELVO_EXPORT int KRELVO_CDECL ModifyCardBraudRate(Communicator& comm, int baud, int macNo);
KRELVO_EXPORT int KRELVO_CDECL ModifyCardBraudRate(Communicator* comm, int baud, int macNo);
KRELVO_EXPORT int KRELVO_CDECL GetCardBraudRate(Communicator& comm, int& baud, int macNo);
KRELVO_EXPORT int KRELVO_CDECL GetCardBraudRate(Communicator* comm, int& baud, int macNo);
KRELVO_EXPORT int KRELVO_CDECL GetSelectedProtocal(Communicator* comm, T_Protocal& protocol, int macNo);

// Checks the link only; sends nothing.
KRELVO_EXPORT int KRELVO_CDECL ModifyCardPower(Communicator& comm, int power, int cardAB, int macNo);
KRELVO_EXPORT int KRELVO_CDECL ModifyCardPower(Communicator* comm, CARD_POWER power, CARD_AB cardAB,
                                               int macNo);
// The time limit of the handle's later exchanges; sends nothing.
KRELVO_EXPORT int KRELVO_CDECL SetWaitResTime(Communicator* comm, int milliseconds, int macNo);

// The first four bytes of the reader parameter block: written from *p0..*p3 in mode 1,
// read into them in mode 0.
KRELVO_EXPORT int KRELVO_CDECL AccelerateCardCommEx(Communicator* comm, int* p0, int* p1, int* p2, int* p3,
                                                    int mode, int macNo);
// Switches the accelerated card clock on (*enable not 0) or off; with a null enable it
// answers 1 when the clock is accelerated, else 0.
KRELVO_EXPORT int KRELVO_CDECL AccelerateCardComm(Communicator* comm, int* enable, int macNo);

KRELVO_EXPORT int KRELVO_CDECL KV_CardPPS(Communicator* comm, int pps, int macNo);

// The two presence flags of the reader's card detection.
KRELVO_EXPORT int KRELVO_CDECL IsCardReady(Communicator& comm, int& first, int& second, int macNo);
// 1 when either flag is set.
KRELVO_EXPORT int KRELVO_CDECL IsCardReady(Communicator* comm, int& ready, int macNo);
