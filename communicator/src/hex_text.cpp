#include "hex_text_internal.h"

#include "common/hex.h"

namespace {

// BytesToHexString converts through a small stack buffer, this many bytes at a time.
constexpr int kHexPieceBytes = 60;

}  // namespace

PLATFORM_EXPORT void PLATFORM_CDECL KV_Str2Hex(unsigned char* bytes, const unsigned char* text,
                                               int textLength) {
  if (bytes == nullptr || text == nullptr) return;
  SVC_DSP_2_HEX(reinterpret_cast<const char*>(text), bytes, textLength / 2);
}

PLATFORM_EXPORT void PLATFORM_CDECL KV_Hex2Str(unsigned char* text, const unsigned char* bytes,
                                               int byteCount) {
  if (text == nullptr || bytes == nullptr) return;
  SVC_HEX_2_DSP(bytes, reinterpret_cast<char*>(text), byteCount);
}

void BytesToHexString(const std::vector<unsigned char>& bytes, Krelvo::string& text) {
  text = "";
  char piece[2 * kHexPieceBytes + 1];
  const std::size_t total = bytes.size();
  for (std::size_t done = 0; done < total;) {
    const std::size_t rest = total - done;
    // 100 bytes go as pieces of 60 and 40; piece holds 120 digits and the terminator.
    const int count = rest < kHexPieceBytes ? static_cast<int>(rest) : kHexPieceBytes;
    SVC_HEX_2_DSP(bytes.data() + done, piece, count);
    piece[2 * count] = '\0';
    text += piece;
    done += static_cast<std::size_t>(count);
  }
}

// Closes up in place, so no work buffer limits the length.
int RemoveSpaces(char* text, int length) {
  // kept never passes i, so no unread character is overwritten. text needs length + 1 places for
  // the terminator.
  int kept = 0;
  for (int i = 0; i < length; ++i) {
    if (text[i] != ' ') text[kept++] = text[i];
  }
  text[kept] = '\0';
  return kept;
}
