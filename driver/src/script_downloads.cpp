#include "script_downloads_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "common/commands.h"
#include "common/guarded.h"
#include "common/script_compiler.h"
#include "platform/fs.h"
#include "platform/time.h"
#include "run_command.h"
#include "script_checker_internal.h"
#include "script_converter_internal.h"
#include "script_file.h"
#include "velmara/executor.h"

namespace velmara {
namespace {

static_assert(kDownloadImageTooLarge == kConvertImageTooLarge);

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

// An image from offset 0 at the load exports' limits, into the script area or a table.
int LoadImage(ReaderContext* c, std::uint8_t command, const std::uint8_t* table, const unsigned char* image,
              int length) {
  if (c == nullptr) return ERR_NULL_CONTEXT;
  if (image == nullptr && length > 0) return ERR_NULL_DATA;
  c->t1 = kLoadTimeLimitMs;
  c->t2 = kLoadTimeLimitMs;
  return SendUnpaced(c, command, table, image, length);
}

// Two streamed downloads of one process would otherwise write one pair of copy files at
// the same time; whoever holds this has the pair from emptying it to its last append.
std::mutex copyFilesLock;

// The copy files of one streamed download, the lock on them held for as long; both are
// closed on every way out.
struct CopyFiles {
  std::lock_guard<std::mutex> hold{copyFilesLock};
  std::FILE* head = nullptr;
  std::FILE* body = nullptr;
  ~CopyFiles() {
    if (head != nullptr) std::fclose(head);
    if (body != nullptr) std::fclose(body);
  }
  // Fresh and owner-only: the copies hold the APDUs, and those can carry keys.
  bool Open() {
    head = platform::CreateFreshPrivate(kHeadCopyFile);
    body = platform::CreateFreshPrivate(kBodyCopyFile);
    return head != nullptr && body != nullptr;
  }
};

void Append(std::FILE* f, const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return;
  std::fwrite(bytes, 1, count, f);
  std::fflush(f);
}

// Compiles the text in 2048-byte portions of each part, as they will be sent: 0; the step
// count of a script error; -39 when the portions or the image cannot be had.
int CompileStreamed(const char* text, int length, ScriptLoads& image) {
  ScriptCompiler compiler(ScriptBuild::Velmara);
  compiler.SetContent(text, length);
  return CompileIntoLoads(compiler, image, kDownloadNoBuffers);
}

// Sends the compiled portions at running offsets, appending each to its copy file: 0; -47
// when a flush before the last fails; the last flush's body result when negative, else its
// head result.
int SendStreamed(ReaderContext* c, const ScriptLoads& image, const CopyFiles& copies) {
  std::uint32_t bodyOffset = 0;
  std::uint32_t headOffset = 0;
  for (std::size_t i = 0; i < image.loads.size(); ++i) {
    const ScriptLoads::Load& f = image.loads[i];
    const bool last = i + 1 == image.loads.size();
    const std::uint8_t* body = image.body.data() + bodyOffset;
    const std::uint8_t* head = image.head.data() + headOffset;
    Append(copies.body, body, f.body);
    const int sentBody = DownloadBinEx(c, FILE_TYPE_BODY, body, static_cast<int>(f.body), bodyOffset);
    if (sentBody < 0) return last ? sentBody : kDownloadLoadFailed;
    Append(copies.head, head, f.head);
    const int sentHead = DownloadBinEx(c, FILE_TYPE_HEAD, head, static_cast<int>(f.head), headOffset);
    if (last) return sentHead;
    if (sentHead < 0) return kDownloadLoadFailed;
    bodyOffset += static_cast<std::uint32_t>(f.body);
    headOffset += static_cast<std::uint32_t>(f.head);
  }
  return 0;
}

// Erase of the converted download: repeated while the reader answers busy.
int EraseScriptArea(ReaderContext* c) {
  for (int busy = 0;;) {
    if (RunCommand(c, CMD_SCRIPT_CLEAR) != 0) return kDownloadEraseFailed;
    if (c->resultLength == 0) return 0;
    if (c->resultLength < 0) return kDownloadEraseFailed;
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

// Steps 1 to 4 of the converted downloads, on one read of the file: check, size, buffers,
// conversion. Nothing is sent before the whole image is in hand.
int Convert(const char* path, ConvertedImage& image) {
  ScriptText text;
  const int read = scriptFileReader(path, text);
  if (read == kConvertNoMemory) return kDownloadNoImageMemory;
  // A file that cannot be read cannot be checked either.
  if (read != kConvertOk) return kDownloadCheckFailed;
  if (CheckScriptText(text.bytes.get(), text.length) < 0) return kDownloadCheckFailed;
  int headSize = 0;
  int bodySize = 0;
  if (ScriptImageSizes(text, headSize, bodySize) != kConvertOk) return kDownloadNoImageMemory;
  const std::size_t headRoom = static_cast<std::size_t>(headSize);
  const std::size_t bodyRoom = static_cast<std::size_t>(bodySize) + kBodySlack;
  image.head.reset(new (std::nothrow) unsigned char[headRoom]);
  image.body.reset(new (std::nothrow) unsigned char[bodyRoom]);
  if (!image.head || !image.body) return kDownloadNoImageMemory;
  const int converted = ConvertScriptText(text, image.head.get(), headSize, image.body.get(),
                                          static_cast<int>(bodyRoom), image.headLength, image.bodyLength);
  if (converted == kConvertImageTooLarge) return kDownloadImageTooLarge;
  return converted != kConvertOk ? kDownloadConvertFailed : 0;
}

// The converted downloads into the script area (no table) or a table: the file converted
// whole, then the erase, the head and the body.
int DownloadConverted(ReaderContext* c, const char* path, const std::uint8_t* table) {
  ConvertedImage image;
  const int converted = Convert(path, image);
  if (converted != 0) return converted;
  const int erased = table == nullptr ? EraseScriptArea(c) : EraseTable(c, *table);
  if (erased != 0) return kDownloadEraseFailed;
  const std::uint8_t headCommand = table == nullptr ? CMD_SCRIPT_HEAD : CMD_TABLE_HEAD;
  const std::uint8_t bodyCommand = table == nullptr ? CMD_SCRIPT_BODY : CMD_TABLE_BODY;
  if (LoadImage(c, headCommand, table, image.head.get(), image.headLength) != 0) return kDownloadLoadFailed;
  if (LoadImage(c, bodyCommand, table, image.body.get(), image.bodyLength) != 0) return kDownloadLoadFailed;
  return 0;
}

// The streamed download's text: 0; -38 when it cannot be had (an empty file too), -37 when
// closing it fails.
int ReadDownloadText(const char* path, ScriptFile& text) {
  if (ReadScriptFile(path, INT32_MAX, text) != ScriptFileStatus::kOk) return kDownloadCannotOpen;
  // An empty file, or one cut while it was read, has nothing or not all of it to send.
  if (text.size == 0 || text.length != text.size) return kDownloadCannotOpen;
  return text.closeFailed ? kDownloadReleaseFailed : 0;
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

int EraseTable(ReaderContext* c, std::uint8_t table) {
  if (c->transport > kHighestTransport) return kDownloadBadTransport;
  return RunCommand(c, CMD_TABLE_ERASE, &table, sizeof table) != 0 ? kDownloadEraseFailed : 0;
}

}  // namespace velmara

using namespace velmara;

// What can fail by exception here (a copy file's name, the copy files' lock) fails before
// anything is sent.
extern "C" int PLATFORM_CDECL DownloadScript(ReaderContext* context, const char* path) {
  if (context == nullptr) return ERR_NULL_CONTEXT;
  return Guarded(kDownloadEraseFailed, [context, path] {
    // The whole image is compiled before the area is erased: a file that cannot be used
    // leaves the reader's script as it was.
    ScriptFile text;
    const int read = ReadDownloadText(path, text);
    if (read == kDownloadCannotOpen) return read;
    ScriptLoads image;
    if (CompileStreamed(text.bytes.get(), static_cast<int>(text.length), image) != 0)
      return kDownloadEraseFailed;

    CopyFiles copies;
    if (!copies.Open()) return kDownloadEraseFailed;
    // A busy answer is a failure here.
    if (RunCommand(context, CMD_SCRIPT_CLEAR) != 0 || context->resultLength != 0)
      return kDownloadEraseFailed;
    if (SendStreamed(context, image, copies) != 0) return kDownloadEraseFailed;
    return read;
  });
}

extern "C" int PLATFORM_CDECL VLM_DownloadScriptEx(ReaderContext* context, const char* path) {
  if (context == nullptr) return ERR_NULL_CONTEXT;
  return Guarded(kDownloadNoImageMemory,
                 [context, path] { return DownloadConverted(context, path, nullptr); });
}

extern "C" int PLATFORM_CDECL VLM_DownloadScriptExByNum(ReaderContext* context, const char* path, int table) {
  if (context == nullptr) return ERR_NULL_CONTEXT;
  const auto number = static_cast<std::uint8_t>(table & 0xFF);
  return Guarded(kDownloadNoImageMemory, [&] { return DownloadConverted(context, path, &number); });
}

extern "C" int PLATFORM_CDECL VLM_LoadScriptHead(ReaderContext* context, const unsigned char* image, int length) {
  return LoadImage(context, CMD_SCRIPT_HEAD, nullptr, image, length);
}

extern "C" int PLATFORM_CDECL VLM_LoadScriptBody(ReaderContext* context, const unsigned char* image, int length) {
  return LoadImage(context, CMD_SCRIPT_BODY, nullptr, image, length);
}
