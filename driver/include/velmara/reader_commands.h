// The card and reader commands: each fills the context's request, runs the executor once and
// hands the answer data to the caller.
#pragma once
#include <stdint.h>

#include "velmara/abi.h"
#include "velmara/reader_context.h"

// Room a caller's out buffer must have: the longest answer data behind an acknowledgement
// (271 - 8), and the longest data of a reply that came without one (280 - 8). The exports
// of commands the reader acknowledges never write more than VLM_ANSWER_DATA_ROOM bytes, the
// two device commands never more than VLM_DIRECT_DATA_ROOM, wherever the answer came: a
// longer answer returns ERR_BAD_ANSWER (the device commands -34) and nothing is written.
VELMARA_CONSTANT(int, VLM_ANSWER_DATA_ROOM, 263);
VELMARA_CONSTANT(int, VLM_DIRECT_DATA_ROOM, 272);
// The longest APDU: the lead byte and the APDU fill the longest request data.
VELMARA_CONSTANT(int, VLM_MAX_APDU, VLM_MAX_REQUEST_DATA - 1);
// The parameter block of the reader and the places of the contact slot's settings in it.
VELMARA_CONSTANT(int, VLM_READER_PARAMS_SIZE, 16);
VELMARA_CONSTANT(int, VLM_PARAM_CLOCK, 0);
VELMARA_CONSTANT(int, VLM_PARAM_EMV_OR_ISO, 3);

// Own codes of three exports when the executor fails.
VELMARA_CONSTANT(int, ERR_DEVICE_COMMAND_FAILED, -34);  // VLM_GetSerialNum, VLM_GetFirmwareVer
VELMARA_CONSTANT(int, ERR_CLEAR_MEM_FAILED, -46);       // ClearMem

// Every export below refuses a null context with ERR_NULL_CONTEXT, a null out with
// ERR_NULL_OUT and a null APDU with a length above 0 with ERR_NULL_DATA (reader_context.h),
// before anything is sent; the device commands too, in place of their -34.
#ifdef __cplusplus
extern "C" {
#endif
// Power-on of a slot; out (VLM_ANSWER_DATA_ROOM bytes) receives the answer data (the ATR).
// Result: the answer data length, or the executor's code.
VELMARA_EXPORT int VELMARA_STDCALL VLM_GetIccAtr(ReaderContext* context, uint8_t* out);
VELMARA_EXPORT int VELMARA_STDCALL VLM_GetRfAtr(ReaderContext* context, uint8_t* out);
VELMARA_EXPORT int VELMARA_STDCALL VLM_GetRfAtsUid(ReaderContext* context, uint8_t* out);
VELMARA_EXPORT int VELMARA_STDCALL VLM_GetSamAtr(ReaderContext* context, uint8_t* out);

// One APDU behind the caller's lead byte; the answer data (lead byte echo included) go to out.
// An APDU longer than VLM_MAX_APDU returns -1 with the context untouched.
VELMARA_EXPORT int VELMARA_STDCALL VLM_IccApdu(ReaderContext* context, uint8_t lead,
                                               const uint8_t* apdu, uint16_t length,
                                               uint8_t* out);
VELMARA_EXPORT int VELMARA_STDCALL VLM_RfApdu(ReaderContext* context, uint8_t lead,
                                              const uint8_t* apdu, uint16_t length,
                                              uint8_t* out);
VELMARA_EXPORT int VELMARA_STDCALL VLM_SamApdu(ReaderContext* context, uint8_t lead,
                                               const uint8_t* apdu, uint16_t length,
                                               uint8_t* out);

// Power-down of a slot: 0, or the executor's code.
VELMARA_EXPORT int VELMARA_STDCALL VLM_IccPowerdown(ReaderContext* context);
VELMARA_EXPORT int VELMARA_STDCALL VLM_RfPowerdown(ReaderContext* context);
VELMARA_EXPORT int VELMARA_STDCALL VLM_SamPowerdown(ReaderContext* context);

// Contact slot settings in the parameter block (a code out of range only reads it): the byte
// as read last, 0..255.
VELMARA_EXPORT int VELMARA_STDCALL VLM_SetIccCLK(ReaderContext* context, int clock);
VELMARA_EXPORT int VELMARA_STDCALL VLM_SetIcc_EMVOrISO(ReaderContext* context, int mode);
// PPS with TA1: answer data byte 0.
VELMARA_EXPORT int VELMARA_STDCALL VLM_SetIccTA1(ReaderContext* context, int ta1);

// Batch starts on interface A: 0, or the executor's code.
VELMARA_EXPORT int VELMARA_STDCALL VLM_StartScriptBatch(ReaderContext* context);
VELMARA_EXPORT int VELMARA_STDCALL VLM_StartScriptBatchEx(ReaderContext* context, int first, int second);
VELMARA_EXPORT int VELMARA_STDCALL VLM_StartScriptBatchByNum(ReaderContext* context, int table);
VELMARA_EXPORT int VELMARA_STDCALL VLM_StartScriptBatchByNumEx(ReaderContext* context, int first,
                                                               int second, int table);
// Batch result with limits 100 / 680 ms (the host's limits are put back): the answer data
// (VLM_ANSWER_DATA_ROOM bytes of out) and their length.
VELMARA_EXPORT int VELMARA_STDCALL VLM_CheckScriptResult(ReaderContext* context, uint8_t* out);

// Erases the script memory: 0 when done, above 0 while the reader is busy, -46 on failure.
VELMARA_EXPORT int VELMARA_CDECL ClearMem(ReaderContext* context);
// Device ID and machine number, or version date and device type, into out
// (VLM_DIRECT_DATA_ROOM bytes): their length, or -34 on failure.
VELMARA_EXPORT int VELMARA_CDECL VLM_GetSerialNum(ReaderContext* context, uint8_t* out);
VELMARA_EXPORT int VELMARA_CDECL VLM_GetFirmwareVer(ReaderContext* context, uint8_t* out);
#ifdef __cplusplus
}  // extern "C"
#endif
