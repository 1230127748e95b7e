// A built library loaded as a host loads it: dlopen and dlsym on Linux, LoadLibrary and
// GetProcAddress on Windows. No system header here, so test sources keep clean of its macros.
#pragma once
#include <cstdint>
#include <string>

// C++ member functions exported by a library, called through a plain function pointer
// that takes the object first: thiscall on 32-bit Windows, the normal convention elsewhere.
#if defined(_WIN32) && defined(__i386__)
#define TEST_THISCALL __attribute__((thiscall))
#else
#define TEST_THISCALL
#endif

namespace testlib {

// The file name of a library on this system: "krelvo" gives libkrelvo.so or Krelvo.dll.
std::string LibraryFileName(const std::string& name);

class LoadedLibrary {
 public:
  explicit LoadedLibrary(const std::string& path);
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool ok() const { return handle_ != nullptr; }
  // The loader's reason when the load failed.
  const std::string& error() const { return error_; }
  void* Symbol(const char* name) const;
  template <class F>
  F Function(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// The file of the loaded library (or program) that holds the address; empty when none.
std::string LibraryFileOf(const void* address);

// True while the descriptor (on Windows: the socket) is open in this process.
bool HandleIsOpen(std::intptr_t handle);

// A file the library opened and handed on by its system handle (a descriptor on Linux, a
// file handle on Windows): whether it is still open, and its whole content read from the
// start without moving its position.
bool FileHandleIsOpen(std::intptr_t handle);
std::string ReadFileByHandle(std::intptr_t handle);

}  // namespace testlib
