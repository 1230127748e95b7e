// The proxy device calls, dispatched to the backend in place: the system's own, or one that
// a test put there to play the driver.
#include "platform/proxy_device.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<const ProxyDeviceBackend*> g_backend{nullptr};

const ProxyDeviceBackend& Backend() {
  const ProxyDeviceBackend* b = g_backend.load(std::memory_order_acquire);
  return b != nullptr ? *b : SystemProxyDevice();
}

}  // namespace

void SetProxyDeviceBackend(const ProxyDeviceBackend* backend) {
  g_backend.store(backend, std::memory_order_release);
}

ProxyHandle ProxyDeviceOpen(const char* name) { return Backend().Open(name); }

bool ProxyDeviceControl(ProxyHandle h, std::uint32_t code, const void* input, std::uint32_t inputSize,
                        void* output, std::uint32_t outputSize, std::uint32_t* returned) {
  return Backend().Control(h, code, input, inputSize, output, outputSize, returned);
}

bool ProxyDeviceClose(ProxyHandle h) { return Backend().Close(h); }

}  // namespace platform
