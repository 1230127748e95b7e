#include "card_answer.h"

#include <cstring>

#include "common/frame.h"
#include "common/hex.h"
#include "exchange.h"
#include "krelvo/card_slots.h"

namespace {
// CLA, INS, P1, P2 and the length byte.
constexpr int kApduHeaderBytes = 5;

// Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "text" + std::string&&.
std::string Counted(int count) {
  std::string text = "(";
  text += std::to_string(count);
  text += " bytes)";
  return text;
}
}  // namespace

int CheckCardLink(const Communicator& comm, int macNo) {
  if (comm.kind == COMM_KIND_NONE) return CARD_ERR_NOT_CONNECTED;
  if (macNo < 1 || macNo > 255) return CARD_ERR_MAC_NO;
  return 0;
}

// A request that does not fit its frame buffer comes back from RunCommand with the card
// commands' own code for it.
static_assert(EXCHANGE_ERR_REQUEST_TOO_LONG == CARD_ERR_TOO_LONG);

std::string LoggedApduText(const char* apdu) {
  const int n = static_cast<int>(std::strlen(apdu));
  if (n / 2 <= kApduHeaderBytes) return apdu;
  // For 0020000108 with eight data bytes behind it, n / 2 is 13 and the log gets 0020000108(8
  // bytes).
  return std::string(apdu, 2 * kApduHeaderBytes) + Counted(n / 2 - kApduHeaderBytes);
}

std::string LoggedRequestFrame(const std::uint8_t* frame, int frameLength, int apduOffset) {
  const int dataEnd = frameLength - 3;  // CRC and end byte follow the data
  const int headerEnd = apduOffset + kApduHeaderBytes;
  if (dataEnd <= headerEnd) return HexText(frame, frameLength);
  return HexText(frame, headerEnd) + Counted(dataEnd - headerEnd) + HexText(frame + dataEnd, 3);
}
