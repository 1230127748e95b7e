// A host's first card exchange, through libkrelvo.so's exported calls as a real host makes
// them: the simulated reader, with a card in its contact slot, sits on a pseudo-terminal
// linked as COM1; the host opens the link (the library probes the reader), resets the card,
// sends one APDU, prints the answer-to-reset and the response, switches the card off and
// releases the link.
#include <cstdio>

#include "host/card_session.h"
#include "krelvo/registries.h"
#include "sim/card_model.h"
#include "sim/device_model.h"
#include "sim/pty.h"
#include "sim/reader.h"

int main() {
  constexpr int kCom = 1;
  sim::TempFolder folder{"demo"};
  sim::ComPortDir dir{folder.path()};
  auto reader = sim::Reader::OnSerial(folder.path(), kCom);
  if (!reader->ok()) {
    std::fprintf(stderr, "cannot make a pseudo-terminal\n");
    return 1;
  }
  sim::DeviceModel device;
  sim::CardModel cards;
  // The card answers SELECT with a short FCI.
  cards.SetResponder(sim::CardSlot::Contact, [](const sim::Bytes&) {
    return sim::Bytes{0x6F, 0x04, 0x84, 0x02, 0x3F, 0x00, 0x90, 0x00};
  });
  reader->SetResponder([&](const sim::Request& r) {
    if (auto x = device.Handle(r)) return *x;
    if (auto y = cards.Handle(r)) return *y;
    return sim::Reaction{};
  });

  Communicator* comm = GetCOMCommunicator(kCom, 115200, 3000, 7000);
  if (comm == nullptr) {
    std::fprintf(stderr, "no reader on COM%d\n", kCom);
    return 1;
  }
  return RunCardSession(comm);
}
