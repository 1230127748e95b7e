/*
 * Finds the path, folder and version of the module this code is linked into, and the path of other
 * modules loaded in the process. ModuleFilePath starts from the handle OwnModule gives, and
 * ModuleDirectory and ModuleVersion build on its result. A failed path lookup yields an empty
 * string.
 */
#include "platform/module.h"

#include <windows.h>

#include <vector>

namespace platform {
namespace {

constexpr DWORD kPathRoom = 4096;

HMODULE OwnModule() {
  // This function is linked into each library, so its address names the library's module.
  HMODULE module = nullptr;
  // The reference count stays as it was, so the handle must not be released with FreeLibrary.
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&OwnModule), &module))
    return nullptr;
  return module;
}

}  // namespace

std::string ModuleFilePath() {
  HMODULE module = OwnModule();
  if (module == nullptr) return {};
  char path[kPathRoom];
  DWORD n = ::GetModuleFileNameA(module, path, kPathRoom);
  // A path that does not fit returns the full buffer size, so n == kPathRoom is a failure and not
  // a cut-off path.
  if (n == 0 || n >= kPathRoom) return {};
  return std::string(path, n);
}

std::string ModuleDirectory() {
  std::string path = ModuleFilePath();
  auto cut = path.find_last_of('\\');
  // "C:\app\x.dll" gives "C:\app", without the trailing separator.
  return cut == std::string::npos ? path : path.substr(0, cut);
}

std::string LoadedModulePath(const char* fileName) {
  if (fileName == nullptr || *fileName == '\0') return {};
  // Searches only modules already loaded; it loads nothing and takes no reference.
  HMODULE module = ::GetModuleHandleA(fileName);
  if (module == nullptr) return {};
  char path[kPathRoom];
  DWORD n = ::GetModuleFileNameA(module, path, kPathRoom);
  if (n == 0 || n >= kPathRoom) return {};
  return std::string(path, n);
}

char PathSeparator() { return '\\'; }

bool ModuleVersion(int* major, int* minor) {
  std::string path = ModuleFilePath();
  if (path.empty()) return false;
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return false;
  std::vector<char> data(size);
  if (!::GetFileVersionInfoA(path.c_str(), 0, size, data.data())) return false;
  // Will point into data, so the numbers are copied out while data is alive. The high word is the
  // major number: 0x00020005 gives 2 and 5.
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!::VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&info), &length) ||
      info == nullptr || length < sizeof(VS_FIXEDFILEINFO))
    return false;
  *major = HIWORD(info->dwProductVersionMS);
  *minor = LOWORD(info->dwProductVersionMS);
  return true;
}

}  // namespace platform
