// The proxy device on Windows: "\\.\<name>" and DeviceIoControl.
#include "platform/proxy_device.h"

#include <windows.h>


namespace platform {
namespace {

// Opens a named device or an ordinary file as a ProxyHandle and passes control requests to the
// device. Wrap and Raw carry handles across the portable boundary by plain casts, which is why the
// sizes must match.
static_assert(sizeof(ProxyHandle) == sizeof(HANDLE));

HANDLE Raw(ProxyHandle h) { return reinterpret_cast<HANDLE>(h); }
ProxyHandle Wrap(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? kInvalidProxy : reinterpret_cast<ProxyHandle>(h);
}

class Win32ProxyDevice final : public ProxyDeviceBackend {
 public:
  ProxyHandle Open(const char* name) const override {
    if (name == nullptr) return kInvalidProxy;
    // Share mode 0 asks for exclusive use of the device.
    return Wrap(CreateFileA(ProxyDevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  }

  bool Control(ProxyHandle h, std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
               std::uint32_t outputSize, std::uint32_t* returned) const override {
    DWORD got = 0;
    BOOL ok = DeviceIoControl(Raw(h), code, const_cast<void*>(input), inputSize, output, outputSize, &got,
                              nullptr);
    // A failed call reports 0 bytes even if the driver filled part of the output, as with
    // ERROR_MORE_DATA.
    if (returned != nullptr) *returned = ok ? got : 0;
    return ok != FALSE;
  }

  bool Close(ProxyHandle h) const override { return h != kInvalidProxy && CloseHandle(Raw(h)) != FALSE; }
};

const Win32ProxyDevice g_system;
}  // namespace

const ProxyDeviceBackend& SystemProxyDevice() { return g_system; }

// "abc" gives \\.\abc; null gives the bare prefix, so Open rejects null beforehand.
std::string ProxyDevicePath(const char* name) { return std::string("\\\\.\\") + (name != nullptr ? name : ""); }

ProxyHandle ProxyOpenFileForReading(const char* path) {
  if (path == nullptr) return kInvalidProxy;
  // Other readers may share the file, but writers are kept out while this handle is open.
  return Wrap(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
}

bool ProxyCloseFile(ProxyHandle h) { return h != kInvalidProxy && CloseHandle(Raw(h)) != FALSE; }

}  // namespace platform
