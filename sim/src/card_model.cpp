/*
 * Simulates the contact, contactless and SAM slots behind the reader's reset, APDU, power-down,
 * detection, baud and PPS commands. Handle takes the lock, lets a set refusal answer first, and
 * otherwise passes the request to the slot's helper. A reset powers a present card, which APDUs
 * need; power-down or removal ends that. The private helpers take no lock themselves and rely on
 * the caller holding it.
 */
#include "sim/card_model.h"

#include "common/commands.h"

namespace sim {

namespace {
const std::set<std::uint8_t> kBaudCodes = {1, 2, 3, 4, 5, 6, 8, 9, 12};
constexpr std::uint8_t kPpsTaken = 0x00;
constexpr std::uint8_t kContactPresent = 0x04;
}  // namespace

// The three answers to reset differ, so a test can tell which slot a reset reached.
CardModel::CardModel() {
  CardIn(CardSlot::Contact).atr = {0x3B, 0x65, 0x00, 0x00, 0x9C, 0x11, 0x01, 0x01, 0x03};
  CardIn(CardSlot::Contactless).atr = {0x3B, 0x8A, 0x80, 0x01, 0x4B, 0x52, 0x4C, 0x56, 0x4F, 0x2D, 0x52, 0x46};
  CardIn(CardSlot::Sam).atr = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x65, 0x46, 0x53};
}

std::optional<Reaction> CardModel::Handle(const Request& request) {
  std::lock_guard<std::mutex> hold(lock_);
  auto refusal = refusals_.find(request.command);
  // A refusal answers before the switch, so the request changes no card state. Its times counts
  // down when positive, lasts when negative and is off at 0: with 2, two requests are refused and
  // the third is served.
  if (refusal != refusals_.end() && refusal->second.times != 0) {
    Reaction reaction = AckThenAnswer(refusal->second.status, refusal->second.data);
    if (refusal->second.times > 0) --refusal->second.times;
    return reaction;
  }
  switch (request.command) {
    case CMD_ICC_RESET:
    case CMD_ICC_RAW_RESET:
      return Reset(CardSlot::Contact);
    case CMD_RF_RESET:
      return Reset(CardSlot::Contactless);
    case CMD_SAM_RESET:
      return Reset(CardSlot::Sam);
    case CMD_ICC_APDU:
      return Apdu(CardSlot::Contact, request);
    case CMD_RF_APDU:
      return Apdu(CardSlot::Contactless, request);
    case CMD_SAM_APDU:
      return Apdu(CardSlot::Sam, request);
    case CMD_APDU_B:
      // Without data it puts the contactless card to sleep.
      if (request.data.empty()) return AckThenAnswer(0, {});
      return Apdu(bSlot_, request);
    case CMD_ICC_POWER_DOWN:
      return PowerDown(CardSlot::Contact);
    case CMD_RF_POWER_DOWN:
      return PowerDown(CardSlot::Contactless);
    case CMD_SAM_POWER_DOWN:
      return PowerDown(CardSlot::Sam);
    case CMD_CARD_DETECT: {
      // Flags set by a test replace the computed ones, even when they contradict the slot;
      // otherwise only the contact card counts.
      const std::uint8_t flags =
          presenceFlags_ ? *presenceFlags_ : (CardIn(CardSlot::Contact).present ? kContactPresent : 0);
      return AckThenAnswer(0, {flags});
    }
    case CMD_SET_CARD_BAUD: {
      // A refused code leaves the earlier one in force.
      if (request.data.size() != 1 || kBaudCodes.count(request.data[0]) == 0) return AckThenAnswer(kNoCard, {});
      baudCode_ = request.data[0];
      return AckThenAnswer(0, {baudCode_});
    }
    case CMD_GET_CARD_BAUD:
      return AckThenAnswer(0, {baudCode_, protocol_});
    case CMD_ICC_PPS: {
      // Recorded before the checks, so refused requests show up in PpsRequests too.
      ppsRequests_.push_back(request.data);
      if (!CardIn(CardSlot::Contact).present || request.data.empty()) return AckThenAnswer(kNoCard, {});
      // A refused TA1 still has status 0; the refusal is in the data byte.
      return AckThenAnswer(0, {refusedTA1_.count(request.data[0]) != 0 ? kPpsRefused : kPpsTaken});
    }
    default:
      return std::nullopt;
  }
}

Reaction CardModel::Reset(CardSlot slot) {
  Card& card = CardIn(slot);
  if (!card.present) return AckThenAnswer(kNoCard, {});
  card.powered = true;
  return AckThenAnswer(0, card.atr);
}

// The first data byte is a sequence number, returned ahead of the card's response: 05 followed by
// an APDU gives 05 90 00 when no responder is set. Only APDUs that reach a powered card are
// recorded.
Reaction CardModel::Apdu(CardSlot slot, const Request& request) {
  Card& card = CardIn(slot);
  if (request.data.empty()) return AckThenAnswer(kNoCard, {});
  const std::uint8_t seq = request.data[0];
  // The cast wraps, so a wrong echo of FF is 00.
  const std::uint8_t echo = wrongSequence_ ? static_cast<std::uint8_t>(seq + 1) : seq;
  if (!card.present || !card.powered) return AckThenAnswer(kNoCard, {echo});
  Bytes apdu(request.data.begin() + 1, request.data.end());
  card.apdus.push_back(apdu);
  Bytes answer{echo};
  // The responder runs with lock_ held, so it must not call this model's public methods, which
  // take the same lock.
  const Bytes response = card.responder ? card.responder(apdu) : Bytes{0x90, 0x00};
  answer.insert(answer.end(), response.begin(), response.end());
  return AckThenAnswer(0, answer);
}

// Succeeds on an empty or unpowered slot as well.
Reaction CardModel::PowerDown(CardSlot slot) {
  CardIn(slot).powered = false;
  return AckThenAnswer(0, {});
}

void CardModel::SetPresent(CardSlot slot, bool present) {
  std::lock_guard<std::mutex> hold(lock_);
  CardIn(slot).present = present;
  // A card put back in therefore needs a reset before it takes APDUs.
  if (!present) CardIn(slot).powered = false;
}

void CardModel::SetAtr(CardSlot slot, Bytes atr) {
  std::lock_guard<std::mutex> hold(lock_);
  CardIn(slot).atr = std::move(atr);
}

void CardModel::SetResponder(CardSlot slot, ApduResponder responder) {
  std::lock_guard<std::mutex> hold(lock_);
  CardIn(slot).responder = std::move(responder);
}

void CardModel::SetInterfaceBSlot(CardSlot slot) {
  std::lock_guard<std::mutex> hold(lock_);
  bSlot_ = slot;
}

// Replaces an earlier refusal of the same command together with its remaining count; times 0 lifts
// it.
void CardModel::Refuse(std::uint8_t command, std::uint8_t status, Bytes data, int times) {
  std::lock_guard<std::mutex> hold(lock_);
  refusals_[command] = Refusal{status, std::move(data), times};
}

void CardModel::EchoWrongSequence(bool wrong) {
  std::lock_guard<std::mutex> hold(lock_);
  wrongSequence_ = wrong;
}

void CardModel::SetPresenceFlags(std::optional<std::uint8_t> flags) {
  std::lock_guard<std::mutex> hold(lock_);
  presenceFlags_ = flags;
}

// Stores the code without the check the host's command goes through, so a test can report any
// value.
void CardModel::SetCardBaudCode(std::uint8_t code) {
  std::lock_guard<std::mutex> hold(lock_);
  baudCode_ = code;
}

void CardModel::SetProtocol(std::uint8_t protocol) {
  std::lock_guard<std::mutex> hold(lock_);
  protocol_ = protocol;
}

void CardModel::RefuseTA1(std::uint8_t ta1) {
  std::lock_guard<std::mutex> hold(lock_);
  refusedTA1_.insert(ta1);
}

bool CardModel::Powered(CardSlot slot) const {
  std::lock_guard<std::mutex> hold(lock_);
  return CardIn(slot).powered;
}

std::vector<Bytes> CardModel::Apdus(CardSlot slot) const {
  std::lock_guard<std::mutex> hold(lock_);
  return CardIn(slot).apdus;
}

std::uint8_t CardModel::CardBaudCode() const {
  std::lock_guard<std::mutex> hold(lock_);
  return baudCode_;
}

std::vector<Bytes> CardModel::PpsRequests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return ppsRequests_;
}

}  // namespace sim
