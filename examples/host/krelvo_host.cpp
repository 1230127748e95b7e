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

#include "krelvo/card_slots.h"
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
  Krelvo::string atr;
  int reset = ResetCard(comm, atr, CARD_A, 255);
  std::printf("reset:    %d  ATR %s\n", reset, atr.c_str());
  Krelvo::string response;
  const char* apdu = "00A40000023F00";
  int sent = CardApdu(comm, apdu, response, CARD_A, 255);
  std::printf("APDU:     %d  %s -> %s\n", sent, apdu, response.c_str());
  int off = ShutdownCard(comm, 255);
  std::printf("shutdown: %d\n", off);
  int released = ReleaseCommunicator(comm);
  return reset == 0 && sent == 0 && off == 0 && released == 0 ? 0 : 1;
}
