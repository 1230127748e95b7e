// The cards of the simulated reader: one each in the contact, contactless and SAM slots, with
// presence, power, an answer-to-reset and an APDU responder, and the contact slot's card baud
// code, protocol, presence flags and PPS. Handle() answers the card commands and leaves every
// other command to the next model.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "sim/reader.h"

namespace sim {

enum class CardSlot { Contact, Contactless, Sam };

class CardModel {
 public:
  // The card's answer to one APDU: response data and status word.
  using ApduResponder = std::function<Bytes(const Bytes& apdu)>;

  // Status of an answer when the slot holds no card or the card is not powered.
  static constexpr std::uint8_t kNoCard = 0x01;
  // PPS answer of a TA1 the card does not take.
  static constexpr std::uint8_t kPpsRefused = 0x0C;

  // Cards in all three slots, not powered, answering 90 00 to every APDU.
  CardModel();

  std::optional<Reaction> Handle(const Request& request);

  void SetPresent(CardSlot slot, bool present);
  void SetAtr(CardSlot slot, Bytes atr);
  void SetResponder(CardSlot slot, ApduResponder responder);
  // The slot that APDUs of interface B go to (contactless unless set).
  void SetInterfaceBSlot(CardSlot slot);
  // Answers the next times requests of command (every one when times < 0) with status and
  // data in place of the card's answer.
  void Refuse(std::uint8_t command, std::uint8_t status, Bytes data = {}, int times = -1);
  // APDU answers carry the sequence byte plus one in place of the one sent.
  void EchoWrongSequence(bool wrong);
  // The detection byte; without one it is 0x04 while the contact slot holds a card.
  void SetPresenceFlags(std::optional<std::uint8_t> flags);
  void SetCardBaudCode(std::uint8_t code);
  void SetProtocol(std::uint8_t protocol);
  // A PPS with this TA1 is answered kPpsRefused.
  void RefuseTA1(std::uint8_t ta1);

  bool Powered(CardSlot slot) const;
  // The APDUs the card received, without the sequence byte.
  std::vector<Bytes> Apdus(CardSlot slot) const;
  std::uint8_t CardBaudCode() const;
  // The data of every PPS request.
  std::vector<Bytes> PpsRequests() const;

 private:
  struct Card {
    bool present = true;
    bool powered = false;
    Bytes atr;
    ApduResponder responder;
    std::vector<Bytes> apdus;
  };
  struct Refusal {
    std::uint8_t status = 0;
    Bytes data;
    int times = -1;
  };

  Card& CardIn(CardSlot slot) { return cards_[static_cast<int>(slot)]; }
  const Card& CardIn(CardSlot slot) const { return cards_[static_cast<int>(slot)]; }
  Reaction Reset(CardSlot slot);
  Reaction Apdu(CardSlot slot, const Request& request);
  Reaction PowerDown(CardSlot slot);

  mutable std::mutex lock_;
  Card cards_[3];
  CardSlot bSlot_ = CardSlot::Contactless;
  std::map<std::uint8_t, Refusal> refusals_;
  bool wrongSequence_ = false;
  std::optional<std::uint8_t> presenceFlags_;
  std::uint8_t baudCode_ = 12;
  std::uint8_t protocol_ = 0;
  std::set<std::uint8_t> refusedTA1_;
  std::vector<Bytes> ppsRequests_;
};

}  // namespace sim
