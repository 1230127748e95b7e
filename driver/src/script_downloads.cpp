/*
 * Loads scripts into a reader by two routes, both sending head and body images as chunks that
 * carry their own offset. One route compiles script text line by line and sends the image while it
 * is still growing; the other converts the whole file first and contacts the reader only once that
 * has succeeded. The exported downloads erase the target before they load it. Every request is
 * built in the same ReaderContext, so each one overwrites the command, data and length of the one
 * before, and the result length must be read before the next request.
 */
#include "velmara/script_downloads.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/commands.h"
#include "common/script_compiler.h"
#include "platform/fs.h"
#include "platform/time.h"
#include "velmara/executor.h"
#include "velmara/script_checker.h"
#include "velmara/script_converter.h"

namespace velmara {
namespace {

constexpr int kOffsetSize = 4;
constexpr std::uint8_t kHighestTransport = VLM_TRANSPORT_UDP;

// Most significant byte first, whatever the host's byte order: 0x00012C00 becomes 00 01 2C 00.
void PutOffset(std::uint8_t* at, std::uint32_t offset) {
  at[0] = static_cast<std::uint8_t>(offset >> 24);
  at[1] = static_cast<std::uint8_t>(offset >> 16);
  at[2] = static_cast<std::uint8_t>(offset >> 8);
  at[3] = static_cast<std::uint8_t>(offset);
}

// Puts one chunk request into the context, [table;] offset, bytes, and runs the executor.
int SendChunk(ReaderContext* c, std::uint8_t command, const std::uint8_t* table, std::uint32_t offset,
              const std::uint8_t* bytes, int count) {
  int at = 0;
  // With a table byte the offset sits in data[1..4] and the payload starts at 5; without one they
  // start at 0 and 4.
  if (table != nullptr) c->data[at++] = *table;
  PutOffset(c->data + at, offset);
  at += kOffsetSize;
  std::memcpy(c->data + at, bytes, static_cast<std::size_t>(count));
  c->command = command;
  c->dataLength = static_cast<std::uint16_t>(at + count);
  return VLM_PubCommandsThread(c);
}

// Expects position below length, which the loops guarantee, so a chunk is never empty. An image of
// two full chunks and 10 bytes gives kChunkSize, kChunkSize, 10.
int ChunkAt(int position, int length) {
  return length - position > kChunkSize ? kChunkSize : length - position;
}

// The chunk senders' loop: a 2 ms pause after each chunk, the status byte not examined.
int SendPaced(ReaderContext* c, std::uint8_t command, const std::uint8_t* table, const std::uint8_t* bytes,
              int length, std::uint32_t offset) {
  if (c->transport > kHighestTransport) return kDownloadChunkFailed;
  if (length > 0 && bytes == nullptr) return kDownloadChunkFailed;
  // A length of 0 or less sends nothing and counts as success, which lets FlushPart pass an empty
  // part.
  for (int p = 0; p < length;) {
    const int n = ChunkAt(p, length);
    const int r = SendChunk(c, command, table, offset, bytes + p, n);
    // A negative result length wins over the executor's own return value and goes to the caller
    // unchanged, without the pause.
    if (c->resultLength < 0) return c->resultLength;
    platform::SleepMs(kChunkPauseMs);
    if (r != 0) return kDownloadChunkFailed;
    // The offset is the place in the reader and p the place in this buffer; they differ whenever a
    // caller continues an image begun earlier.
    offset += static_cast<std::uint32_t>(n);
    p += n;
  }
  return 0;
}

// The load exports' and the table form's loop: no pause, any executor failure is -47.
int SendUnpaced(ReaderContext* c, std::uint8_t command, const std::uint8_t* table, const std::uint8_t* bytes,
                int length) {
  if (length > 0 && bytes == nullptr) return kDownloadLoadFailed;
  for (int p = 0; p < length;) {
    const int n = ChunkAt(p, length);
    // The position doubles as the offset, so the buffer must hold the image from its very start.
    if (SendChunk(c, command, table, static_cast<std::uint32_t>(p), bytes + p, n) != 0) {
      return kDownloadLoadFailed;
    }
    p += n;
  }
  return 0;
}

int LoadImage(ReaderContext* c, std::uint8_t command, const unsigned char* image, int length) {
  // Both limits stay in the context after the load.
  c->t1 = kLoadTimeLimitMs;
  c->t2 = kLoadTimeLimitMs;
  return SendUnpaced(c, command, nullptr, image, length);
}

// Closes both copy files on every way out of the streamed download.
struct CopyFiles {
  std::FILE* head = nullptr;
  std::FILE* body = nullptr;
  ~CopyFiles() {
    if (head != nullptr) std::fclose(head);
    if (body != nullptr) std::fclose(body);
  }
};

void Append(std::FILE* f, const std::uint8_t* bytes, int count) {
  // An empty part leaves its copy file untouched.
  if (count <= 0) return;
  std::fwrite(bytes, 1, static_cast<std::size_t>(count), f);
  std::fflush(f);
}

// One part of the streamed image: its buffer, the bytes in it and where it goes next.
struct StreamPart {
  std::unique_ptr<std::uint8_t[]> buffer;
  // The next compiled line is written at buffer + used.
  int used = 0;
  std::uint32_t offset = 0;
};

// Copies and sends what a part holds, then starts it afresh.
int FlushPart(ReaderContext* c, int type, StreamPart& part, std::FILE* copy) {
  Append(copy, part.buffer.get(), part.used);
  const int r = DownloadBinEx(c, type, part.buffer.get(), part.used, part.offset);
  // The part moves on even when sending failed, so callers must stop on a negative result. Flushes
  // of 3000 and then 500 bytes go to offsets 0 and 3000, leaving 3500 for the next.
  part.offset += static_cast<std::uint32_t>(part.used);
  part.used = 0;
  return r;
}

// Erase of the converted download: repeated while the reader answers busy.
int EraseScriptArea(ReaderContext* c) {
  for (int busy = 0;;) {
    c->command = CMD_SCRIPT_CLEAR;
    c->dataLength = 0;
    if (VLM_PubCommandsThread(c) != 0) return kDownloadEraseFailed;
    if (c->resultLength == 0) return 0;
    if (c->resultLength < 0) return kDownloadEraseFailed;
    // A positive result length counts as busy. With a limit of 3, the fourth busy answer gives up.
    if (++busy > kEraseBusyLimit) return kDownloadEraseFailed;
  }
}

// The image buffers of the converted download, sized from the size query.
struct ConvertedImage {
  std::unique_ptr<unsigned char[]> head;
  std::unique_ptr<unsigned char[]> body;
  int headLength = 0;
  int bodyLength = 0;
};

// Steps 1 to 4 of the converted downloads: check, size, buffers, conversion.
int Convert(const char* path, ConvertedImage& image) {
  if (VLM_CheckScript(path) < 0) return kDownloadCheckFailed;
  int headSize = 0;
  int bodySize = 0;
  const int sized = VLM_CheckSrpHBSize(path, &headSize, &bodySize);
  // The sizes are 0 after a failed query and must not size anything then.
  if (sized == kConvertNoMemory) return kDownloadNoImageMemory;
  if (sized != kConvertOk || headSize < 0 || bodySize < 0) return kDownloadConvertFailed;
  // The extra byte keeps the request above zero when the script has no head.
  image.head.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(headSize) + 1]);
  image.body.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(bodySize) + kBodySlack]);
  if (!image.head || !image.body) return kDownloadNoImageMemory;
  // The lengths set here, not the queried sizes, decide how much is sent later.
  if (VLM_ConverScript(path, image.head.get(), &image.headLength, image.body.get(), &image.bodyLength) < 0) {
    return kDownloadConvertFailed;
  }
  return 0;
}

// The script file's whole text; -38 when it cannot be had (an empty file too), -37 when
// closing it fails.
int ReadScriptFile(const char* path, std::vector<char>& text) {
  if (path == nullptr) return kDownloadCannotOpen;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return kDownloadCannotOpen;
  int result = 0;
  if (std::fseek(f, 0, SEEK_END) != 0) result = kDownloadCannotOpen;
  const long size = result == 0 ? std::ftell(f) : -1;
  // The upper bound matters because the caller passes the size on as an int. A failed seek or tell
  // arrives here as -1.
  if (size <= 0 || size > INT32_MAX || std::fseek(f, 0, SEEK_SET) != 0) {
    result = kDownloadCannotOpen;
  } else {
    text.resize(static_cast<std::size_t>(size));
    if (std::fread(text.data(), 1, text.size(), f) != text.size()) result = kDownloadCannotOpen;
  }
  // An earlier failure keeps its own code; when only the close fails, the text is already
  // complete.
  if (std::fclose(f) != 0 && result == 0) result = kDownloadReleaseFailed;
  return result;
}

}  // namespace

int DownloadBinEx(ReaderContext* c, int type, const std::uint8_t* bytes, int length, std::uint32_t offset) {
  // Any type other than FILE_TYPE_HEAD is sent as body.
  const std::uint8_t command = type == FILE_TYPE_HEAD ? CMD_SCRIPT_HEAD : CMD_SCRIPT_BODY;
  return SendPaced(c, command, nullptr, bytes, length, offset);
}

int DownloadTableBin(ReaderContext* c, int type, const std::uint8_t* bytes, int length, std::uint32_t offset,
                     std::uint8_t table) {
  const std::uint8_t command = type == FILE_TYPE_HEAD ? CMD_TABLE_HEAD : CMD_TABLE_BODY;
  return SendPaced(c, command, &table, bytes, length, offset);
}

// Returns 0 on success, an error code, or the step at which compiling stopped. A step is one
// compile call, not one line: if the fourth line finds the buffers full and is tried again, an
// error in it returns 5.
int DownloadScriptContentEx(ReaderContext* c, const char* text, int length) {
  ScriptCompiler compiler(ScriptBuild::Velmara);
  compiler.SetContent(text, length);

  StreamPart head;
  StreamPart body;
  head.buffer.reset(new (std::nothrow) std::uint8_t[kStreamBufferSize]);
  body.buffer.reset(new (std::nothrow) std::uint8_t[kStreamBufferSize]);
  if (!head.buffer || !body.buffer) return kDownloadNoBuffers;

  // Fresh and owner-only: the copies hold the APDUs, and those can carry keys.
  CopyFiles copies;
  copies.head = platform::CreateFreshPrivate(kHeadCopyFile);
  copies.body = platform::CreateFreshPrivate(kBodyCopyFile);
  if (copies.head == nullptr || copies.body == nullptr) return kDownloadCannotOpen;

  for (int step = 1;; ++step) {
    // The rooms go in as free space and come back as bytes produced: with 100 bytes used and 20
    // returned, used becomes 120.
    int headRoom = kStreamBufferSize - head.used;
    int bodyRoom = kStreamBufferSize - body.used;
    const int r = compiler.CompileNextContentLine(head.buffer.get() + head.used, headRoom,
                                                  body.buffer.get() + body.used, bodyRoom);
    if (r == SCRIPT_LINE_DONE) {
      head.used += headRoom;
      body.used += bodyRoom;
    } else if (r == SCRIPT_BUFFER_FULL) {
      // A line that does not fit even empty buffers would come back for ever.
      if (head.used == 0 && body.used == 0) return step;
      // Both parts are flushed even if only one ran out, and the same line is then compiled again
      // into empty buffers.
      if (FlushPart(c, FILE_TYPE_BODY, body, copies.body) < 0) return kDownloadLoadFailed;
      if (FlushPart(c, FILE_TYPE_HEAD, head, copies.head) < 0) return kDownloadLoadFailed;
    } else if (r == SCRIPT_SYNTAX_ERROR) {
      return step;
    } else {
      // Any other result ends the script, so whatever is still buffered goes out now.
      const int sent = FlushPart(c, FILE_TYPE_BODY, body, copies.body);
      if (sent < 0) return sent;
      return FlushPart(c, FILE_TYPE_HEAD, head, copies.head);
    }
  }
}

int EraseTable(ReaderContext* c, std::uint8_t table) {
  // Refused before the context is changed.
  if (c->transport > kHighestTransport) return kDownloadBadTransport;
  c->command = CMD_TABLE_ERASE;
  c->data[0] = table;
  c->dataLength = 1;
  return VLM_PubCommandsThread(c) != 0 ? kDownloadEraseFailed : 0;
}

}  // namespace velmara

using namespace velmara;

extern "C" int PLATFORM_CDECL DownloadScript(ReaderContext* context, const char* path) {
  // The area is erased before the file is looked at, so a missing file leaves it empty.
  context->command = CMD_SCRIPT_CLEAR;
  context->dataLength = 0;
  // Unlike EraseScriptArea this tries once, so any non-zero result length ends the download.
  if (VLM_PubCommandsThread(context) != 0 || context->resultLength != 0) return kDownloadEraseFailed;

  std::vector<char> text;
  const int read = ReadScriptFile(path, text);
  // A failed close does not stop the download; its code is returned once the text has been sent.
  if (read == kDownloadCannotOpen) return read;
  if (DownloadScriptContentEx(context, text.data(), static_cast<int>(text.size())) != 0) {
    return kDownloadEraseFailed;
  }
  return read;
}

extern "C" int PLATFORM_CDECL VLM_DownloadScriptEx(ReaderContext* context, const char* path) {
  ConvertedImage image;
  // Conversion comes before the erase, so a script that fails to convert leaves the reader's
  // present one in place.
  const int converted = Convert(path, image);
  if (converted != 0) return converted;
  if (EraseScriptArea(context) != 0) return kDownloadEraseFailed;
  if (VLM_LoadScriptHead(context, image.head.get(), image.headLength) < 0) return kDownloadLoadFailed;
  if (VLM_LoadScriptBody(context, image.body.get(), image.bodyLength) < 0) return kDownloadLoadFailed;
  return 0;
}

extern "C" int PLATFORM_CDECL VLM_DownloadScriptExByNum(ReaderContext* context, const char* path, int table) {
  ConvertedImage image;
  const int converted = Convert(path, image);
  if (converted != 0) return converted;
  // Only the low byte selects the table: 258 means table 2.
  const auto number = static_cast<std::uint8_t>(table & 0xFF);
  if (EraseTable(context, number) < 0) return kDownloadEraseFailed;
  // Set after the erase, which therefore runs under the caller's own limits.
  context->t1 = kLoadTimeLimitMs;
  context->t2 = kLoadTimeLimitMs;
  if (SendUnpaced(context, CMD_TABLE_HEAD, &number, image.head.get(), image.headLength) != 0) {
    return kDownloadLoadFailed;
  }
  if (SendUnpaced(context, CMD_TABLE_BODY, &number, image.body.get(), image.bodyLength) != 0) {
    return kDownloadLoadFailed;
  }
  return 0;
}

extern "C" int PLATFORM_CDECL VLM_LoadScriptHead(ReaderContext* context, const unsigned char* image, int length) {
  return LoadImage(context, CMD_SCRIPT_HEAD, image, length);
}

extern "C" int PLATFORM_CDECL VLM_LoadScriptBody(ReaderContext* context, const unsigned char* image, int length) {
  return LoadImage(context, CMD_SCRIPT_BODY, image, length);
}
