// TempFolder and ComPortDir for the Windows test programs.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "sim/pty.h"

namespace sim {

TempFolder::TempFolder(const std::string& tag) {
  std::random_device seed;
  std::mt19937 pick(seed());
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / (tag + "." + std::to_string(pick() % 100000000u));
    // create_directory is false for a folder that exists: another test owns that name.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return;
    }
  }
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ComPortDir::ComPortDir(const std::string& folder) {
  if (const char* v = std::getenv("COM_PORT_DIR")) {
    had_ = true;
    old_ = v;
  }
  ::_putenv_s("COM_PORT_DIR", folder.c_str());
}

ComPortDir::~ComPortDir() { ::_putenv_s("COM_PORT_DIR", had_ ? old_.c_str() : ""); }

}  // namespace sim
