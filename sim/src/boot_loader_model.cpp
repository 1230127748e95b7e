/*
 * Plays the loader side of a download and rebuilds the image in memory from the blocks the host
 * sends. The host sends the entry word, the page count, the blocks and last the sum; until the
 * entry word is accepted, the other loader commands get nullopt. Handle looks for a misbehaviour
 * rule first and calls Serve, which changes the download state, unless that rule silences or
 * refuses the request.
 */
#include "sim/boot_loader_model.h"

#include <algorithm>
#include <cstring>

#include "common/boot_loader.h"
#include "common/commands.h"
#include "platform/time.h"

namespace sim {
namespace {

// High byte first: 01 40 gives 1 * 256 + 64 = 320. The -1 of a too short request matches no rule
// that names an offset.
int BlockOffset(const Request& r) { return r.data.size() >= 2 ? r.data[0] * 256 + r.data[1] : -1; }

bool IsLoaderCommand(std::uint8_t command) {
  return command == CMD_BOOT_PAGES || command == CMD_BOOT_BLOCK || command == CMD_BOOT_SUM;
}

}  // namespace

void BootLoaderModel::RefuseWith(std::uint8_t command, std::uint8_t status, int blockOffset) {
  std::lock_guard<std::mutex> guard(lock_);
  rules_.push_back({command, blockOffset, Rule::Refuse, status});
}

void BootLoaderModel::AnswerFrom(std::uint8_t command, std::uint8_t address, int blockOffset) {
  std::lock_guard<std::mutex> guard(lock_);
  rules_.push_back({command, blockOffset, Rule::Address, address});
}

void BootLoaderModel::SilentOn(std::uint8_t command, int blockOffset) {
  std::lock_guard<std::mutex> guard(lock_);
  rules_.push_back({command, blockOffset, Rule::Silent, 0});
}

void BootLoaderModel::AppendToAnswers(const Bytes& extra) {
  std::lock_guard<std::mutex> guard(lock_);
  extra_ = extra;
}

// The first matching rule in the order of adding wins and is not used up. The pointer leads into
// rules_, so it holds only while the caller keeps the lock.
const BootLoaderModel::Rule* BootLoaderModel::RuleFor(const Request& request) const {
  for (const Rule& rule : rules_) {
    if (rule.command != request.command) continue;
    if (request.command == CMD_BOOT_BLOCK && rule.blockOffset >= 0 && rule.blockOffset != BlockOffset(request))
      continue;
    return &rule;
  }
  return nullptr;
}

std::optional<Reaction> BootLoaderModel::Handle(const Request& request) {
  std::lock_guard<std::mutex> guard(lock_);
  if (request.command != CMD_BOOT_ENTER && !(entered_ && IsLoaderCommand(request.command))) return std::nullopt;
  // Noted before the rule applies, so refused and silenced requests leave a time too.
  times_.push_back(platform::TickCount());
  const Rule* rule = RuleFor(request);
  if (rule != nullptr && rule->what == Rule::Silent) return Silence();
  std::uint8_t status = 0;
  if (rule != nullptr && rule->what == Rule::Refuse) {
    status = rule->value;
  } else {
    status = Serve(request);
  }
  // An Address rule changes only the reply's address; Serve has already run as usual.
  const std::uint8_t address = rule != nullptr && rule->what == Rule::Address ? rule->value : request.address;
  return Reaction{Send{ReplyFrame(status, extra_, address)}};
}

std::uint8_t BootLoaderModel::Serve(const Request& r) {
  const Bytes& d = r.data;
  switch (r.command) {
    case CMD_BOOT_ENTER:
      // A wrong word also closes a session already open, but leaves the old image and counts
      // readable.
      entered_ = d.size() == static_cast<std::size_t>(BOOT_ENTRY_WORD_SIZE) &&
                 std::memcmp(d.data(), BOOT_ENTRY_WORD, d.size()) == 0;
      if (!entered_) return kStatusBadWord;
      finished_ = false;
      pages_ = -1;
      image_.clear();
      writes_.clear();
      sum_ = 0;
      return 0;
    case CMD_BOOT_PAGES:
      if (d.size() != 1) return kStatusBadBlock;
      pages_ = d[0];
      return 0;
    case CMD_BOOT_BLOCK: {
      if (d.size() < static_cast<std::size_t>(BOOT_BLOCK_HEADER_SIZE)) return kStatusBadBlock;
      const std::size_t at = static_cast<std::size_t>(BlockOffset(r));
      const std::size_t n = d[2];
      // Before a page count came, pages_ is -1 and counts as 0, so a block carrying bytes is
      // refused.
      if (n > static_cast<std::size_t>(BOOT_BLOCK_SIZE) || d.size() != BOOT_BLOCK_HEADER_SIZE + n ||
          at + n > static_cast<std::size_t>(std::max(pages_, 0) * BOOT_PAGE_SIZE))
        return kStatusBadBlock;
      // Blocks may come in any order: skipped bytes become zeros with a write count of 0.
      if (image_.size() < at + n) {
        image_.resize(at + n);
        writes_.resize(at + n);
      }
      for (std::size_t i = 0; i < n; ++i) {
        image_[at + i] = d[BOOT_BLOCK_HEADER_SIZE + i];
        ++writes_[at + i];
        // Wraps at 16 bits: FFF0 plus 20 gives 0010.
        sum_ = static_cast<std::uint16_t>(sum_ + d[BOOT_BLOCK_HEADER_SIZE + i]);
      }
      return 0;
    }
    case CMD_BOOT_SUM:
      if (d.size() != static_cast<std::size_t>(BOOT_SUM_SIZE) || d[0] * 256 + d[1] != sum_) return kStatusBadSum;
      finished_ = true;
      // Further blocks need a new entry word; a wrong sum leaves the session open.
      entered_ = false;
      return 0;
  }
  return 0;
}

bool BootLoaderModel::Entered() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entered_;
}

int BootLoaderModel::Pages() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pages_;
}

Bytes BootLoaderModel::Image() const {
  std::lock_guard<std::mutex> guard(lock_);
  return image_;
}

std::vector<int> BootLoaderModel::Writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return writes_;
}

bool BootLoaderModel::Finished() const {
  std::lock_guard<std::mutex> guard(lock_);
  return finished_;
}

std::vector<std::uint32_t> BootLoaderModel::Times() const {
  std::lock_guard<std::mutex> guard(lock_);
  return times_;
}

}  // namespace sim
