/* A minimal Velmara host in C: fills a ReaderContext for a reader on a serial port or UDP,
 * powers the card in the contact slot on, sends one APDU (SELECT of the master file) and
 * powers it down.
 *
 *   velmara_host com <n>                 COM<n>; on Linux COM_PORT_DIR/COM<n>
 *   velmara_host udp <address> <port>    from a UDP socket on 127.0.0.1
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velmara/network_link.h"
#include "velmara/reader_commands.h"
#include "velmara/serial_link.h"

static void PrintBytes(const char* what, int result, const uint8_t* bytes) {
  int i;
  printf("%-9s %d ", what, result);
  for (i = 0; i < result; ++i) printf(" %02X", bytes[i]);
  printf("\n");
}

int main(int argc, char** argv) {
  /* The record is the host's; the library fills reply, resultLength and state. */
  static ReaderContext context;
  static uint8_t out[VLM_ANSWER_DATA_ROOM];
  const uint8_t select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
  unsigned a, b, c, d;
  int atr, apdu, off;

  if (argc == 3 && strcmp(argv[1], "com") == 0) {
    context.link = atoi(argv[2]);
    context.transport = VLM_TRANSPORT_SERIAL;
    if (InitCom(context.link, 115200) != 0) {
      fprintf(stderr, "COM%d does not open\n", context.link);
      return 1;
    }
  } else if (argc == 4 && strcmp(argv[1], "udp") == 0 &&
             sscanf(argv[2], "%u.%u.%u.%u", &a, &b, &c, &d) == 4) {
    int socket = 0;
    if (GetOneLocalSocket("127.0.0.1", &socket) != 0) {
      fprintf(stderr, "no local UDP socket\n");
      return 1;
    }
    context.link = socket;
    context.transport = VLM_TRANSPORT_UDP;
    context.readerIp[0] = (uint8_t)a;
    context.readerIp[1] = (uint8_t)b;
    context.readerIp[2] = (uint8_t)c;
    context.readerIp[3] = (uint8_t)d;
    context.readerPort = atoi(argv[3]);
  } else {
    fprintf(stderr, "usage: velmara_host com <n> | udp <address> <port>\n");
    return 2;
  }
  /* Wait limits in ms: for the start of a reply, and for each later phase. */
  context.t1 = 3000;
  context.t2 = 3000;

  /* Each command returns its answer's data length, or a negative code. */
  atr = VLM_GetIccAtr(&context, out);
  PrintBytes("ATR:", atr, out);
  /* The lead byte goes in front of the APDU, and comes back in front of its answer. */
  apdu = VLM_IccApdu(&context, 0x01, select, (uint16_t)sizeof select, out);
  PrintBytes("APDU:", apdu, out);
  off = VLM_IccPowerdown(&context);
  printf("powerdown: %d\n", off);
  if (context.transport == VLM_TRANSPORT_UDP) {
    KV_CloseUDPSocket(&context.link);
  } else {
    CloseCom(context.link);
  }
  return atr > 0 && apdu > 0 && off == 0 ? 0 : 1;
}
