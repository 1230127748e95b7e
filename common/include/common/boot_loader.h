// The reader's boot loader: what both reader libraries send to replace its firmware.
#pragma once
#include <cstdint>

// The word that switches a reader into its loader (request data of CMD_BOOT_ENTER).
inline constexpr int BOOT_ENTRY_WORD_SIZE = 5;
inline constexpr std::uint8_t BOOT_ENTRY_WORD[BOOT_ENTRY_WORD_SIZE] = {'B', 'O', 'O', 'T', 'L'};

// CMD_BOOT_PAGES announces the image in pages of this size: size / 512 + 1, low 8 bits.
inline constexpr int BOOT_PAGE_SIZE = 512;
// CMD_BOOT_BLOCK carries offset (big-endian 16 bits), count and at most this many bytes.
inline constexpr int BOOT_BLOCK_SIZE = 128;
inline constexpr int BOOT_BLOCK_HEADER_SIZE = 3;
// The largest image a host sends (120 pages); offsets fit the 16-bit field.
inline constexpr int BOOT_IMAGE_CAPACITY = 61440;
// CMD_BOOT_SUM carries the low 16 bits of the sum of all image bytes, big-endian.
inline constexpr int BOOT_SUM_SIZE = 2;

static_assert(BOOT_IMAGE_CAPACITY <= 0x10000);
