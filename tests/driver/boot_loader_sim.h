// A simulated reader in its boot loader: it answers every step without acknowledgement,
// with a status byte a test may choose per request, notes when each request came and
// rebuilds the image from the blocks it was sent.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/time.h"
#include "sim/reader.h"

namespace vtest {

class BootLoader {
 public:
  // The status byte to answer a request with.
  using StatusRule = std::function<std::uint8_t(const sim::Request&)>;

  static constexpr std::uint8_t kEnter = 0xE7;
  static constexpr std::uint8_t kPages = 0x01;
  static constexpr std::uint8_t kBlock = 0x03;
  static constexpr std::uint8_t kSum = 0x04;

  explicit BootLoader(sim::Reader& reader, StatusRule rule = {}) : rule_(std::move(rule)) {
    reader.SetResponder([this](const sim::Request& r) { return Answer(r); });
  }

  // Tick at which each request came, in order.
  std::vector<std::uint32_t> Times() const {
    std::lock_guard<std::mutex> guard(lock_);
    return times_;
  }
  // The image as the blocks wrote it, up to the end of the furthest block.
  sim::Bytes Image() const {
    std::lock_guard<std::mutex> guard(lock_);
    return image_;
  }

  // Offset and count of a block request.
  static int Offset(const sim::Request& r) { return r.data.size() >= 2 ? r.data[0] * 256 + r.data[1] : -1; }
  static int Count(const sim::Request& r) { return r.data.size() >= 3 ? r.data[2] : -1; }

 private:
  sim::Reaction Answer(const sim::Request& r) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      times_.push_back(platform::TickCount());
      if (r.command == kBlock && r.data.size() >= 3) {
        const std::size_t at = static_cast<std::size_t>(Offset(r));
        const std::size_t n = r.data.size() - 3;
        if (image_.size() < at + n) image_.resize(at + n);
        std::copy(r.data.begin() + 3, r.data.end(), image_.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    const std::uint8_t status = rule_ ? rule_(r) : 0;
    return {sim::Send{sim::ReplyFrame(status, {}, r.address)}};
  }

  StatusRule rule_;
  mutable std::mutex lock_;
  std::vector<std::uint32_t> times_;
  sim::Bytes image_;
};

}  // namespace vtest
