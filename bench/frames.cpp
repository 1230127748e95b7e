#include "frames.h"

#include "common/frame.h"

namespace bench {

namespace {

Bytes Framed(std::uint8_t start, std::uint8_t end, std::uint8_t code, const Bytes& data) {
  const std::size_t n = data.size();
  Bytes f{start, MAC_NO_ANY, code, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
  f.insert(f.end(), data.begin(), data.end());
  const std::uint16_t crc = CalcCrc16(static_cast<int>(f.size()), f.data());
  f.insert(f.end(), {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc & 0xFF), end});
  return f;
}

// CRC-16/XMODEM: polynomial 0x1021, initial value 0.
std::uint16_t TerminalCrc(const std::uint8_t* bytes, std::size_t count) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < count; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (bytes[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

void PutLe32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

Bytes WithTerminalCrc(Bytes frame) {
  const std::uint16_t crc = TerminalCrc(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

}  // namespace

Bytes ReaderRequest(std::uint8_t command, const Bytes& data) {
  return Framed(FRAME_REQUEST_START, FRAME_REQUEST_END, command, data);
}

Bytes ReaderAnswer(std::uint8_t status, const Bytes& data) {
  return Framed(FRAME_REPLY_START, FRAME_REPLY_END, status, data);
}

std::size_t ReaderFrameLength(const std::uint8_t* bytes, std::size_t count) {
  return count < FRAME_HEADER_SIZE ? 0 : static_cast<std::size_t>(FrameLengthFromHeader(bytes));
}

Bytes TerminalRequest(std::uint8_t head, std::uint8_t cm, std::uint8_t pm, const Bytes& data) {
  Bytes f{head};
  PutLe32(f, static_cast<std::uint32_t>(data.size() + 3));
  f.insert(f.end(), {0x43, cm, pm});
  f.insert(f.end(), data.begin(), data.end());
  return WithTerminalCrc(std::move(f));
}

Bytes TerminalReply(std::uint8_t head, std::uint8_t cm, std::uint8_t pm, const Bytes& data) {
  Bytes f{head};
  PutLe32(f, static_cast<std::uint32_t>(data.size() + 12));
  f.insert(f.end(), {0x50, cm, pm, 0x00, 0x00});
  f.insert(f.end(), data.begin(), data.end());
  return WithTerminalCrc(std::move(f));
}

std::size_t TerminalRequestLength(const std::uint8_t* bytes, std::size_t count) {
  return count < 5 ? 0 : Le32(bytes + 1) + 7;
}

std::size_t TerminalReplyLength(const std::uint8_t* bytes, std::size_t count) {
  return count < 5 ? 0 : Le32(bytes + 1);
}

Bytes TaggedApdu(std::uint8_t tag) { return {0x00, 0xCA, 0x00, tag, 0x10}; }

}  // namespace bench
