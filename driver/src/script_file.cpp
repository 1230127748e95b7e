#include "script_file.h"

#include <cstdio>
#include <new>

namespace velmara {
namespace {

ScriptFileStatus ReadOpen(std::FILE* f, std::uint64_t maxSize, ScriptFile& file) {
  // A folder opens but does not read; its seek would give a size of nothing.
  if (std::fgetc(f) == EOF && std::ferror(f)) return ScriptFileStatus::kCannotOpen;
  if (std::fseek(f, 0, SEEK_END) != 0) return ScriptFileStatus::kCannotSeek;
  const long size = std::ftell(f);
  if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) return ScriptFileStatus::kCannotSeek;
  if (static_cast<std::uint64_t>(size) > maxSize) return ScriptFileStatus::kTooLarge;
  file.size = static_cast<std::size_t>(size);
  file.bytes.reset(new (std::nothrow) char[file.size > 0 ? file.size : 1]);
  if (!file.bytes) return ScriptFileStatus::kNoMemory;
  file.length = std::fread(file.bytes.get(), 1, file.size, f);
  return std::ferror(f) ? ScriptFileStatus::kCannotRead : ScriptFileStatus::kOk;
}

}  // namespace

ScriptFileStatus ReadScriptFile(const char* path, std::uint64_t maxSize, ScriptFile& file) {
  file = ScriptFile{};
  if (path == nullptr) return ScriptFileStatus::kCannotOpen;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return ScriptFileStatus::kCannotOpen;
  const ScriptFileStatus status = ReadOpen(f, maxSize, file);
  const bool closeFailed = std::fclose(f) != 0;
  if (status != ScriptFileStatus::kOk) {
    file = ScriptFile{};
  } else {
    file.closeFailed = closeFailed;
  }
  return status;
}

}  // namespace velmara
