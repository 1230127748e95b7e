#include "common/hex.h"

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// Lower case is first moved to upper case: 'b' is 0x62, becomes 0x42, and less 0x37 gives 11.
unsigned Nibble(unsigned char c) {
  if (c >= 0x61) c = static_cast<unsigned char>(c - 0x20);
  return (c > 0x39 ? c - 0x37u : c - 0x30u) & 0x0F;
}

}  // namespace

extern "C" void PLATFORM_CDECL SVC_DSP_2_HEX(const char* text, unsigned char* bytes, int n) {
  if (text == nullptr || bytes == nullptr) return;
  for (int i = 0; i < n; ++i) {
    const auto c1 = static_cast<unsigned char>(text[2 * i]);
    const auto c2 = static_cast<unsigned char>(text[2 * i + 1]);
    bytes[i] = static_cast<unsigned char>(Nibble(c1) << 4 | Nibble(c2));
  }
}

extern "C" int PLATFORM_CDECL SVC_HEX_2_DSP(const unsigned char* bytes, char* text, int n) {
  if (n <= 0 || bytes == nullptr || text == nullptr) return 0;
  for (int i = 0; i < n; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return n;
}

std::string HexText(const std::uint8_t* bytes, int count) {
  std::string text(count > 0 ? static_cast<std::size_t>(count) * 2 : 0, '\0');
  if (count > 0) SVC_HEX_2_DSP(bytes, text.data(), count);
  return text;
}
