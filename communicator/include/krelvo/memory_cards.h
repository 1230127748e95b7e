// SLE4428 and SLE4442 memory cards in the reader's contact slot. Each call is one exchange
// with the reader; the answer's bytes go to the caller's buffer only when it is accepted.
//
// Results: 0, or -2 (handle null or not connected), -3 (MacNo outside 1..255), -4 (a write
// of more than 128 bytes, a missing buffer, or a refused answer), -18 (a read refused with
// the reader's status 4), -19 (a write, PSC change or PSC check refused with status 2), or
// the exchange's own negative code.
#pragma once

#include "krelvo/abi.h"
#include "krelvo/communicator.h"

// The longest write a call takes.
inline constexpr int MEMCARD_MAX_WRITE = 128;
// Room that the buffer of ReadMemProtect_SLE4428 must have: the count comes from the card.
inline constexpr int MEMCARD_PROTECT_READ_ROOM = 255;
inline constexpr int SLE4428_PSC_SIZE = 2;
inline constexpr int SLE4442_PSC_SIZE = 3;
inline constexpr int SLE4442_PROTECT_SIZE = 32;
inline constexpr int SLE4442_PSC_ANSWER_SIZE = 4;

// address: bits 0..11 are sent. length bytes go to buffer.
KRELVO_EXPORT int KRELVO_CDECL ReadMem_SLE4428(Communicator* comm, int address, unsigned char length,
                                               unsigned char* buffer, int MacNo);
// The memory with its protection state: as many bytes as the card's answer says (buffer
// must hold MEMCARD_PROTECT_READ_ROOM bytes).
KRELVO_EXPORT int KRELVO_CDECL ReadMemProtect_SLE4428(Communicator* comm, int address, unsigned char length,
                                                      unsigned char* buffer, int MacNo);
// psc: SLE4428_PSC_SIZE bytes; length at most MEMCARD_MAX_WRITE.
KRELVO_EXPORT int KRELVO_CDECL WriteMem_SLE4428(Communicator* comm, unsigned char* psc, int address,
                                                unsigned char length, unsigned char* data, int MacNo);
// The same, and the bytes written are protected.
KRELVO_EXPORT int KRELVO_CDECL WriteMemProtect_SLE4428(Communicator* comm, unsigned char* psc, int address,
                                                       unsigned char length, unsigned char* data, int MacNo);
KRELVO_EXPORT int KRELVO_CDECL ChangePWD_SLE4428(Communicator* comm, unsigned char* oldPsc,
                                                 unsigned char* newPsc, int MacNo);

// address: bits 0..7 are sent. length bytes go to buffer.
KRELVO_EXPORT int KRELVO_CDECL ReadMem_SLE4442(Communicator* comm, int address, unsigned char length,
                                               unsigned char* buffer, int MacNo);
// SLE4442_PROTECT_SIZE bytes of protection memory to buffer.
KRELVO_EXPORT int KRELVO_CDECL ReadMemProtect_SLE4442(Communicator* comm, unsigned char* buffer, int MacNo);
// Presents the PSC (SLE4442_PSC_SIZE bytes); SLE4442_PSC_ANSWER_SIZE bytes back to buffer.
KRELVO_EXPORT int KRELVO_CDECL ReadPSC_SLE4442(Communicator* comm, unsigned char* psc, unsigned char* buffer,
                                               int MacNo);
KRELVO_EXPORT int KRELVO_CDECL WriteMem_SLE4442(Communicator* comm, unsigned char* psc, int address,
                                                unsigned char length, unsigned char* data, int MacNo);
KRELVO_EXPORT int KRELVO_CDECL WriteMemProtect_SLE4442(Communicator* comm, unsigned char* psc, int address,
                                                       unsigned char length, unsigned char* data, int MacNo);
KRELVO_EXPORT int KRELVO_CDECL ChangePWD_SLE4442(Communicator* comm, unsigned char* oldPsc,
                                                 unsigned char* newPsc, int MacNo);
