// A contact card that answers every APDU with the APDU itself and 90 00, so an answer names
// the request it belongs to: for the tests that run many requests over one link at once.
#pragma once
#include <atomic>
#include <optional>
#include <vector>

#include "sim/card_model.h"
#include "sim/reader.h"

namespace testlib {

class EchoCard {
 public:
  EchoCard();

  // The card's answer to a card command; nullopt for any other request.
  std::optional<sim::Reaction> Handle(const sim::Request& request);
  // The next APDU is answered ms late.
  void SlowDown(int ms) { slowMs_ = ms; }
  // The APDUs that came, in order.
  std::vector<sim::Bytes> Apdus() const { return cards_.Apdus(sim::CardSlot::Contact); }

 private:
  sim::CardModel cards_;
  std::atomic<int> slowMs_{0};
};

}  // namespace testlib
