// Managing the reader itself: identity and machine number, version and device type, chip
// identifier, guide code, automatic answering, send interval, parameter block, PCSC mode and
// loopback tests of the link.
//
// Every operation returns 0 or a negative code: -2 the handle is not connected (also for a
// null handle), -3 macNo outside 1..255, -4 the reader refused (or a loopback byte or echo
// differs), -12 a buffer too small or an argument too long (a null buffer or text, refused
// before anything is sent), other negative codes from the exchange.
#pragma once
#include "krelvo/abi.h"
#include "krelvo/communicator.h"
#include "krelvo/kstring.h"

// The record KV_ReaderSet takes; none of its fields is read.
struct KvReaderSet_t {
  unsigned char reserved[16];
};

// devId gets 20 characters ("01 02 03 04 05 0607 "); the buffer needs at least 22 bytes.
KRELVO_EXPORT int KRELVO_CDECL GetDevIDAndMacNo(Communicator& comm, char* devId, int devIdLength, int& macNo);
KRELVO_EXPORT int KRELVO_CDECL GetDevIDAndMacNo(Communicator& comm, Krelvo::string& devId, int& macNo);
KRELVO_EXPORT int KRELVO_CDECL GetDevIDAndMacNo(Communicator* comm, Krelvo::string& devId, int& macNo);

// Gives the reader whose device ID is devId (hex text, blanks allowed) the machine number macNo.
KRELVO_EXPORT int KRELVO_CDECL SetMacNoByDevID(Communicator& comm, const char* devId, int macNo);
KRELVO_EXPORT int KRELVO_CDECL SetMacNoByDevID(Communicator* comm, const char* devId, int macNo);

// Version date and device type. The string form reads the answer as type, type, BCD date;
// the buffer form (buffers of at least 31 and 41 bytes) as plain date numbers, type, type.
KRELVO_EXPORT int KRELVO_CDECL GetAppVerAndDevType(Communicator& comm, Krelvo::string& appVer,
                                                   Krelvo::string& devType, int macNo);
KRELVO_EXPORT int KRELVO_CDECL GetAppVerAndDevType(Communicator& comm, char* appVer, int appVerLength,
                                                   char* devType, int devTypeLength, int macNo);
KRELVO_EXPORT int KRELVO_CDECL GetAppVerAndDevType(Communicator* comm, Krelvo::string& appVer,
                                                   Krelvo::string& devType, int macNo);

// The chip identifier as two hex characters (a buffer of at least 3 bytes).
KRELVO_EXPORT int KRELVO_CDECL GetChipID(Communicator& comm, char* chipId, int chipIdLength, int macNo);
KRELVO_EXPORT int KRELVO_CDECL GetChipID(Communicator& comm, Krelvo::string& chipId, int macNo);
KRELVO_EXPORT int KRELVO_CDECL GetChipID(Communicator* comm, Krelvo::string& chipId, int macNo);

// Writes the guide code (hex text, at most 56 bytes), then reads the chip identifier.
KRELVO_EXPORT int KRELVO_CDECL WrGuideCode(Communicator& comm, const char* code, int macNo);

// Checks the arguments only.
KRELVO_EXPORT int KRELVO_CDECL ResetDev(Communicator& comm, int macNo);

KRELVO_EXPORT int KRELVO_CDECL EnableAutoAnswer(Communicator& comm, int macNo);
KRELVO_EXPORT int KRELVO_CDECL EnableAutoAnswer(Communicator* comm, int macNo);
KRELVO_EXPORT int KRELVO_CDECL DisableAutoAnswer(Communicator& comm, int macNo);
KRELVO_EXPORT int KRELVO_CDECL DisableAutoAnswer(Communicator* comm, int macNo);

KRELVO_EXPORT int KRELVO_CDECL SetSendInterval(Communicator& comm, unsigned char interval, int macNo);
KRELVO_EXPORT int KRELVO_CDECL SetSendInterval(Communicator* comm, unsigned char interval, int macNo);

// The reader parameter block as hex text (empty after any failure).
KRELVO_EXPORT int KRELVO_CDECL GetReaderAllParam(Communicator* comm, Krelvo::string& params, int macNo);
// Writes the 16-byte parameter block.
KRELVO_EXPORT int KRELVO_CDECL KV_ReaderParamSet(Communicator* comm, unsigned char* params, int macNo);
// Checks the arguments only; the record is not read.
KRELVO_EXPORT int KRELVO_CDECL KV_ReaderSet(Communicator* comm, KvReaderSet_t& settings, int macNo);
// PCSC mode on for a non-zero enable; the reader's status is not looked at.
KRELVO_EXPORT int KRELVO_STDCALL KV_PCSC_SET(Communicator* comm, int enable, int macNo);

// Loopback: the reader answers the complement of each byte. n: 0..262 of the caller's bytes,
// or 0..288 pseudo-random bytes; the 250 form sends 250 pseudo-random bytes.
KRELVO_EXPORT int KRELVO_CDECL CardReaderTest(Communicator* comm, char* data, int n, int macNo);
KRELVO_EXPORT int KRELVO_CDECL CardReaderTestX(Communicator* comm, int n, int macNo);
KRELVO_EXPORT int KRELVO_CDECL CardReaderTest250(Communicator* comm, int macNo);
