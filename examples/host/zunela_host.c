/* A minimal Zunela host in C: connects to the card terminal at an address (port 5600), asks
 * for its information text and card model, and closes the connection.
 *
 *   zunela_host <address>
 */
#include <stdio.h>
#include <string.h>

#include "zunela/zunela.h"

int main(int argc, char** argv) {
  /* The host owns the object; card_open fills it and card_close resets it. */
  card_obj obj;
  char info[256];
  int opened, asked, model = 0, got, closed;

  if (argc != 2) {
    fprintf(stderr, "usage: zunela_host <address>\n");
    return 2;
  }
  memset(&obj, 0, sizeof obj);
  obj.sock = -1;
  /* Each command returns 0 or a 16-bit code: a library code or the terminal's status. */
  opened = card_open(&obj, 1, argv[1]);
  printf("open:     %d\n", opened);
  if (opened != 0) return 1;
  asked = card_getinfo(&obj, info);
  printf("info:     %d  %s\n", asked, asked == 0 ? info : "");
  got = card_getmodel(&obj, &model);
  printf("model:    %d  %d\n", got, model);
  closed = card_close(&obj);
  printf("close:    %d\n", closed);
  return asked == 0 && got == 0 && closed == 0 ? 0 : 1;
}
