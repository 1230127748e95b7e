// How the reader talks to the card in its contact slot: card baud rate, protocol, clock
// acceleration, PPS, presence, and a handle's response time-out. Workers take
// Communicator&; forwarders take Communicator* and treat null as a handle that is not
// connected. Every operation returns 0 or a negative code.
#pragma once
#include <cstdint>

#include "krelvo/card_slots.h"
#include "krelvo/communicator.h"
#include "platform/abi.h"

// The protocol the card runs.
enum T_Protocal { T0_PROTOCAL = 0, T1_PROTOCAL = 1 };
// Power selector of ModifyCardPower; no operation reads it.
enum CARD_POWER : int {};

// A baud rate the reader does not know, or a code outside its table.
inline constexpr int CARD_ERR_BAUD = -10;

// Card baud rates 9600 .. 115200 (code = 115200 / baud).
PLATFORM_EXPORT int PLATFORM_CDECL ModifyCardBraudRate(Communicator& comm, int baud, int macNo);
PLATFORM_EXPORT int PLATFORM_CDECL ModifyCardBraudRate(Communicator* comm, int baud, int macNo);
PLATFORM_EXPORT int PLATFORM_CDECL GetCardBraudRate(Communicator& comm, int& baud, int macNo);
PLATFORM_EXPORT int PLATFORM_CDECL GetCardBraudRate(Communicator* comm, int& baud, int macNo);
PLATFORM_EXPORT int PLATFORM_CDECL GetSelectedProtocal(Communicator* comm, T_Protocal& protocol, int macNo);

// Checks the link only; sends nothing.
PLATFORM_EXPORT int PLATFORM_CDECL ModifyCardPower(Communicator& comm, int power, int cardAB, int macNo);
PLATFORM_EXPORT int PLATFORM_CDECL ModifyCardPower(Communicator* comm, CARD_POWER power, CARD_AB cardAB,
                                                   int macNo);
// The time limit of the handle's later exchanges; sends nothing.
PLATFORM_EXPORT int PLATFORM_CDECL SetWaitResTime(Communicator* comm, int milliseconds, int macNo);

// The first four bytes of the reader parameter block: written from *p0..*p3 in mode 1,
// read into them in mode 0.
PLATFORM_EXPORT int PLATFORM_CDECL AccelerateCardCommEx(Communicator* comm, int* p0, int* p1, int* p2, int* p3,
                                                        int mode, int macNo);
// Switches the accelerated card clock on (*enable not 0) or off; with a null enable it
// answers 1 when the clock is accelerated, else 0.
PLATFORM_EXPORT int PLATFORM_CDECL AccelerateCardComm(Communicator* comm, int* enable, int macNo);

PLATFORM_EXPORT int PLATFORM_CDECL KV_CardPPS(Communicator* comm, int pps, int macNo);

// The two presence flags of the reader's card detection.
PLATFORM_EXPORT int PLATFORM_CDECL IsCardReady(Communicator& comm, int& first, int& second, int macNo);
// 1 when either flag is set.
PLATFORM_EXPORT int PLATFORM_CDECL IsCardReady(Communicator* comm, int& ready, int macNo);

// Internal to the library.

// The card baud code of a rate, or 0 for a rate outside the table; and back.
int CardBaudCode(int baud);
int CardBaudOfCode(int code);

// TA1 of an answer-to-reset: clock rate conversion factor F (high nibble) and baud rate
// adjustment factor D (low nibble). Built once when the library starts.
struct TA1Entry {
  bool supported = false;  // both nibbles name defined factors
  std::uint16_t F = 0;
  std::uint8_t D = 0;
};
void BuildTA1Table();
// The entry of a TA1 byte; unsupported for every byte before BuildTA1Table.
TA1Entry LookupTA1(std::uint8_t ta1);
