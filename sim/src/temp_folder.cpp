// TempFolder and ComPortDir, the same on every system the tests run on.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "sim/pty.h"

namespace sim {
namespace {

// Sets a variable of the process's environment, or removes it for nullptr.
void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  // An empty value removes the variable there.
  ::_putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

}  // namespace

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
      // For its owner only, as a test's ports, logs and settings are nobody else's.
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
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
  SetEnvironment("COM_PORT_DIR", folder.c_str());
}

ComPortDir::~ComPortDir() { SetEnvironment("COM_PORT_DIR", had_ ? old_.c_str() : nullptr); }

}  // namespace sim
