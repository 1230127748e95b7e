/*
 * Locates the library's ini file and reads its settings into one shared record. SetModuleDirectory
 * must run before LoadSettings, because the path is built from the stored folder at each call.
 * ReadSettings fills a fresh record, using defaults for missing keys, and LoadSettings then
 * replaces g_Settings with it.
 */
#include "settings.h"

#include "platform/ini.h"
#include "platform/module.h"

constinit IniSettings g_Settings;

namespace {
// The string is built on first use, so it is ready even for code that runs during static
// initialisation.
std::string& ModuleDirectoryStore() {
  static std::string folder;
  return folder;
}
}  // namespace

const std::string& ModuleDirectoryText() { return ModuleDirectoryStore(); }
void SetModuleDirectory(const std::string& folder) { ModuleDirectoryStore() = folder; }

std::string IniFilePath() { return ModuleDirectoryText() + platform::PathSeparator() + KRELVO_INI_NAME; }

IniSettings ReadSettings(const std::string& path) {
  IniSettings s;
  s.ResetTryTimes = platform::IniGetInt("other", "ResetTryTimes", 0, path);
  s.CommRetry = platform::IniGetInt("other", "CommRetry", 0, path);
  s.LogEnable = platform::IniGetInt("LOG", "enable", 1, path);
  s.BatchTimeout = platform::IniGetInt("other", "BatchTimeout", 300, path);
  // Looked up with a trailing blank, which name matching ignores.
  s.LoadScriptRetry = platform::IniGetInt("other", "LoadScriptRetry ", 0, path);
  return s;
}

void LoadSettings() { g_Settings = ReadSettings(IniFilePath()); }
