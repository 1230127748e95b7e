// Zunela as a host uses it: a card object the host owns, opened for the contact card.
#include <cstring>

#include "libraries.h"
#include "zunela/zunela.h"
#include "zunela/zunela_cards.h"

namespace bench {

namespace {
constexpr int kContactCard = 6;
}

struct ZunelaCard::Impl {
  card_obj card{};
};

ZunelaCard::ZunelaCard(const std::string& ip) : impl_(std::make_unique<Impl>()) {
  impl_->card.sock = -1;
  ok_ = card_open(&impl_->card, kContactCard, ip.c_str()) == 0;
}

ZunelaCard::~ZunelaCard() {
  if (impl_->card.sock >= 0) ea_card_disconnect(&impl_->card);
}

void ZunelaCard::SetTimeout(unsigned ms) { impl_->card.timeout = ms; }

int ZunelaCard::Pipe(const Bytes& command) {
  std::uint8_t answer[1024];
  std::uint16_t length = 0;
  return card_pipe(&impl_->card, command.data(), static_cast<std::uint16_t>(command.size()), answer, &length);
}

}  // namespace bench
