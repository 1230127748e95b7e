// Putting a script image into the reader's script area or into a numbered table: streamed
// from script text, converted whole from a script file, or sent from an image the host holds.
#pragma once
#include <cstdint>

#include "platform/abi.h"
#include "velmara/reader_context.h"

// Every export here refuses a null context with ERR_NULL_CONTEXT and a null image with a
// length above 0 with ERR_NULL_DATA (reader_context.h), before anything is sent; a null path
// is a file that cannot be read. The downloads of a file read it once and have its whole
// image in hand before they erase anything: a file that cannot be used leaves the reader's
// script area or table as it was, with nothing sent.
extern "C" {
// Reads the file and compiles it line by line into 2048-byte portions of each part, then
// erases the script area once (a busy answer is a failure) and streams the portions, body
// then head at each flush, keeping a copy of what it sends in "head12343.bin" and
// "body12343.bin" in the current folder (one download of the process at a time uses them).
// Uses the context's t1 and t2. 0; -46 the script has an error, the copies cannot be made,
// the erase or the download failed; -38 the file cannot be read (an empty one too), nothing
// sent; -37 releasing it failed.
PLATFORM_EXPORT int PLATFORM_CDECL DownloadScript(ReaderContext* context, const char* path);

// Reads the file once, checks and converts that text whole (the body gets its reported size
// plus 1024 bytes of room), erases the script area (up to 4098 requests while the reader is
// busy), then sends the whole head and the whole body. 0; -41 the file cannot be read or the
// check failed; -46 the erase failed; -47 a chunk failed; -48 no memory for the images; -49
// the conversion failed; kDownloadImageTooLarge the image does not fit its room (nothing sent).
PLATFORM_EXPORT int PLATFORM_CDECL VLM_DownloadScriptEx(ReaderContext* context, const char* path);

// The same into table number table (its low byte is sent, no range check): the table is
// erased once, then head and body go with the table commands at t1 = t2 = 2000 ms.
PLATFORM_EXPORT int PLATFORM_CDECL VLM_DownloadScriptExByNum(ReaderContext* context, const char* path,
                                                             int table);

// Send an image the host holds in 128-byte chunks from offset 0, at t1 = t2 = 2000 ms (left so
// in the context). 0, also for a length of 0 or less; -47 when a chunk's exchange failed.
PLATFORM_EXPORT int PLATFORM_CDECL VLM_LoadScriptHead(ReaderContext* context, const unsigned char* image,
                                                      int length);
PLATFORM_EXPORT int PLATFORM_CDECL VLM_LoadScriptBody(ReaderContext* context, const unsigned char* image,
                                                      int length);
}

namespace velmara {

// Which part of a script image a chunk belongs to: 2 is the head, any other value the body.
enum FILE_TYPE : int { FILE_TYPE_BODY = 1, FILE_TYPE_HEAD = 2 };

// Result codes of the downloads.
inline constexpr int kDownloadChunkFailed = -2;     // chunk senders: transport above 3, or an exchange failed
inline constexpr int kDownloadReleaseFailed = -37;
inline constexpr int kDownloadCannotOpen = -38;
inline constexpr int kDownloadNoBuffers = -39;
inline constexpr int kDownloadBadTransport = -40;  // table erase
inline constexpr int kDownloadCheckFailed = -41;
inline constexpr int kDownloadEraseFailed = -46;
inline constexpr int kDownloadLoadFailed = -47;
inline constexpr int kDownloadNoImageMemory = -48;
inline constexpr int kDownloadConvertFailed = -49;
inline constexpr int kDownloadImageTooLarge = -50;  // the converter's kConvertImageTooLarge

// The streamed download's portion of each part.
inline constexpr int kStreamBufferSize = 2048;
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
// The streamed compile and send of script text, compiled whole before the first chunk: 0;
// the step count of a script error (nothing sent); -38, -39, -47; a chunk sender's negative
// result.
int DownloadScriptContentEx(ReaderContext* context, const char* text, int length);
// 0; -40 transport above 3; -46 the exchange failed.
int EraseTable(ReaderContext* context, std::uint8_t table);

}  // namespace velmara
