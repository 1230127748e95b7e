// The library's own file.
#pragma once
#include <string>

namespace platform {

// Full path of the shared library (or program) that holds this code; empty when unknown.
std::string ModuleFilePath();

// The folder of ModuleFilePath(), without a trailing separator; the path itself when it
// holds no separator.
std::string ModuleDirectory();

// Full path of the loaded module with this file name (as the system looks a loaded module
// up by name); empty when none is loaded. Nothing is loaded by the lookup.
std::string LoadedModulePath(const char* fileName);

// The separator between a folder and a name on this system.
char PathSeparator();

// The version of the module that holds this code (the library, or a program) as major and
// minor, as its build gave it: on Windows its version resource; false when it has none.
bool ModuleVersion(int* major, int* minor);

}  // namespace platform
