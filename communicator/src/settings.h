// KrelvoCfg.ini beside the library: the settings read once at start, and the folder they
// and the log are found in.
#pragma once
#include <cstdint>
#include <string>

inline constexpr const char* KRELVO_INI_NAME = "KrelvoCfg.ini";

struct IniSettings {
  std::int32_t ResetTryTimes = 0;
  std::int32_t CommRetry = 0;
  std::int32_t LogEnable = 1;
  std::int32_t LoadScriptRetry = 0;
  std::int32_t BatchTimeout = 300;  // seconds
};

// Defaults until the library starts; written once then, read freely afterwards.
extern IniSettings g_Settings;

// The folder of the library's own file, set once at start (empty before).
const std::string& ModuleDirectoryText();
void SetModuleDirectory(const std::string& folder);

// <ModuleDirectory>/KrelvoCfg.ini, the file every setting is read from.
std::string IniFilePath();

// Fills g_Settings from IniFilePath().
void LoadSettings();
// The settings that the file at path holds, defaults for what it lacks.
IniSettings ReadSettings(const std::string& path);
