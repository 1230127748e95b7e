// Local files that travel to the terminal whole, in one request.
#pragma once
#include <cstdint>

#include "zn_comm.h"

namespace zunela {

// The largest request data block a frame can carry (its length counts as a signed 32-bit
// size on the way out).
inline constexpr std::uint64_t kMaxRequestData = INT32_MAX - kRequestOverhead;

// Opens path ("rb"), allocates cmd's data as prefix bytes (zero, for the caller to fill)
// followed by the whole file, and reads the file into it. Returns 0, 0x3009 (cannot open),
// 0x3010 (size unknown or read short) or 0x4012 (no memory, or too large for one frame).
// The file is closed on every path; cmd's data is null on failure.
int load_file_request(const char* path, std::uint32_t prefix, comm_cmd* cmd);

}  // namespace zunela
