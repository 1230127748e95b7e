// A folder of the fuzz program's own under the temporary folder: made on first use, removed
// when the process exits. Each program asks for one, under its own tag.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

inline const std::filesystem::path& ScratchFolder(const char* tag) {
  namespace fs = std::filesystem;
  // Never destroyed, so the exit handler can still use it.
  static const fs::path* const folder = [tag] {
    std::random_device random;
    auto* made = new fs::path(fs::temp_directory_path() /
                              (std::string(tag) + "." + std::to_string(random()) + std::to_string(random())));
    fs::create_directories(*made);
    return made;
  }();
  static const bool cleanup = [] {
    return std::atexit([] {
      std::error_code ec;
      fs::remove_all(*folder, ec);
    }) == 0;
  }();
  (void)cleanup;
  return *folder;
}
