// A host's first card exchange: the simulated reader, with a card in its contact slot, sits on
// a pseudo-terminal linked as COM1; the library resets the card, sends one APDU, prints the
// answer-to-reset and the response, and switches the card off.
#include <cstdio>

#include "com_port_slot.h"
#include "krelvo/card_slots.h"
#include "krelvo/communicator.h"
#include "serial_port.h"
#include "sim/card_model.h"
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
  sim::CardModel cards;
  // The card answers SELECT with a short FCI.
  cards.SetResponder(sim::CardSlot::Contact, [](const sim::Bytes&) {
    return sim::Bytes{0x6F, 0x04, 0x84, 0x02, 0x3F, 0x00, 0x90, 0x00};
  });
  reader->SetResponder([&cards](const sim::Request& r) {
    if (auto x = cards.Handle(r)) return *x;
    return sim::Reaction{};
  });

  // The handle on COM1, as the connection registry fills it.
  if (InitCom(kCom, 115200) != 0) {
    std::fprintf(stderr, "cannot open COM%d\n", kCom);
    return 1;
  }
  ComPortSlot slot;
  slot.com = kCom;
  slot.refCount = 1;
  Communicator comm;
  comm.kind = COMM_KIND_SERIAL;
  comm.comSlot = &slot;

  Krelvo::string atr;
  int r = ResetCard(&comm, atr, CARD_A, 255);
  std::printf("reset:    %d  ATR %s\n", r, atr.c_str());
  Krelvo::string response;
  const char* apdu = "00A40000023F00";
  int a = CardApdu(&comm, apdu, response, CARD_A, 255);
  std::printf("APDU:     %d  %s -> %s\n", a, apdu, response.c_str());
  int s = ShutdownCard(&comm, 255);
  std::printf("shutdown: %d\n", s);
  CloseCom(kCom);
  return r == 0 && a == 0 && s == 0 ? 0 : 1;
}
