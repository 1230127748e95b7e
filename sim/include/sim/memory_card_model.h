// SLE4428 and SLE4442 memory cards in the simulated reader's contact slot: memory, protection
// bits, PSC and error counter, answered as the reader does for commands 0xBE and 0xBF.
//
// Answer data: command echo, sub-command echo, then
//   SLE4428 '1': address high, address low, count, the bytes read;
//   SLE4428 '2': address high, address low, count, the bytes read, then one bit per byte
//               (1: protected, least significant bit first), so count = n + (n + 7) / 8;
//   SLE4442 '1': address, count, the bytes read;
//   SLE4442 '2': 32 bytes, one per address 0..31, 1 when that byte is protected;
//   SLE4442 '3': the tries left, then the three PSC bytes;
//   writes and PSC changes: nothing more.
// Status 2: the PSC was wrong or the error counter is used up (each wrong PSC costs a try, a
// right one restores them); status 4: the card refused (outside its memory, a protected byte,
// a malformed request). A refused request changes nothing but the error counter.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/reader.h"

namespace sim {

class MemoryCardModel {
 public:
  static constexpr std::uint8_t kStatusPscRefused = 2;
  static constexpr std::uint8_t kStatusCardRefused = 4;

  virtual ~MemoryCardModel() = default;

  // Answers the card's command; nullopt for every other command.
  std::optional<Reaction> Handle(const Request& request);

  Bytes Memory(int address, int length) const;
  void SetMemory(int address, const Bytes& bytes);
  bool IsProtected(int address) const;
  void Protect(int address, int length);
  Bytes Psc() const;
  void SetPsc(const Bytes& psc);
  int TriesLeft() const;
  void SetTriesLeft(int tries);

  // Misbehaviour. A status other than 0 refuses every request with it (echoes only, nothing
  // changes); 0 answers normally again.
  void RefuseWith(std::uint8_t status);
  void EchoWrongCommand(bool on);
  void EchoWrongSubCommand(bool on);
  // Added to the count byte of reads (the bytes sent stay as they are).
  void SetCountDelta(int delta);
  // Appended to every answer's data.
  void AppendToAnswers(const Bytes& extra);

 protected:
  MemoryCardModel(std::uint8_t command, int memorySize, int protectableSize, int pscSize, int tries);

  struct Answer {
    std::uint8_t status = 0;
    Bytes data;  // behind the two echoes
  };
  // Called with the lock held; data is the request data behind the sub-command.
  virtual Answer Serve(std::uint8_t sub, const Bytes& data) = 0;

  // Helpers for Serve: the PSC check that costs a try, and writes of the two kinds.
  bool PresentPsc(const std::uint8_t* psc);
  bool InMemory(int address, int length) const;
  Answer Write(int address, const std::uint8_t* bytes, int length, bool protect);
  int CountDelta() const { return countDelta_; }

  const int memorySize_;
  const int protectableSize_;
  const int pscSize_;
  const int tries_;
  Bytes memory_;
  std::vector<bool> protected_;
  Bytes psc_;
  int triesLeft_;

 private:
  mutable std::mutex lock_;
  const std::uint8_t command_;
  std::uint8_t refuse_ = 0;
  bool wrongCommand_ = false;
  bool wrongSub_ = false;
  int countDelta_ = 0;
  Bytes extra_;
};

// 1024 bytes, each protectable, PSC of 2 bytes (FF FF as delivered), 8 tries.
class Sle4428Model : public MemoryCardModel {
 public:
  static constexpr int kMemorySize = 1024;
  static constexpr int kPscSize = 2;
  static constexpr int kTries = 8;
  Sle4428Model();

 private:
  Answer Serve(std::uint8_t sub, const Bytes& data) override;
};

// 256 bytes, the first 32 protectable, PSC of 3 bytes (FF FF FF as delivered), 3 tries.
class Sle4442Model : public MemoryCardModel {
 public:
  static constexpr int kMemorySize = 256;
  static constexpr int kProtectableSize = 32;
  static constexpr int kPscSize = 3;
  static constexpr int kTries = 3;
  Sle4442Model();

 private:
  Answer Serve(std::uint8_t sub, const Bytes& data) override;
};

}  // namespace sim
