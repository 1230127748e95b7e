// Replacing a reader's application firmware through its boot loader.
#pragma once
#include "krelvo/abi.h"
#include "krelvo/communicator.h"

// The image file cannot be opened or read whole, or it is larger than the loader takes.
inline constexpr int FIRMWARE_ERR_FILE = -10;
// An answer came from another machine number.
inline constexpr int FIRMWARE_ERR_ADDRESS = -5;

// Sends the image file at path to the reader's loader over a serial or UDP link (else -2,
// also for a null handle). The file is read whole first: -10 for one that cannot be, with
// nothing sent. 0 on success; a negative code of the exchange, -5, or the status byte
// (1..255) of the step the loader refused.
KRELVO_EXPORT int KRELVO_STDCALL KV_UpdateReaderProgram(Communicator* comm, const char* path, int macNo);
