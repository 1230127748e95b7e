// A script file read whole, once and without text translation (a CR before a LF stays in
// its line): the one read that the converter and every download of a file start from.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmara {

enum class ScriptFileStatus {
  kOk,
  kCannotOpen,  // no path, no such file, or one that opens but does not read (a folder)
  kCannotSeek,  // seeking to its end or back to its start fails
  kTooLarge,    // its size is above the caller's limit
  kNoMemory,    // no room for its bytes
  kCannotRead,  // a read error
};

struct ScriptFile {
  std::unique_ptr<char[]> bytes;  // never null after kOk, also for an empty file
  std::size_t size = 0;           // what seeking to its end told
  std::size_t length = 0;         // what was read: size, or fewer when the file was cut meanwhile
  bool closeFailed = false;       // the file was read, but closing it failed
};

// Reads the file at path into file; on any status but kOk nothing of it is held.
ScriptFileStatus ReadScriptFile(const char* path, std::uint64_t maxSize, ScriptFile& file);

}  // namespace velmara
