// A minimal Krelvo host: links to a reader over a serial port, UDP or TCP (the library probes
// it), resets the card in the contact slot, sends one APDU (SELECT of the master file),
// switches the card off and releases the link.
//
//   krelvo_host com <n>                 COM<n>; on Linux the device file COM_PORT_DIR/COM<n>
//   krelvo_host udp <address> <port>
//   krelvo_host tcp <address> <port>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "card_session.h"
#include "krelvo/registries.h"

int main(int argc, char** argv) {
  // Acknowledgement and answer limits of the handle, in ms.
  const int t1 = 3000;
  const int t2 = 7000;
  Communicator* comm = nullptr;
  if (argc == 3 && std::strcmp(argv[1], "com") == 0) {
    comm = GetCOMCommunicator(std::atoi(argv[2]), 115200, t1, t2);
  } else if (argc == 4 && std::strcmp(argv[1], "udp") == 0) {
    comm = GetUDPCommunicator(argv[2], std::atoi(argv[3]), t1, t2);
  } else if (argc == 4 && std::strcmp(argv[1], "tcp") == 0) {
    comm = GetTCPCommunicator(argv[2], std::atoi(argv[3]), t1, t2);
  } else {
    std::fprintf(stderr, "usage: krelvo_host com <n> | udp <address> <port> | tcp <address> <port>\n");
    return 2;
  }
  if (comm == nullptr) {
    std::fprintf(stderr, "no reader answers there\n");
    return 1;
  }
  return RunCardSession(comm);
}
