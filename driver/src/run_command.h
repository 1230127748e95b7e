// One request through the executor, for the exports that build their own.
#pragma once
#include <cstdint>

#include "velmara/reader_context.h"

namespace velmara {

// Puts command and the length bytes of data (at most VLM_DATA_SIZE) into the context's
// request and runs VLM_PubCommandsThread once: its code.
int RunCommand(ReaderContext* c, std::uint8_t command, const std::uint8_t* data = nullptr,
               std::uint16_t length = 0);

}  // namespace velmara
