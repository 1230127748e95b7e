// The card in the simulated contactless reader's field: a block memory card (64 blocks of
// 16 bytes in sectors of four, the last block of each sector holding key A, access bits and
// key B), an Ultralight card (16 pages of 4 bytes) or a type B card, each with its UID,
// ATQA, SAK and ATS, answered as the reader does for its contactless card commands.
//
// Commands and answer data (a refusal is status kStatusRefused with one detail byte kErr*):
//   0x02 (no data)   activate: field on, card awake; kind, ATQA (2), SAK, UID length, UID
//   0x52 (no data)   identify: 3B, kind, ATQA (2), SAK, UID length, UID
//                    (type B: 3B, BB, UID length, UID)
//   0x53 (no data)   ATS: 3B, ATS length, 00, 00, ATS, the XOR of the ATS bytes
//   0x06 (no data)   sleep; 0x07 (no data) field off: both end the authentication
//   0x50 (14)        block, key type 60/61, key A slot, key B slot: authenticate the block's
//                    sector; the first four UID bytes
//   0x51 (1)         block: its 16 bytes (key A reads as zeros)
//   0x52 (17)        block, 16 bytes: write (block 0 is read-only)
//   0x5A (17)        sector trailer, 16 bytes: new keys and access bits
//   0x53 (5)         block, 4 value bytes (least significant first): make a value block
//   0x54 (6)         kIncrement or kDecrement, block, 4 value bytes: the block's value
//                    changed by the amount, into the card's register
//   0x55 (1)         block: the block's value into the register
//   0x56 (1)         block: the register into the block, as a value block
//   0x5D (1)         page: 16 bytes from the page on, wrapping after page 15
//   0x5E (5)         page, 4 bytes: write (pages 0 and 1 hold the UID and are read-only)
// The block commands need a preceding authentication of the block's sector. Any other shape
// of these commands (0x53 and 0x54 with other data, 0x06 with data) is left to other models.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "sim/reader.h"

namespace sim {

class ContactlessModel {
 public:
  static constexpr int kBlocks = 64;
  static constexpr int kBlockSize = 16;
  static constexpr int kBlocksPerSector = 4;
  static constexpr int kPages = 16;
  static constexpr int kPageSize = 4;
  static constexpr int kKeySize = 6;

  static constexpr std::uint8_t kStatusRefused = 0x01;
  static constexpr std::uint8_t kErrNoCard = 0x01;
  static constexpr std::uint8_t kErrNotAuthenticated = 0x02;
  static constexpr std::uint8_t kErrBadBlock = 0x03;
  static constexpr std::uint8_t kErrAuthFailed = 0x04;
  static constexpr std::uint8_t kErrNotValueBlock = 0x05;
  static constexpr std::uint8_t kErrWrongCard = 0x06;

  static constexpr std::uint8_t kIncrement = 0xC1;
  static constexpr std::uint8_t kDecrement = 0xC0;

  enum class Family { Blocks, Ultralight, TypeB };

  // A block memory card: kind A0, ATQA 00 04, SAK 08, UID 4 bytes, every key FF x 6.
  ContactlessModel();

  // Answers the commands above; nullopt for every other request.
  std::optional<Reaction> Handle(const Request& request);

  // The card in the field. Each insert starts from a fresh card of its family.
  void InsertBlocksCard();
  void InsertUltralight();  // kind A0, ATQA 00 44, SAK 00, UID 7 bytes
  void InsertTypeB();       // kind BB, UID 4 bytes
  void Remove();
  void SetIdentity(std::uint8_t kind, const Bytes& atqa, std::uint8_t sak, const Bytes& uid);
  void SetAts(const Bytes& ats);

  Bytes Block(int block) const;
  void SetBlock(int block, const Bytes& bytes);
  // The trailer of the sector: key A, access bits FF 07 80 69, key B.
  void SetKeys(int sector, const Bytes& keyA, const Bytes& keyB);
  Bytes KeyA(int sector) const;
  Bytes KeyB(int sector) const;
  // The value of a value block; nullopt when the block is not one.
  std::optional<std::int32_t> Value(int block) const;
  std::int32_t Register() const;
  Bytes Page(int page) const;
  void SetPage(int page, const Bytes& bytes);

  int AuthenticatedSector() const;  // -1: none
  bool Asleep() const;
  bool FieldOn() const;

  // Misbehaviour: every request with the command is answered with status and data, and
  // changes nothing, until Accept.
  void Refuse(std::uint8_t command, std::uint8_t status, const Bytes& data = {});
  void Accept(std::uint8_t command);

 private:
  struct Answer {
    std::uint8_t status = 0;
    Bytes data;
  };
  static Answer Refusal(std::uint8_t detail) { return {kStatusRefused, {detail}}; }

  std::optional<Answer> Serve(const Request& request);
  bool Reachable() const;  // a card is in the field, powered and awake
  Answer Activate();
  Answer Identify() const;
  Answer Ats() const;
  Answer Authenticate(const Bytes& data);
  // The block's sector is authenticated on a block memory card; else the refusal.
  std::optional<Answer> BlockAccess(int block) const;
  Answer Read(int block) const;
  Answer Write(int block, const std::uint8_t* bytes, bool trailerOnly);
  Answer MakeValue(int block, const std::uint8_t* value);
  Answer Purse(std::uint8_t operation, int block, const std::uint8_t* amount);
  Answer Restore(int block);
  Answer Transfer(int block);
  Answer ReadPages(int page) const;
  Answer WritePage(int page, const std::uint8_t* bytes);
  void StoreValue(int block, std::int32_t value);
  std::optional<std::int32_t> ValueLocked(int block) const;
  void Fresh(Family family);

  mutable std::mutex lock_;
  Family family_ = Family::Blocks;
  bool present_ = true;
  bool fieldOn_ = true;
  bool asleep_ = false;
  std::uint8_t kind_ = 0xA0;
  Bytes atqa_;
  std::uint8_t sak_ = 0x08;
  Bytes uid_;
  Bytes ats_;
  std::array<std::array<std::uint8_t, kBlockSize>, kBlocks> blocks_{};
  std::array<std::array<std::uint8_t, kPageSize>, kPages> pages_{};
  int authSector_ = -1;
  std::int32_t register_ = 0;
  std::map<std::uint8_t, Answer> refusals_;
};

}  // namespace sim
