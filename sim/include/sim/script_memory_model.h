// The reader's script memory as a simulated reader keeps it: the script area with its head and
// body, 74 numbered tables, an erase that stays busy for a while, read-back, and a batch that
// runs for a number of state queries and finishes with a result number and status words.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "sim/reader.h"

namespace sim {

class ScriptMemoryModel {
 public:
  static constexpr int kTableCount = 74;
  static constexpr std::uint32_t kHeadAreaAddress = 0xE0000;
  // What unwritten memory reads as.
  static constexpr std::uint8_t kErased = 0xFF;
  // State queries left unanswered while a batch runs: this many means for ever.
  static constexpr int kForever = -1;

  struct Area {
    Bytes head;
    Bytes body;
  };

  // Answers the script, table and batch commands; nullopt for any other command.
  std::optional<Reaction> Handle(const Request& request);

  // Answers every request of command after the first `served` ones with this status byte.
  void Refuse(std::uint8_t command, std::uint8_t status, int served = 0);
  // The script area's erase answers this many times with data before it is done.
  void SetEraseBusyAnswers(int count);
  // Read-back answers carry this many bytes fewer than asked for.
  void SetReadShortBy(int count);
  // After a start the batch leaves this many state queries unanswered (kForever: all).
  void SetBatchSilentQueries(int count);
  // The data of the result answer: the result number and the status words ...
  void SetBatchResult(std::uint16_t number, const Bytes& statusWords);
  // ... or any data at all.
  void SetBatchResultData(const Bytes& data);
  // The start is followed by this frame after delayMs, as a reader does when a batch ends.
  void SetCompletionFrame(const Bytes& frame, int delayMs);

  Area Script() const;
  Area Table(int table) const;
  int Erases() const;  // completed erases of the script area
  int TableErases(int table) const;
  int BatchStarts() const;
  Bytes LastBatchStart() const;  // the data of the last start request (0x0C or 0x1C)

 private:
  Reaction Answer(std::uint8_t status, const Bytes& data = {}) const;
  Reaction Write(Bytes& area, const Bytes& data, std::size_t at);

  mutable std::mutex lock_;
  Area script_;
  std::array<Area, kTableCount> tables_;
  std::array<int, kTableCount> tableErases_{};
  struct Refusal {
    std::uint8_t status;
    int served;
  };
  std::map<std::uint8_t, Refusal> refusals_;
  std::map<std::uint8_t, int> seen_;
  int eraseBusyAnswers_ = 0;
  int eraseBusyLeft_ = -2;  // -2: no erase under way
  int erases_ = 0;
  int readShortBy_ = 0;
  int batchSilentQueries_ = 0;
  int silentLeft_ = 0;
  bool batchRunning_ = false;
  int batchStarts_ = 0;
  Bytes lastStart_;
  Bytes resultData_ = {0x00, 0x00, 0x90, 0x00};
  Bytes completionFrame_;
  int completionDelayMs_ = 0;
};

}  // namespace sim
