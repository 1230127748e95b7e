// The reader command set: byte 2 of a request.
#pragma once
#include <cstdint>

// The value is what goes on the wire: PrepareBytes copies it into the frame unchanged and the CRC
// covers it, so a code can change only together with the reader's firmware. The normal codes are
// all different from one another and leave gaps. 0x01, 0x03 and 0x04 also exist as loader codes,
// so such a byte names a command only when the reader's mode is known.
inline constexpr std::uint8_t CMD_GET_CHIP_ID = 0x01;
inline constexpr std::uint8_t CMD_CARD_DETECT = 0x02;
inline constexpr std::uint8_t CMD_ICC_RESET = 0x03;
inline constexpr std::uint8_t CMD_ICC_APDU = 0x04;
inline constexpr std::uint8_t CMD_APDU_B = 0x06;
inline constexpr std::uint8_t CMD_ICC_POWER_DOWN = 0x07;
inline constexpr std::uint8_t CMD_SET_CARD_BAUD = 0x08;
inline constexpr std::uint8_t CMD_GET_CARD_BAUD = 0x09;
inline constexpr std::uint8_t CMD_BATCH_START = 0x0C;
inline constexpr std::uint8_t CMD_SCRIPT_READ = 0x0D;
inline constexpr std::uint8_t CMD_SCRIPT_BODY = 0x0E;
inline constexpr std::uint8_t CMD_SCRIPT_HEAD = 0x0F;
inline constexpr std::uint8_t CMD_BATCH_RESULT = 0x10;
inline constexpr std::uint8_t CMD_SCRIPT_CLEAR = 0x11;
inline constexpr std::uint8_t CMD_AUTO_ANSWER_ON = 0x12;
inline constexpr std::uint8_t CMD_AUTO_ANSWER_OFF = 0x13;
inline constexpr std::uint8_t CMD_BATCH_STATE = 0x15;
inline constexpr std::uint8_t CMD_ICC_PPS = 0x18;
inline constexpr std::uint8_t CMD_TABLE_BATCH_START = 0x1C;
inline constexpr std::uint8_t CMD_SET_READER_PARAMS = 0x20;
inline constexpr std::uint8_t CMD_GET_READER_PARAMS = 0x21;
inline constexpr std::uint8_t CMD_SET_PCSC = 0x24;
inline constexpr std::uint8_t CMD_TABLE_ERASE = 0x25;
inline constexpr std::uint8_t CMD_TABLE_BODY = 0x26;
inline constexpr std::uint8_t CMD_TABLE_HEAD = 0x27;
inline constexpr std::uint8_t CMD_ICC_RAW_RESET = 0x43;
inline constexpr std::uint8_t CMD_RF_AUTH = 0x50;
inline constexpr std::uint8_t CMD_RF_READ_BLOCK = 0x51;
inline constexpr std::uint8_t CMD_RF_CARD_INFO = 0x52;
inline constexpr std::uint8_t CMD_RF_RESET = 0x53;
inline constexpr std::uint8_t CMD_RF_APDU = 0x54;
inline constexpr std::uint8_t CMD_RF_MEM_REG_0 = 0x55;
inline constexpr std::uint8_t CMD_RF_MEM_REG_1 = 0x56;
inline constexpr std::uint8_t CMD_RF_POWER_DOWN = 0x57;
inline constexpr std::uint8_t CMD_RF_MODIFY_CODE = 0x5A;
inline constexpr std::uint8_t CMD_UL_READ_PAGE = 0x5D;
inline constexpr std::uint8_t CMD_UL_WRITE_PAGE = 0x5E;
inline constexpr std::uint8_t CMD_SAM_RESET = 0x63;
inline constexpr std::uint8_t CMD_SAM_APDU = 0x64;
inline constexpr std::uint8_t CMD_SAM_POWER_DOWN = 0x67;
inline constexpr std::uint8_t CMD_SLE4428 = 0xBE;
inline constexpr std::uint8_t CMD_SLE4442 = 0xBF;
inline constexpr std::uint8_t CMD_WRITE_GUIDE_CODE = 0xC3;
inline constexpr std::uint8_t CMD_LOOPBACK = 0xDD;
inline constexpr std::uint8_t CMD_GET_DEV_ID = 0xE1;
inline constexpr std::uint8_t CMD_SET_MAC_NO = 0xE3;
inline constexpr std::uint8_t CMD_GET_APP_VER = 0xE4;
// The data is the five bytes of BOOT_ENTRY_WORD, so the whole request is 5 + 8 = 13 bytes long.
inline constexpr std::uint8_t CMD_BOOT_ENTER = 0xE7;
// RereadRequest in frame.h spells this code and its CRC out as literal bytes, so a change here
// would not reach it.
inline constexpr std::uint8_t CMD_REREAD = 0xE8;

// In boot-loader mode, after CMD_BOOT_ENTER, three codes mean other things.
inline constexpr std::uint8_t CMD_BOOT_PAGES = 0x01;
// A full block has 3 + 128 = 131 data bytes and makes a frame of 139. The last full block of the
// largest image starts at 61440 - 128 = 61312, sent as EF 80.
inline constexpr std::uint8_t CMD_BOOT_BLOCK = 0x03;
// An image whose bytes add up to 0x12345 sends 23 45; the carry above 16 bits is dropped.
inline constexpr std::uint8_t CMD_BOOT_SUM = 0x04;
