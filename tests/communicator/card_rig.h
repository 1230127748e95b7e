// A handle on its own simulated reader whose card model answers the card commands; a test
// may put a handler of its own in front for the commands it wants to answer itself.
#pragma once
#include <functional>
#include <optional>

#include "link_rig.h"
#include "settings.h"
#include "sim/card_model.h"

class CardRig {
 public:
  using Handler = std::function<std::optional<sim::Reaction>(const sim::Request&)>;

  explicit CardRig(Link link) : rig(link) {
    rig.reader->SetResponder([this](const sim::Request& r) {
      if (before)
        if (auto x = before(r)) return *x;
      if (auto y = cards.Handle(r)) return *y;
      return sim::Reaction{};
    });
  }
  ~CardRig() { g_Settings = saved_; }

  bool ok() const { return rig.ok(); }
  Communicator& comm() { return rig.comm; }
  sim::Reader& reader() { return *rig.reader; }
  sim::Bytes LastRequest() const {
    auto requests = rig.reader->Requests();
    return requests.empty() ? sim::Bytes{} : requests.back().raw;
  }

  sim::CardModel cards;
  Handler before;  // set before the first request
  LinkRig rig;

 private:
  IniSettings saved_ = g_Settings;
};

