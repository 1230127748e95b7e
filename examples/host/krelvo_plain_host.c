/* A minimal Krelvo host in C, over the plain layer: links to a reader over a serial port or
 * UDP (the library probes it), resets the card in the contact slot, sends one APDU (SELECT
 * of the master file), switches the card off and releases the link.
 *
 *   krelvo_plain_host com <n>               COM<n>; on Linux COM_PORT_DIR/COM<n>
 *   krelvo_plain_host udp <address> <port>
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "krelvo/plain_layer.h"

int main(int argc, char** argv) {
  /* Acknowledgement and answer limits of the handle, in ms. */
  const int t1 = 3000;
  const int t2 = 7000;
  Communicator* comm = NULL;
  char atr[80] = "";
  char response[600] = "";
  int atrLength = (int)sizeof atr;
  int responseLength = (int)sizeof response;
  const char* apdu = "00A40000023F00";
  int reset, sent, off, released;

  if (argc == 3 && strcmp(argv[1], "com") == 0) {
    comm = KV_GetCOMCommunicator(atoi(argv[2]), 115200, t1, t2);
  } else if (argc == 4 && strcmp(argv[1], "udp") == 0) {
    comm = KV_GetUDPCommunicator(argv[2], atoi(argv[3]), t1, t2);
  } else {
    fprintf(stderr, "usage: krelvo_plain_host com <n> | udp <address> <port>\n");
    return 2;
  }
  if (comm == NULL) {
    fprintf(stderr, "no reader answers there\n");
    return 1;
  }
  /* On entry each length is the buffer's size; on return the text's length. */
  reset = KV_ResetCard(comm, atr, &atrLength);
  printf("reset:    %d  ATR %s\n", reset, reset == PLAIN_ERR_BUFFER ? "(too long)" : atr);
  sent = KV_CardApdu(comm, apdu, response, &responseLength);
  printf("APDU:     %d  %s -> %s\n", sent, apdu, sent == PLAIN_ERR_BUFFER ? "(too long)" : response);
  off = KV_ShutdownCard(comm);
  printf("shutdown: %d\n", off);
  released = KV_ReleaseReader(comm);
  return reset == 0 && sent == 0 && off == 0 && released == 0 ? 0 : 1;
}
