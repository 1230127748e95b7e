// The proxy device: a driver outside the libraries that takes whole jobs (a file download,
// one APDU) through I/O-control requests.
//
// Windows: the device "\\.\<name>", CreateFile and DeviceIoControl. POSIX: the device file
// /dev/<name>, driven with ioctl(fd, code, &ProxyIoctlTransfer).
//
// Every call goes through one process-wide backend, the system's unless a test has put its
// own in place, so a test can play the driver and see the exact records.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Pointer-sized like the Windows handle it stands for.
using ProxyHandle = std::intptr_t;
inline constexpr ProxyHandle kInvalidProxy = -1;

class ProxyDeviceBackend {
 public:
  virtual ~ProxyDeviceBackend() = default;
  // Opens the device for reading and writing, without sharing, only when it exists;
  // kInvalidProxy on failure.
  virtual ProxyHandle Open(const char* name) const = 0;
  // One I/O-control request. *returned gets the byte count the driver reports (0 on
  // failure). false when the request failed.
  virtual bool Control(ProxyHandle h, std::uint32_t code, const void* input, std::uint32_t inputSize,
                       void* output, std::uint32_t outputSize, std::uint32_t* returned) const = 0;
  virtual bool Close(ProxyHandle h) const = 0;
};

// Puts a backend in place for every later call; nullptr restores the system's. The backend
// must outlive its use.
void SetProxyDeviceBackend(const ProxyDeviceBackend* backend);

// The system's backend.
const ProxyDeviceBackend& SystemProxyDevice();

// The device path that Open uses for a name on this system.
std::string ProxyDevicePath(const char* name);

// Through the backend in place.
ProxyHandle ProxyDeviceOpen(const char* name);
bool ProxyDeviceControl(ProxyHandle h, std::uint32_t code, const void* input, std::uint32_t inputSize,
                        void* output, std::uint32_t outputSize, std::uint32_t* returned);
bool ProxyDeviceClose(ProxyHandle h);

// A file handed to the driver by handle: opened for reading, shared for reading, only
// when it exists. kInvalidProxy on failure. Always the system's files, never the backend.
ProxyHandle ProxyOpenFileForReading(const char* path);
bool ProxyCloseFile(ProxyHandle h);

// What the POSIX backend passes to ioctl: the driver finds both records through it and
// leaves its byte count in `returned`.
struct ProxyIoctlTransfer {
  std::uint64_t input;   // address of the input record
  std::uint32_t inputSize;
  std::uint32_t outputSize;
  std::uint64_t output;  // address of the output record
  std::uint32_t returned;
  std::uint32_t reserved;
};
static_assert(sizeof(ProxyIoctlTransfer) == 32);

}  // namespace platform
