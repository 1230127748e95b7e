// A simulated reader's script memory: it takes script-area and table chunks at the offsets
// they name, answers erases (busy a chosen number of times first) and can be told to refuse
// every request of one command from its n-th on, so that the host's exchange fails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "sim/reader.h"

namespace vtest {

class ScriptMemory {
 public:
  static constexpr std::uint8_t kBody = 0x0E;
  static constexpr std::uint8_t kHead = 0x0F;
  static constexpr std::uint8_t kClear = 0x11;
  static constexpr std::uint8_t kTableErase = 0x25;
  static constexpr std::uint8_t kTableBody = 0x26;
  static constexpr std::uint8_t kTableHead = 0x27;

  struct Part {
    sim::Bytes head;
    sim::Bytes body;
  };

  explicit ScriptMemory(sim::Reader& reader) {
    reader.SetResponder([this](const sim::Request& r) { return Answer(r); });
  }

  // The next erase of the script area answers with data (busy) this many times first.
  void SetClearBusy(int times) {
    std::lock_guard<std::mutex> guard(lock_);
    clearBusy_ = times;
  }
  // Every request of command from its n-th (0-based, resends counted) on is refused with the
  // resend mark, so the host's executor gives up.
  void FailFrom(std::uint8_t command, int n) {
    std::lock_guard<std::mutex> guard(lock_);
    failCommand_ = command;
    failFrom_ = n;
  }

  Part Area() const {
    std::lock_guard<std::mutex> guard(lock_);
    return area_;
  }
  Part Table(std::uint8_t table) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = tables_.find(table);
    return it == tables_.end() ? Part{} : it->second;
  }

 private:
  static void Write(sim::Bytes& into, const sim::Bytes& data, std::size_t offsetAt) {
    if (data.size() < offsetAt + 4) return;
    const std::size_t at = (std::size_t{data[offsetAt]} << 24) | (std::size_t{data[offsetAt + 1]} << 16) |
                           (std::size_t{data[offsetAt + 2]} << 8) | data[offsetAt + 3];
    const std::size_t n = data.size() - offsetAt - 4;
    if (into.size() < at + n) into.resize(at + n);
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(offsetAt + 4), data.end(),
              into.begin() + static_cast<std::ptrdiff_t>(at));
  }

  sim::Reaction Answer(const sim::Request& r) {
    std::lock_guard<std::mutex> guard(lock_);
    if (r.command == failCommand_ && seen_[r.command]++ >= failFrom_) return sim::AnswerOnly(0xCE, {});
    switch (r.command) {
      case kBody: Write(area_.body, r.data, 0); break;
      case kHead: Write(area_.head, r.data, 0); break;
      case kTableBody:
        if (!r.data.empty()) Write(tables_[r.data[0]].body, r.data, 1);
        break;
      case kTableHead:
        if (!r.data.empty()) Write(tables_[r.data[0]].head, r.data, 1);
        break;
      case kTableErase:
        if (!r.data.empty()) tables_[r.data[0]] = Part{};
        break;
      case kClear:
        if (clearBusy_ > 0) {
          --clearBusy_;
          return sim::AckThenAnswer(0, {0x01});
        }
        area_ = Part{};
        break;
      default: break;
    }
    return sim::AckThenAnswer(0, {});
  }

  mutable std::mutex lock_;
  Part area_;
  std::map<std::uint8_t, Part> tables_;
  int clearBusy_ = 0;
  int failCommand_ = -1;
  int failFrom_ = 0;
  std::map<std::uint8_t, int> seen_;
};

}  // namespace vtest
