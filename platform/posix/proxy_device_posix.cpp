// The proxy device on POSIX: a device file driven with ioctl.
#include "platform/proxy_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "descriptor.h"

namespace platform {
namespace {

// Opens a device by name, passes control requests to its driver and closes it. The handle is the
// descriptor itself and the object holds no state, so the one shared instance behind
// SystemProxyDevice serves every caller.
class PosixProxyDevice final : public ProxyDeviceBackend {
 public:
  ProxyHandle Open(const char* name) const override {
    if (name == nullptr) return kInvalidProxy;
    // No O_CREAT: only a device that exists. Whether a second open is refused while one is
    // in progress is the driver's decision.
    int fd = ::open(ProxyDevicePath(name).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    return fd < 0 ? kInvalidProxy : static_cast<ProxyHandle>(fd);
  }

  bool Control(ProxyHandle h, std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
               std::uint32_t outputSize, std::uint32_t* returned) const override {
    // Cleared first, so each failure below reports 0 bytes.
    if (returned != nullptr) *returned = 0;
    int fd = Fd(h);
    if (fd < 0) return false;
    ProxyIoctlTransfer transfer{};
    // The buffers travel as plain addresses, so they must stay valid until ioctl returns.
    transfer.input = reinterpret_cast<std::uintptr_t>(input);
    transfer.inputSize = inputSize;
    transfer.output = reinterpret_cast<std::uintptr_t>(output);
    transfer.outputSize = outputSize;
    int r;
    do {
      // An interrupted request is issued again with the same transfer record.
      r = ::ioctl(fd, static_cast<unsigned long>(code), &transfer);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return false;
    if (returned != nullptr) *returned = transfer.returned;
    return true;
  }

  bool Close(ProxyHandle h) const override {
    int fd = Fd(h);
    return fd >= 0 && ::close(fd) == 0;
  }
};

const PosixProxyDevice g_system;
}  // namespace

const ProxyDeviceBackend& SystemProxyDevice() { return g_system; }

// A null name gives just "/dev/"; Open turns null away before it gets here.
std::string ProxyDevicePath(const char* name) { return std::string("/dev/") + (name != nullptr ? name : ""); }

// Takes the path as given, without the /dev/ prefix, and never creates a file.
ProxyHandle ProxyOpenFileForReading(const char* path) {
  if (path == nullptr) return kInvalidProxy;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  return fd < 0 ? kInvalidProxy : static_cast<ProxyHandle>(fd);
}

bool ProxyCloseFile(ProxyHandle h) {
  int fd = Fd(h);
  return fd >= 0 && ::close(fd) == 0;
}

}  // namespace platform
