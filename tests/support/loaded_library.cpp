/*
 * Loads a library at run time, looks up its symbols, and asks the system which file holds an
 * address and whether a handle is open. Windows and the other systems each have their own version
 * of every function, with the same results for the caller. A LoadedLibrary owns its handle from
 * constructor to destructor, so pointers taken from Symbol must not be used after the object is
 * gone.
 */
#include "loaded_library.h"

#include <cctype>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace testlib {

#if defined(_WIN32)

std::string LibraryFileName(const std::string& name) {
  std::string file = name + ".dll";
  file[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(file[0])));
  return file;
}

LoadedLibrary::LoadedLibrary(const std::string& path) {
  handle_ = reinterpret_cast<void*>(::LoadLibraryA(path.c_str()));
  if (handle_ == nullptr) error_ = "LoadLibrary error " + std::to_string(::GetLastError());
}

LoadedLibrary::~LoadedLibrary() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* LoadedLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string LibraryFileOf(const void* address) {
  HMODULE module = nullptr;
  // The reference count is left unchanged, so this lookup does not keep the module loaded and
  // needs no FreeLibrary.
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module))
    return {};
  char path[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(module, path, MAX_PATH);
  // A path that does not fit is cut and reported with the buffer size, so that length counts as a
  // failure too.
  return n == 0 || n >= MAX_PATH ? std::string() : std::string(path, n);
}

bool HandleIsOpen(std::intptr_t handle) {
  int type = 0;
  int size = sizeof type;
  return ::getsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_TYPE,
                      reinterpret_cast<char*>(&type), &size) == 0;
}

bool FileHandleIsOpen(std::intptr_t handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) != 0;
}

std::string ReadFileByHandle(std::intptr_t handle) {
  std::string content;
  char buffer[256];
  // Each read names its own offset, so reading starts at byte 0 wherever the handle stands. A
  // 600-byte file comes as 256, 256 and 88 bytes, then the next read ends the loop.
  OVERLAPPED at{};
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle), buffer, sizeof buffer, &n, &at) || n == 0) break;
    content.append(buffer, n);
    at.Offset += n;
  }
  return content;
}


#else

std::string LibraryFileName(const std::string& name) { return "lib" + name + ".so"; }

LoadedLibrary::LoadedLibrary(const std::string& path) {
  // RTLD_NOW resolves functions at load time, so a missing one fails here and not at its first
  // call. RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = why != nullptr ? why : "dlopen failed";
  }
}

LoadedLibrary::~LoadedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* LoadedLibrary::Symbol(const char* name) const {
  return handle_ == nullptr ? nullptr : ::dlsym(handle_, name);
}

std::string LibraryFileOf(const void* address) {
  Dl_info info{};
  return ::dladdr(address, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
}

bool HandleIsOpen(std::intptr_t handle) {
  // F_GETFD only reads the descriptor's flags, so the check has no effect on it.
  return ::fcntl(static_cast<int>(handle), F_GETFD) != -1;
}

bool FileHandleIsOpen(std::intptr_t handle) { return HandleIsOpen(handle); }

std::string ReadFileByHandle(std::intptr_t handle) {
  std::string content;
  char buffer[256];
  for (off_t at = 0;;) {
    // pread takes the offset as an argument and leaves the shared file position alone.
    ssize_t n = ::pread(static_cast<int>(handle), buffer, sizeof buffer, at);
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return content;
}

#endif

}  // namespace testlib
