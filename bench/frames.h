// What the responder and the raw clients need of the bytes on the links beyond sim's frame
// builders (sim::RequestFrame, sim::ReplyFrame, sim::SimTerminal's frames): where a frame
// ends, and an APDU that names its sender.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

using Bytes = std::vector<std::uint8_t>;

// The reader commands that carry an APDU (contact, B slot, contactless, SAM), whose answer
// brings the request's sequence byte and APDU back.
bool IsApduCommand(std::uint8_t command);
// The total length a reader frame's header announces; 0 while fewer than 5 bytes are in.
std::size_t ReaderFrameLength(const std::uint8_t* bytes, std::size_t count);

// Terminal frames: head, little-endian length, type, cm, pm, [status,] data, CRC low first.
inline constexpr std::uint8_t kTerminalHeadIcc = 0xF2;
// Whole lengths once the first 5 bytes are in (a request counts its data + 3, a reply
// itself); 0 before.
std::size_t TerminalRequestLength(const std::uint8_t* bytes, std::size_t count);
std::size_t TerminalReplyLength(const std::uint8_t* bytes, std::size_t count);

// An APDU that names its sender: 00 CA 00 <tag> 10 (GET DATA). The responder's answer
// carries the request data back, so a caller can tell its own answer from another's.
Bytes TaggedApdu(std::uint8_t tag);

}  // namespace bench
