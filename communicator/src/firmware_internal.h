// The firmware update behind KV_UpdateReaderProgram.
#pragma once
#include "krelvo/firmware.h"
#include "platform/abi.h"

// The update itself on the handle's own link; the second argument is not used.
int UpdateReaderProgram(Communicator* comm, int spare, int macNo, const char* path);
