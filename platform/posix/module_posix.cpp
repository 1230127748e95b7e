#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdlib>

// The version of the module this code is linked into: major and minor, defined by a source
// that the build generates for each library and program from its version in CMake
// (reader_module_version, cmake/Library.cmake). Weak, so a module without one still links and
// has no version; hidden, so each module reads its own.
extern "C" {
__attribute__((weak, visibility("hidden"))) extern const int reader_module_version[2];
}

namespace platform {

std::string ModuleFilePath() {
  Dl_info info{};
  // This function is linked into each library, so its address names the library's file.
  if (::dladdr(reinterpret_cast<void*>(&ModuleFilePath), &info) == 0 || info.dli_fname == nullptr)
    return {};
  char resolved[PATH_MAX];
  // Links and relative parts are resolved where possible; otherwise the loader's own name for the
  // file is returned.
  if (::realpath(info.dli_fname, resolved) != nullptr) return resolved;
  return info.dli_fname;
}

std::string ModuleDirectory() {
  std::string path = ModuleFilePath();
  auto cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(0, cut);
}

std::string LoadedModulePath(const char* fileName) {
  if (fileName == nullptr || *fileName == '\0') return {};
  void* handle = ::dlopen(fileName, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return {};
  std::string path;
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr)
    path = map->l_name;
  ::dlclose(handle);  // drops the reference that the lookup took
  return path;
}

char PathSeparator() { return '/'; }

bool ModuleVersion(int* major, int* minor) {
  if (reader_module_version == nullptr) return false;
  *major = reader_module_version[0];
  *minor = reader_module_version[1];
  return true;
}

}  // namespace platform
