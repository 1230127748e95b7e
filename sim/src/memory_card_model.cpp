/*
 * Plays a memory card held in RAM: its bytes, one protection flag for each, a secret code and a
 * counter of tries left. Handle picks out its own command, has the subclass's Serve work out an
 * answer by sub-command, and wraps that into an acknowledgement and a reply frame. The two models
 * differ in sizes and request layouts but share the range check, the code check and the write.
 * Handle holds lock_ throughout Serve, so these shared helpers must not lock it again, while the
 * getters and setters do lock it.
 */
#include "sim/memory_card_model.h"

#include <algorithm>
#include <cstring>

namespace sim {

// A new card is blank: memory and code are all 0xFF. The flags span the whole memory, not just the
// protectable part, so an address that passes InMemory can index them.
MemoryCardModel::MemoryCardModel(std::uint8_t command, int memorySize, int protectableSize, int pscSize, int tries)
    : memorySize_(memorySize),
      protectableSize_(protectableSize),
      pscSize_(pscSize),
      tries_(tries),
      memory_(static_cast<std::size_t>(memorySize), 0xFF),
      protected_(static_cast<std::size_t>(memorySize), false),
      psc_(static_cast<std::size_t>(pscSize), 0xFF),
      triesLeft_(tries),
      command_(command) {}

std::optional<Reaction> MemoryCardModel::Handle(const Request& request) {
  // No value means the command is for someone else; a refusal still yields a reaction.
  if (request.command != command_) return std::nullopt;
  std::lock_guard<std::mutex> guard(lock_);
  const std::uint8_t sub = request.data.empty() ? 0 : request.data[0];
  Answer answer;
  // A forced status skips Serve, so neither memory nor the tries counter changes.
  if (refuse_ != 0) {
    answer.status = refuse_;
  } else if (request.data.empty()) {
    answer.status = kStatusCardRefused;
  } else {
    // Serve gets the data without the sub-command, so its offsets start one byte later than in the
    // request.
    answer = Serve(sub, Bytes(request.data.begin() + 1, request.data.end()));
  }
  // The reply opens with an echo of command and sub-command. Distorted, 0xBE becomes 0xBF and '1'
  // becomes '2'.
  Bytes data{static_cast<std::uint8_t>(wrongCommand_ ? command_ ^ 0x01 : command_),
             static_cast<std::uint8_t>(wrongSub_ ? sub + 1 : sub)};
  // Reserved first: GCC 12 warns falsely (-Warray-bounds) on the inserts without it.
  data.reserve(2 + answer.data.size() + extra_.size());
  data.insert(data.end(), answer.data.begin(), answer.data.end());
  data.insert(data.end(), extra_.begin(), extra_.end());
  return AckThenAnswer(answer.status, data);
}

// Reads as many bytes as the code has, so callers check the length first. With 1 try left, a wrong
// code brings the counter to 0, and from then on even the right code fails.
bool MemoryCardModel::PresentPsc(const std::uint8_t* psc) {
  if (triesLeft_ <= 0) return false;
  if (std::memcmp(psc, psc_.data(), psc_.size()) != 0) {
    --triesLeft_;
    return false;
  }
  triesLeft_ = tries_;
  return true;
}

// The end is exclusive: in 256 bytes, address 250 fits length 6 but not 7.
bool MemoryCardModel::InMemory(int address, int length) const {
  return address >= 0 && length >= 0 && address + length <= memorySize_;
}

MemoryCardModel::Answer MemoryCardModel::Write(int address, const std::uint8_t* bytes, int length, bool protect) {
  if (!InMemory(address, length)) return {kStatusCardRefused, {}};
  // All flags are checked before the first byte changes, so a refused write leaves memory as it
  // was.
  for (int i = 0; i < length; ++i)
    if (protected_[static_cast<std::size_t>(address + i)]) return {kStatusCardRefused, {}};
  for (int i = 0; i < length; ++i) {
    const auto at = static_cast<std::size_t>(address + i);
    memory_[at] = bytes[i];
    // Bytes past the protectable part are still written, just not protected.
    if (protect && address + i < protectableSize_) protected_[at] = true;
  }
  return {};
}

Bytes MemoryCardModel::Memory(int address, int length) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!InMemory(address, length)) return {};
  return Bytes(memory_.begin() + address, memory_.begin() + address + length);
}

void MemoryCardModel::SetMemory(int address, const Bytes& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  const int n = static_cast<int>(bytes.size());
  // Bypasses protection and the code; a range that does not fit is ignored as a whole.
  if (InMemory(address, n)) std::copy(bytes.begin(), bytes.end(), memory_.begin() + address);
}

bool MemoryCardModel::IsProtected(int address) const {
  std::lock_guard<std::mutex> guard(lock_);
  return InMemory(address, 1) && protected_[static_cast<std::size_t>(address)];
}

void MemoryCardModel::Protect(int address, int length) {
  std::lock_guard<std::mutex> guard(lock_);
  // Clips byte by byte, so a range reaching past the protectable part still protects what lies
  // inside.
  for (int i = 0; i < length; ++i)
    if (address + i >= 0 && address + i < protectableSize_) protected_[static_cast<std::size_t>(address + i)] = true;
}

Bytes MemoryCardModel::Psc() const {
  std::lock_guard<std::mutex> guard(lock_);
  return psc_;
}

void MemoryCardModel::SetPsc(const Bytes& psc) {
  std::lock_guard<std::mutex> guard(lock_);
  // Another length is ignored, because the code check and the request offsets rely on pscSize_
  // bytes.
  if (static_cast<int>(psc.size()) == pscSize_) psc_ = psc;
}

int MemoryCardModel::TriesLeft() const {
  std::lock_guard<std::mutex> guard(lock_);
  return triesLeft_;
}

void MemoryCardModel::SetTriesLeft(int tries) {
  std::lock_guard<std::mutex> guard(lock_);
  // The full count in tries_ stays, so the next right code restores that and not this value.
  triesLeft_ = tries;
}

void MemoryCardModel::RefuseWith(std::uint8_t status) {
  std::lock_guard<std::mutex> guard(lock_);
  // Zero ends the forced refusal.
  refuse_ = status;
}

void MemoryCardModel::EchoWrongCommand(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  wrongCommand_ = on;
}

void MemoryCardModel::EchoWrongSubCommand(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  wrongSub_ = on;
}

void MemoryCardModel::SetCountDelta(int delta) {
  std::lock_guard<std::mutex> guard(lock_);
  // Shifts only the count byte in read answers: with delta 1, three bytes are announced as four.
  countDelta_ = delta;
}

void MemoryCardModel::AppendToAnswers(const Bytes& extra) {
  std::lock_guard<std::mutex> guard(lock_);
  extra_ = extra;
}

// The memory size is passed twice: every byte can be protected.
Sle4428Model::Sle4428Model() : MemoryCardModel(0xBE, kMemorySize, kMemorySize, kPscSize, kTries) {}

MemoryCardModel::Answer Sle4428Model::Serve(std::uint8_t sub, const Bytes& data) {
  const int n = static_cast<int>(data.size());
  switch (sub) {
    case '1':
    case '2': {
      if (n != 3) return {kStatusCardRefused, {}};
      // High byte first: 0x01 0x02 is address 258.
      const int address = (data[0] << 8) | data[1];
      const int length = data[2];
      if (!InMemory(address, length)) return {kStatusCardRefused, {}};
      Bytes read(memory_.begin() + address, memory_.begin() + address + length);
      if (sub == '2') {
        // One bit per byte read, lowest first, rounded up: 10 bytes need 2, and the flag of the
        // tenth is bit 1 of the second.
        Bytes bits(static_cast<std::size_t>((length + 7) / 8), 0);
        for (int i = 0; i < length; ++i)
          if (protected_[static_cast<std::size_t>(address + i)])
            bits[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(1u << (i % 8));
        read.insert(read.end(), bits.begin(), bits.end());
      }
      // The count is one byte and covers data plus bits: 226 + 29 = 255 fits, 227 + 29 does not.
      if (read.size() > 255) return {kStatusCardRefused, {}};
      Answer answer;
      answer.data = {data[0], data[1], static_cast<std::uint8_t>(static_cast<int>(read.size()) + CountDelta())};
      answer.data.insert(answer.data.end(), read.begin(), read.end());
      return answer;
    }
    case '3':
      return {};
    case '4':
    case '5': {
      // The first test guards the read of the count in the second. A malformed request is refused
      // before the code check and so costs no try.
      if (n < kPscSize + 3 || n != kPscSize + 3 + data[kPscSize + 2]) return {kStatusCardRefused, {}};
      if (!PresentPsc(data.data())) return {kStatusPscRefused, {}};
      const int address = (data[kPscSize] << 8) | data[kPscSize + 1];
      return Write(address, data.data() + kPscSize + 3, data[kPscSize + 2], sub == '5');
    }
    case '6':
      if (n != 2 * kPscSize) return {kStatusCardRefused, {}};
      if (!PresentPsc(data.data())) return {kStatusPscRefused, {}};
      // Old code first, then the new one of equal length.
      psc_.assign(data.begin() + kPscSize, data.end());
      return {};
    default:
      return {kStatusCardRefused, {}};
  }
}

Sle4442Model::Sle4442Model() : MemoryCardModel(0xBF, kMemorySize, kProtectableSize, kPscSize, kTries) {}

MemoryCardModel::Answer Sle4442Model::Serve(std::uint8_t sub, const Bytes& data) {
  const int n = static_cast<int>(data.size());
  switch (sub) {
    case '1': {
      if (n != 2) return {kStatusCardRefused, {}};
      const int address = data[0];
      const int length = data[1];
      if (!InMemory(address, length)) return {kStatusCardRefused, {}};
      Answer answer;
      answer.data = {data[0], static_cast<std::uint8_t>(length + CountDelta())};
      answer.data.insert(answer.data.end(), memory_.begin() + address, memory_.begin() + address + length);
      return answer;
    }
    case '2': {
      if (n != 0) return {kStatusCardRefused, {}};
      Answer answer;
      // Here each flag takes a whole byte, 0 or 1, unlike the packed bits of the other model.
      for (int i = 0; i < kProtectableSize; ++i)
        answer.data.push_back(protected_[static_cast<std::size_t>(i)] ? 1 : 0);
      return answer;
    }
    case '3': {
      if (n != kPscSize) return {kStatusCardRefused, {}};
      if (!PresentPsc(data.data())) return {kStatusPscRefused, {}};
      Answer answer;
      // The match has just reset the counter, so this is the full count.
      answer.data.push_back(static_cast<std::uint8_t>(triesLeft_));
      answer.data.insert(answer.data.end(), psc_.begin(), psc_.end());
      return answer;
    }
    case '4':
    case '5': {
      // The address is a single byte here, so the count sits right after it.
      if (n < kPscSize + 2 || n != kPscSize + 2 + data[kPscSize + 1]) return {kStatusCardRefused, {}};
      if (!PresentPsc(data.data())) return {kStatusPscRefused, {}};
      return Write(data[kPscSize], data.data() + kPscSize + 2, data[kPscSize + 1], sub == '5');
    }
    case '6':
      if (n != 2 * kPscSize) return {kStatusCardRefused, {}};
      if (!PresentPsc(data.data())) return {kStatusPscRefused, {}};
      psc_.assign(data.begin() + kPscSize, data.end());
      return {};
    default:
      return {kStatusCardRefused, {}};
  }
}

}  // namespace sim
