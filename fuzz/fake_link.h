// An in-process stand-in for the serial ports, the sockets and the clock of the platform
// layer, for the fuzz targets that drive the libraries' exports. The reader (or terminal)
// is a script of reactions: each request written to the link puts the next reaction's
// bytes on the input side, as a device answering it would. Reads take what is there; with
// nothing left they come back empty and the clock moves on, so every wait of the libraries
// runs out at once instead of in real time.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace fake_link {

// Forgets the script, what was written and the input not yet read; the clock runs on.
void Reset();
// The bytes that answer the next request still unanswered.
void AddReaction(std::vector<std::uint8_t> bytes);
// The same, made from the request when it comes (a device echoes some of its bytes).
using Reactor = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& request)>;
void AddReaction(Reactor reactor);
// Every read takes at most this many bytes (0: all that wait), as a link that delivers
// in pieces.
void SetReadPiece(std::uint32_t bytes);
// A socket peer that closes the connection once the script is used up.
void CloseWhenDone(bool close);
// Every request written since the last Reset, in order.
const std::vector<std::vector<std::uint8_t>>& Requests();

// The socket the fake hands out for every TCP or UDP socket.
inline constexpr std::intptr_t kSocket = 77;

}  // namespace fake_link
