// The card in a contactless reader's field: identification, activation, sleep and field off,
// block memory with keys and value blocks, and Ultralight pages. Each call is one exchange
// with the reader addressed by MacNo (1..255); text results are upper-case hex.
//
// Results: 0, or -2 (handle null, or not connected: not the five identification calls,
// whose exchange then fails), -3 (MacNo outside 1..255), -10 (a bad key type, mode or page,
// or a missing caller buffer), -4 (the answer is refused) or the exchange's own negative code.
// Most refusals set the process-wide byte that GetLastErr_RF returns.
#pragma once

#include "krelvo/abi.h"
#include "krelvo/communicator.h"
#include "krelvo/kstring.h"

inline constexpr int RF_BLOCK_SIZE = 16;
inline constexpr int RF_VALUE_SIZE = 4;
inline constexpr int RF_KEY_SIZE = 6;
inline constexpr int UL_PAGE_SIZE = 4;
// A page read returns this many bytes, from the page on.
inline constexpr int UL_READ_SIZE = 16;
inline constexpr unsigned char UL_LAST_PAGE = 15;

// Key types of LoadCodeConfirm_RF.
inline constexpr unsigned char RF_KEY_A = 0x60;
inline constexpr unsigned char RF_KEY_B = 0x61;

// The byte GetLastErr_RF reports when a refused answer carries no single byte to report.
inline constexpr unsigned char RF_ERR_NO_DETAIL = 0xCC;

// Identification: the text is emptied before the exchange, so every failure leaves it empty.
KRELVO_EXPORT int KRELVO_CDECL GetCommUID(Communicator* comm, Krelvo::string& text, int MacNo);
KRELVO_EXPORT int KRELVO_CDECL GetCommATQA(Communicator* comm, Krelvo::string& text, int MacNo);
KRELVO_EXPORT int KRELVO_CDECL GetCommSAK(Communicator* comm, Krelvo::string& text, int MacNo);
KRELVO_EXPORT int KRELVO_CDECL GetCommCardType(Communicator* comm, Krelvo::string& text, int MacNo);
KRELVO_EXPORT int KRELVO_CDECL GetCommATS(Communicator* comm, Krelvo::string& text, int MacNo);

// Activates the card in the field; the text takes the whole answer data, also when refused.
KRELVO_EXPORT int KRELVO_CDECL ActiveCard_RF(Communicator* comm, Krelvo::string& text, int MacNo);
KRELVO_EXPORT int KRELVO_CDECL CardSleep_RF(Communicator* comm, int MacNo);
KRELVO_EXPORT int KRELVO_CDECL Shutdown_RF(Communicator* comm, int MacNo);

// Authenticates the block's sector with key A (RF_KEY_A) or key B (RF_KEY_B); key holds
// RF_KEY_SIZE bytes. On success the text takes the answer data.
KRELVO_EXPORT int KRELVO_CDECL LoadCodeConfirm_RF(Communicator* comm, unsigned char block, unsigned char keyType,
                                                  const unsigned char* key, Krelvo::string& text, int MacNo);
// RF_BLOCK_SIZE bytes to buffer.
KRELVO_EXPORT int KRELVO_CDECL ReadBlockData_RF(Communicator* comm, unsigned char block, unsigned char* buffer,
                                                int MacNo);
// RF_BLOCK_SIZE bytes from data.
KRELVO_EXPORT int KRELVO_CDECL WriteBlockData_RF(Communicator* comm, unsigned char block, unsigned char* data,
                                                 int MacNo);
// Makes the block a value block holding the RF_VALUE_SIZE bytes of value.
KRELVO_EXPORT int KRELVO_CDECL InitBlockData_RF(Communicator* comm, unsigned char block, unsigned char* value,
                                                int MacNo);
// A purse operation: the two bytes and the RF_VALUE_SIZE bytes of value go to the reader as given.
KRELVO_EXPORT int KRELVO_CDECL EPurseCount_RF(Communicator* comm, unsigned char first, unsigned char second,
                                              unsigned char* value, int MacNo);
// New keys and access bits for a block: RF_BLOCK_SIZE bytes from data.
KRELVO_EXPORT int KRELVO_CDECL ModifyCode_RF(Communicator* comm, unsigned char block, unsigned char* data,
                                             int MacNo);
// Moves a value between the block and the card's register; mode 0 or 1.
KRELVO_EXPORT int KRELVO_CDECL Transmit_Men_Reg_RF(Communicator* comm, unsigned char block, int mode, int MacNo);
// Pages 0..UL_LAST_PAGE. A read gives UL_READ_SIZE bytes, a write takes UL_PAGE_SIZE.
KRELVO_EXPORT int KRELVO_CDECL ReadUltralightPage_RF(Communicator* comm, unsigned char page,
                                                     unsigned char* buffer, int MacNo);
KRELVO_EXPORT int KRELVO_CDECL WriteUltralightPage_RF(Communicator* comm, unsigned char page,
                                                      unsigned char* data, int MacNo);

// The value the most recent refusal of a contactless call anywhere in the process left: 0
// until one fails. Shared by all handles and threads; reading it changes nothing.
KRELVO_EXPORT unsigned char KRELVO_CDECL GetLastErr_RF();
