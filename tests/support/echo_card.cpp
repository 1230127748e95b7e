#include "echo_card.h"

#include "common/commands.h"

namespace testlib {

EchoCard::EchoCard() {
  cards_.SetResponder(sim::CardSlot::Contact, [](const sim::Bytes& apdu) {
    sim::Bytes answer = apdu;
    answer.insert(answer.end(), {0x90, 0x00});
    return answer;
  });
}

std::optional<sim::Reaction> EchoCard::Handle(const sim::Request& request) {
  auto answer = cards_.Handle(request);
  if (!answer) return answer;
  const int late = request.command == CMD_ICC_APDU ? slowMs_.exchange(0) : 0;
  if (late > 0 && !answer->empty()) answer->back().delayMs = late;
  return answer;
}

}  // namespace testlib
