// Starts Windows Sockets before any test runs, as the libraries' entry points do for a host.
#include "platform/net.h"

namespace {
[[maybe_unused]] const bool g_started = platform::net::Startup();
}  // namespace
