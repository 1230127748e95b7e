// A host's first contact with a reader: open the simulated reader's COM port through the
// library's serial link, send one request frame and print the answer.
#include <cstdio>

#include "common/commands.h"
#include "common/frame.h"
#include "common/hex.h"
#include "serial_port.h"
#include "sim/pty.h"
#include "sim/reader.h"

int main() {
  sim::TempFolder folder{"demo"};
  sim::ComPortDir dir{folder.path()};
  auto reader = sim::Reader::OnSerial(folder.path(), 1);
  if (!reader->ok()) {
    std::fprintf(stderr, "cannot make a pseudo-terminal\n");
    return 1;
  }
  // The reader answers the device-ID request with its ID and machine number.
  reader->Queue(sim::AnswerOnly(MARK_OK, {0x20, 0x26, 0x12, 0x26, 0x00, 0x00, 0x01, 0x01}));

  if (InitCom(1, 115200) != 0) {
    std::fprintf(stderr, "cannot open COM1\n");
    return 1;
  }
  std::uint8_t frame[300];
  int none = 0;
  int length = PrepareBytes(MAC_NO_ANY, CMD_GET_DEV_ID, nullptr, &none, frame);
  std::printf("request: %s\n", HexText(frame, length).c_str());
  int r = ComSendBytes(1, frame, length);
  if (r == 0) r = ComReadFrame(1, 1500, 1500, frame, sizeof frame);
  if (r > 0) std::printf("answer:  %s\n", HexText(frame, r).c_str());
  else std::printf("no answer: %d\n", r);
  CloseCom(1);
  return r == 16 ? 0 : 1;
}
