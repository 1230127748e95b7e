// The simulated card terminal on its own: listens on the given address (port 5600) and
// prints every request frame it answers.
#include <cstdio>
#include <string>

#include "platform/time.h"
#include "sim/terminal.h"

int main(int argc, char** argv) {
  sim::SimTerminal terminal(argc > 1 ? argv[1] : "127.0.0.1");
  if (!terminal.ok()) {
    std::fprintf(stderr, "cannot listen on %s:5600\n", argc > 1 ? argv[1] : "127.0.0.1");
    return 1;
  }
  std::printf("simulated terminal on %s:5600\n", terminal.ip().c_str());
  std::fflush(stdout);
  std::size_t shown = 0;
  for (;;) {
    terminal.WaitForRequests(shown + 1, 1000);
    auto requests = terminal.Requests();
    for (; shown < requests.size(); ++shown) {
      for (std::uint8_t b : requests[shown].raw) std::printf("%02X ", b);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
}
