// The machine's IPv4 addresses and the UDP socket a host reaches its readers from.
#include <array>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/abi.h"
#include "common/guarded.h"
#include "platform/net.h"
#include "result_codes.h"
#include "velmara/network_link.h"

namespace {
namespace net = platform::net;

constexpr std::size_t kMaxLocalAddresses = 256;
constexpr std::size_t kAddressTextSize = 16;
// Attempts at a socket before GetOneLocalSocket gives up.
constexpr int kSocketAttempts = 60001;

// Hosts keep the texts and never free them: each distinct text is made once and lives as
// long as the process, so repeated calls neither grow memory nor move earlier texts.
class AddressTextPool {
 public:
  char* TextOf(std::uint32_t address) {
    char text[kAddressTextSize] = {};
    net::FormatIPv4(address, text);
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& kept : texts_)
      if (std::strcmp(kept.data(), text) == 0) return kept.data();
    auto& kept = texts_.emplace_back();
    std::memcpy(kept.data(), text, kAddressTextSize);
    return kept.data();
  }

 private:
  std::mutex lock_;
  std::deque<std::array<char, kAddressTextSize>> texts_;  // a deque never moves its elements
};

AddressTextPool& Pool() {
  static auto* pool = new AddressTextPool;  // never destroyed: texts outlive every caller
  return *pool;
}

// The system's IPv4 addresses; a list that cannot be had (no memory for it) lists none.
std::size_t LocalAddresses(std::uint32_t* found, std::size_t capacity) {
  return Guarded<std::size_t>(0, [found, capacity] { return net::ListLocalAddresses(found, capacity); });
}

}  // namespace

using namespace velmara;

extern "C" int PLATFORM_CDECL GetIpAddrSize(char** addresses) {
  if (addresses == nullptr) return ERR_NULL_OUT;
  // No room for a text, or the pool's lock: no address listed, as when the system's list
  // cannot be had.
  return Guarded(0, [addresses] {
    std::uint32_t found[kMaxLocalAddresses];
    const std::size_t n = LocalAddresses(found, kMaxLocalAddresses);
    for (std::size_t i = 0; i < n; ++i) addresses[i] = Pool().TextOf(found[i]);
    return static_cast<int>(n);
  });
}

extern "C" int PLATFORM_CDECL GetOneLocalSocket(const char* ip, int* socket) {
  if (socket == nullptr) return ERR_NULL_OUT;
  if (!net::Startup()) return kSocketsDoNotStart;
  std::uint32_t any[1];
  if (LocalAddresses(any, 1) == 0) return kNoNetworkAdapter;
  std::uint32_t address = 0;
  // Text that is no address cannot be bound to; the same as a bind that fails.
  const bool parsed = net::ParseIPv4(ip, &address);
  for (int attempt = 0; attempt < kSocketAttempts; ++attempt) {
    const net::Socket s = net::UdpSocket();
    if (s == net::kInvalidSocket) continue;
    if (parsed && net::Bind(s, address, 0)) {
      *socket = static_cast<int>(s);
      return 0;
    }
    net::Close(s);
    return kNoLocalSocket;
  }
  return kNoLocalSocket;
}

extern "C" int PLATFORM_CDECL KV_CloseUDPSocket(int* socket) {
  if (socket == nullptr || *socket == 0) return 0;
  return net::Close(static_cast<net::Socket>(*socket)) ? 0 : kSocketCloseFailed;
}
