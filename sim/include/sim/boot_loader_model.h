// The simulated reader's boot loader: entered with CMD_BOOT_ENTER and the entry word, then it
// takes the page count, the image blocks and the byte sum, each answered at once without
// acknowledgement, and rebuilds the image from the blocks it was sent.
//
// Status 0 goes on. Before entry, and after a wrong entry word, the page, block and sum codes
// are not the loader's (Handle returns nullopt for them); a wrong entry word is answered
// with kStatusBadWord, a block outside the announced pages or with a count that does not
// match its bytes with kStatusBadBlock, a sum that does not match the bytes with kStatusBadSum.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/reader.h"

namespace sim {

class BootLoaderModel {
 public:
  static constexpr std::uint8_t kStatusBadWord = 0x11;
  static constexpr std::uint8_t kStatusBadBlock = 0x12;
  static constexpr std::uint8_t kStatusBadSum = 0x13;

  std::optional<Reaction> Handle(const Request& request);

  // Misbehaviour, for every later request with this command (blocks: at this offset only,
  // -1 for every block). The request is recorded but changes nothing.
  void RefuseWith(std::uint8_t command, std::uint8_t status, int blockOffset = -1);
  // Answers normally, but from another machine number.
  void AnswerFrom(std::uint8_t command, std::uint8_t address, int blockOffset = -1);
  // Does not answer.
  void SilentOn(std::uint8_t command, int blockOffset = -1);
  // Appended to the data of every answer (the loader's answers carry none).
  void AppendToAnswers(const Bytes& extra);

  bool Entered() const;
  int Pages() const;  // the last page count taken, -1 before
  // The image as the blocks wrote it, up to the end of the furthest block.
  Bytes Image() const;
  // How often each byte of Image() was written.
  std::vector<int> Writes() const;
  // True once a sum that matches the bytes written was taken.
  bool Finished() const;
  // Tick at which each request the loader saw came, in order.
  std::vector<std::uint32_t> Times() const;

 private:
  struct Rule {
    std::uint8_t command;
    int blockOffset;
    enum { Refuse, Address, Silent } what;
    std::uint8_t value;
  };
  const Rule* RuleFor(const Request& request) const;
  std::uint8_t Serve(const Request& request);

  mutable std::mutex lock_;
  std::vector<Rule> rules_;
  Bytes extra_;
  bool entered_ = false;
  bool finished_ = false;
  int pages_ = -1;
  Bytes image_;
  std::vector<int> writes_;
  std::uint16_t sum_ = 0;
  std::vector<std::uint32_t> times_;
};

}  // namespace sim
