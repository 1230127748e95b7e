// What the library does when it is loaded: start sockets once, result not looked at.
#include "platform/net.h"

namespace {
struct SocketsAtLoad {
  SocketsAtLoad() { platform::net::Startup(); }
};
const SocketsAtLoad g_socketsAtLoad;
}  // namespace
