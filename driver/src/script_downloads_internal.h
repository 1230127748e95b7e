// The downloads' sizes, time limits and chunk senders (their codes are in result_codes.h).
#pragma once
#include <cstdint>

#include "platform/abi.h"
#include "result_codes.h"
#include "velmara/script_downloads.h"

namespace velmara {

// Which part of a script image a chunk belongs to: 2 is the head, any other value the body.
enum FILE_TYPE : int { FILE_TYPE_BODY = 1, FILE_TYPE_HEAD = 2 };

// Bytes of image per chunk, and the room the converted body gets beyond its reported size.
inline constexpr int kChunkSize = 128;
inline constexpr int kBodySlack = 1024;
// Time limits of the load exports and of table chunks.
inline constexpr int kLoadTimeLimitMs = 2000;
// The pause after each chunk of the chunk senders.
inline constexpr int kChunkPauseMs = 2;
// Busy answers the erase of the converted download takes before it gives up.
inline constexpr int kEraseBusyLimit = 4097;

// The copy files of the streamed download; callers look for them under these names.
inline constexpr const char* kHeadCopyFile = "head12343.bin";
inline constexpr const char* kBodyCopyFile = "body12343.bin";

// Chunk senders: 0x0F / 0x0E (tables 0x27 / 0x26 with the table number in front of the
// offset), a 2 ms pause after each chunk. 0; -2; or a negative resultLength.
int DownloadBinEx(ReaderContext* context, int type, const std::uint8_t* bytes, int length, std::uint32_t offset);
int DownloadTableBin(ReaderContext* context, int type, const std::uint8_t* bytes, int length,
                     std::uint32_t offset, std::uint8_t table);
// 0; -40 transport above 3; -46 the exchange failed.
int EraseTable(ReaderContext* context, std::uint8_t table);

}  // namespace velmara
