/*
 * Works out where a frame ends from its first bytes, with 0 meaning that too few have arrived to
 * tell.
 */
#include "frames.h"

#include "common/commands.h"
#include "common/frame.h"

namespace bench {

namespace {

// The cast keeps a top byte of 0x80 or more from being shifted into int's sign bit.
std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

bool IsApduCommand(std::uint8_t command) {
  return command == CMD_ICC_APDU || command == CMD_APDU_B || command == CMD_RF_APDU || command == CMD_SAM_APDU;
}

std::size_t ReaderFrameLength(const std::uint8_t* bytes, std::size_t count) {
  return count < FRAME_HEADER_SIZE ? 0 : static_cast<std::size_t>(FrameLengthFromHeader(bytes));
}

std::size_t TerminalRequestLength(const std::uint8_t* bytes, std::size_t count) {
  // With 5 data bytes the field holds 8, and head 1 + length 4 + CRC 2 make 15.
  return count < 5 ? 0 : Le32(bytes + 1) + 7;
}

std::size_t TerminalReplyLength(const std::uint8_t* bytes, std::size_t count) {
  return count < 5 ? 0 : Le32(bytes + 1);
}

Bytes TaggedApdu(std::uint8_t tag) { return {0x00, 0xCA, 0x00, tag, 0x10}; }

}  // namespace bench
