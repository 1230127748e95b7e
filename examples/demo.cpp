// A host's first contact with a reader: open the simulated reader's COM port, send one
// request frame and print the answer.
#include <cstdio>
#include <thread>

#include "common/commands.h"
#include "common/frame.h"
#include "common/hex.h"
#include "platform/serial.h"
#include "sim/pty.h"

int main() {
  sim::TempFolder folder{"demo"};
  sim::ComPortDir dir{folder.path()};
  sim::PseudoTerminal line{folder.path(), 1};
  if (!line.ok()) {
    std::fprintf(stderr, "cannot make a pseudo-terminal\n");
    return 1;
  }
  // The reader side: answer one request with its device ID.
  std::thread reader([&line] {
    auto request = line.Read(64, 3000);
    if (request.size() < 8) return;
    const std::uint8_t id[] = {0x20, 0x26, 0x12, 0x26, 0x00, 0x00, 0x01, 0x01};
    std::uint8_t answer[32];
    int n = sizeof id;
    PrepareBytes(0xFF, MARK_OK, id, &n, answer);
    answer[0] = FRAME_REPLY_START;
    std::uint16_t crc = CalcCrc16(n + 5, answer);
    answer[5 + n] = static_cast<std::uint8_t>(crc >> 8);
    answer[6 + n] = static_cast<std::uint8_t>(crc);
    answer[7 + n] = FRAME_REPLY_END;
    line.Write(answer, static_cast<std::size_t>(n) + 8);
  });

  auto port = platform::SerialOpen(1);
  platform::SerialSetLine(port, 115200);
  platform::SerialSetTimeouts(port, {0, 0, 1000, 5, 50});
  std::uint8_t request[8];
  int n = 0;
  PrepareBytes(0xFF, CMD_GET_DEV_ID, nullptr, &n, request);
  std::uint32_t done = 0;
  platform::SerialWrite(port, request, sizeof request, &done);
  std::printf("request: %s\n", HexText(request, sizeof request).c_str());
  std::uint8_t answer[64];
  std::uint32_t got = 0;
  platform::SerialRead(port, answer, 16, &got);
  std::printf("answer:  %s\n", HexText(answer, static_cast<int>(got)).c_str());
  platform::SerialClose(port);
  reader.join();
  return got == 16 ? 0 : 1;
}
