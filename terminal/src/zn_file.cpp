#include "zn_file.h"

#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>

#include "zn_card.h"

namespace zunela {

int load_file_request(const char* path, std::uint32_t prefix, comm_cmd* cmd) {
  cmd->len = 0;
  cmd->data = nullptr;
  // Some systems open a folder like a file; it has no bytes to send. Only making the path
  // object can fail here: for want of memory, or for a name the system cannot convert,
  // which is then taken as one that cannot be opened.
  try {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return kFileOpenFailed;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return kFileOpenFailed;
  }
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return kFileOpenFailed;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return kFileReadShort;
  }
  std::uint64_t total = static_cast<std::uint64_t>(prefix) + static_cast<std::uint64_t>(size);
  if (total > kMaxRequestData || !alloc_request(cmd, static_cast<std::uint32_t>(total))) {
    std::fclose(f);
    cmd->len = 0;
    return kOutOfMemory;
  }
  auto want = static_cast<std::size_t>(size);
  std::size_t got = want == 0 ? 0 : std::fread(cmd->data + prefix, 1, want, f);
  std::fclose(f);
  if (got != want) {
    relese_data(&cmd->data);
    cmd->len = 0;
    return kFileReadShort;
  }
  return kOk;
}

}  // namespace zunela
