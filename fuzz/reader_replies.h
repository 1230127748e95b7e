// Turns fuzz bytes into the reactions of a reader on the fake link. Most reactions are
// built as frames with a correct CRC, so the fuzzer's bytes reach the answer decoding
// instead of dying at the CRC check; some are taken raw or spoiled on purpose.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "common/frame.h"
#include "fake_link.h"

namespace reader_replies {

// Reads the fuzz input front to back; past the end every read gives 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t Be16() {
    const int high = Byte();
    return static_cast<std::uint16_t>(high << 8 | Byte());
  }
  std::vector<std::uint8_t> Take(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  // A text argument: a count byte and that many characters, ended by a zero.
  std::vector<char> Text() {
    const std::vector<std::uint8_t> bytes = Take(Byte());
    std::vector<char> text(bytes.begin(), bytes.end());
    text.push_back('\0');
    return text;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// An answer frame from address with status and data, its CRC correct.
inline std::vector<std::uint8_t> AnswerFrame(std::uint8_t address, std::uint8_t status,
                                             const std::vector<std::uint8_t>& data) {
  const std::size_t n = data.size();
  std::vector<std::uint8_t> f(n + FRAME_OVERHEAD);
  f[0] = FRAME_REPLY_START;
  f[1] = address;
  f[2] = status;
  f[3] = static_cast<std::uint8_t>(n >> 8);
  f[4] = static_cast<std::uint8_t>(n);
  if (n > 0) std::memcpy(f.data() + FRAME_HEADER_SIZE, data.data(), n);
  const std::uint16_t crc = CalcCrc16(static_cast<int>(FRAME_HEADER_SIZE + n), f.data());
  f[FRAME_HEADER_SIZE + n] = static_cast<std::uint8_t>(crc >> 8);
  f[FRAME_HEADER_SIZE + n + 1] = static_cast<std::uint8_t>(crc);
  f[FRAME_HEADER_SIZE + n + 2] = FRAME_REPLY_END;
  return f;
}

// One reaction: a kind byte, then what the kind needs.
//   kind & 3 == 0: a count byte and that many raw bytes;
//   1: the acknowledgement and an answer (status, 16-bit data count, data);
//   2: an answer without acknowledgement (the same fields);
//   3: the acknowledgement alone.
//   kind & 4: the answer comes from the address in the next byte, else from 0xFF;
//   kind & 8: one byte of the reaction, picked by the next byte, is flipped;
//   kind & 16: the reaction is cut short by the next byte's count.
inline std::vector<std::uint8_t> Reaction(Input& in) {
  const std::uint8_t kind = in.Byte();
  std::vector<std::uint8_t> bytes;
  if ((kind & 3) == 0) {
    bytes = in.Take(in.Byte());
  } else if ((kind & 3) == 3) {
    bytes.assign(std::begin(AckFrame), std::end(AckFrame));
  } else {
    const std::uint8_t address = (kind & 4) != 0 ? in.Byte() : MAC_NO_ANY;
    const std::uint8_t status = in.Byte();
    const std::vector<std::uint8_t> data = in.Take(in.Be16());
    if ((kind & 3) == 1) bytes.assign(std::begin(AckFrame), std::end(AckFrame));
    const std::vector<std::uint8_t> answer = AnswerFrame(address, status, data);
    bytes.insert(bytes.end(), answer.begin(), answer.end());
  }
  if ((kind & 8) != 0 && !bytes.empty()) bytes[in.Byte() % bytes.size()] ^= 0x5A;
  if ((kind & 16) != 0) {
    const std::size_t keep = in.Byte();
    if (keep < bytes.size()) bytes.resize(keep);
  }
  return bytes;
}

// The rest of the input as the reader's reactions, one per request.
inline void ScriptReader(Input& in) {
  while (!in.empty()) fake_link::AddReaction(Reaction(in));
}

// One export call as the answers fuzzers read it: the export's pick byte, a 16-bit count and
// that many argument bytes, then the reader's reactions, queued on a freshly reset fake link.
class ExportCall {
 public:
  ExportCall(const std::uint8_t* data, std::size_t size)
      : in_(data, size), pick_(in_.Byte()), argBytes_(in_.Take(in_.Be16())),
        args_(argBytes_.data(), argBytes_.size()) {
    fake_link::Reset();
    ScriptReader(in_);
  }
  ExportCall(const ExportCall&) = delete;  // args_ reads from argBytes_
  ExportCall& operator=(const ExportCall&) = delete;

  std::uint8_t pick() const { return pick_; }
  Input& args() { return args_; }

 private:
  Input in_;
  std::uint8_t pick_;
  std::vector<std::uint8_t> argBytes_;
  Input args_;
};

}  // namespace reader_replies
