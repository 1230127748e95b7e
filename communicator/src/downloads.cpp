// Scripts and tables into the reader's script memory, and reading that memory back.
#include "krelvo/downloads.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "card_answer.h"
#include "common/commands.h"
#include "common/frame.h"
#include "common/hex.h"
#include "common/script_compiler.h"
#include "downloads_internal.h"
#include "exchange.h"
#include "export_guard.h"
#include "log_file.h"
#include "platform/time.h"
#include "settings.h"

namespace {

// Frame buffers, which also take the answer: their sizes bound the answers taken.
constexpr int kChunkCapacity = 150;
constexpr int kEraseTableCapacity = 64;
constexpr int kClearCapacity = 32;
constexpr int kReadCapacity = 300;
// Pieces in which a file is read into memory.
constexpr int kFilePieceSize = 4096;
// Bytes of one read-back request of GetScriptBinData, and the buffer each is read into.
constexpr int kReadPiece = 32;
constexpr int kReadWorkSize = 128;
// The reader needs a moment after each chunk before it takes the next.
constexpr std::uint32_t kChunkPauseMs = 10;
// Busy answers that an erase of the script area may take; a reader that stays busy longer
// is taken as one that will never finish.
constexpr int kMaxEraseBusyAnswers = 4097;
constexpr int kLoadScriptRetryOn = 1;
constexpr std::uint8_t kMacNoTransfers = MAC_NO_ANY;
// A request that does not fit its frame buffer comes back from RunCommand with this family's
// own code for it.
static_assert(EXCHANGE_ERR_REQUEST_TOO_LONG == DOWNLOAD_ERR_TOO_LONG);

// The most bytes of body and head that the tables up to lastTable may take. Rows must be sorted by
// lastTable, since LimitOf takes the first that matches.
struct TableLimit {
  int lastTable;
  unsigned int body;
  unsigned int head;
};
constexpr TableLimit kTableLimits[] = {
    {1, 0x6FFF8, 0xFFA0},
    {9, 0x1BFF8, 0x3FC0},
    {DOWNLOAD_TABLE_COUNT - 1, 0x6FF8, 0xFA0},
};

// Tables 0 and 1 use the first row, 2 to 9 the second and the rest the third; the last row also
// serves numbers past the end.
const TableLimit& LimitOf(int table) {
  for (const auto& limit : kTableLimits)
    if (table <= limit.lastTable) return limit;
  return kTableLimits[std::size(kTableLimits) - 1];
}

// Highest byte first: 0x0001BFF8 is written as 00 01 BF F8.
void PutBigEndian32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

// One chunk at offset, with the table number in front for the table commands.
int SendChunk(Communicator& comm, std::uint8_t command, const int* table, std::uint32_t offset,
              const std::uint8_t* bytes, int count, int macNo) {
  std::uint8_t data[1 + 4 + DOWNLOAD_CHUNK_SIZE];
  int n = 0;
  if (table != nullptr) data[n++] = Low(*table);
  PutBigEndian32(data + n, offset);
  n += 4;
  std::memcpy(data + n, bytes, static_cast<std::size_t>(count));
  n += count;
  std::uint8_t buffer[kChunkCapacity];
  const AnswerView answer = RunCommand(comm, Low(macNo), command, data, n, buffer, sizeof buffer, comm.responseTimeout);
  const int r = answer.Outcome(DOWNLOAD_ERR_REFUSED);
  if (r < 0) return r;
  platform::SleepMs(kChunkPauseMs);
  return answer.status != MARK_OK ? DOWNLOAD_ERR_REFUSED : 0;
}

int SendChunks(Communicator& comm, std::uint8_t command, const int* table, const std::uint8_t* data,
               unsigned int length, std::uint32_t startOffset, int macNo) {
  if (int check = CheckCardLink(comm, macNo)) return check;
  // Bytes announced but not there are as unusable as a file that does not open.
  if (data == nullptr && length > 0) return DOWNLOAD_ERR_FILE;
  std::uint32_t offset = startOffset;
  for (unsigned int p = 0; p < length;) {
    const int count = static_cast<int>(std::min<unsigned int>(DOWNLOAD_CHUNK_SIZE, length - p));
    if (int r = SendChunk(comm, command, table, offset, data + p, count, macNo)) return r;
    p += static_cast<unsigned int>(count);
    offset += static_cast<std::uint32_t>(count);
  }
  return 0;
}

// Compiles the whole text in memory line by line through two buffers, as they would be sent
// whenever one fills; table < 0 means the script area. 0, the step count at a bad line,
// -15 or -16 for a table, -12 when memory runs short.
int CompileStream(const char* text, int length, int table, ScriptLoads& image) {
  ScriptCompiler compiler;
  compiler.SetContent(text, length);
  if (table < 0) return CompileIntoLoads(compiler, image, DOWNLOAD_ERR_TOO_LONG);
  return CompileIntoLoads(compiler, image, DOWNLOAD_ERR_TOO_LONG, [table](std::size_t body, std::size_t head) {
    if (table >= DOWNLOAD_TABLE_COUNT) return DOWNLOAD_ERR_TABLE_NUMBER;
    const TableLimit& limit = LimitOf(table);
    return body > limit.body || head > limit.head ? DOWNLOAD_ERR_TABLE_FULL : 0;
  });
}

// Sends each load of a compiled image, body then head, at the running offsets: the head
// transfer's result of the last load, or the first negative result.
int SendStream(Communicator& comm, const ScriptLoads& image, int table) {
  const auto send = [&](int type, const std::vector<std::uint8_t>& part, std::size_t from, std::size_t to) {
    const std::uint8_t* bytes = part.data() + from;
    const auto count = static_cast<unsigned int>(to - from);
    if (table < 0)
      return DownloadBinEx(comm, type, reinterpret_cast<const char*>(bytes), count, static_cast<int>(from),
                           kMacNoTransfers);
    return DownloadTableBin(comm, Low(table), type, bytes, count, static_cast<unsigned int>(from), kMacNoTransfers);
  };
  std::size_t bodyFrom = 0, headFrom = 0;
  int r = 0;
  for (const ScriptLoads::Load& load : image.loads) {
    if (int s = send(FILE_BODY, image.body, bodyFrom, bodyFrom + load.body); s < 0) return s;
    r = send(FILE_HEAD, image.head, headFrom, headFrom + load.head);
    if (r < 0) return r;
    bodyFrom += load.body;
    headFrom += load.head;
  }
  return r;
}

// The whole text is compiled and checked before the first byte goes out, so that a bad line
// or a table overrun leaves the reader's memory as it was.
int StreamScript(Communicator& comm, const char* text, int length, int table) {
  // A null text is empty only when no length says otherwise.
  if (text == nullptr && length > 0) return DOWNLOAD_ERR_FILE;
  ScriptLoads image;
  if (int r = CompileStream(text, length, table, image)) return r;
  return SendStream(comm, image, table);
}

// Runs a download on the whole content of a file: -8 when the file does not open (logged) or
// has no content to give (an empty file too).
template <typename Download>
int WithFileContent(const char* path, Download download) {
  // Binary mode keeps the number of bytes read equal to the size ftell gives; with line-end
  // translation the comparison after fread could fail on Windows.
  std::FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (file == nullptr) {
    LogFailure(nullptr, "DownlodScriptV2:open file error,ret=%d,file=%s", errno, path != nullptr ? path : "");
    return DOWNLOAD_ERR_FILE;
  }
  // The handle's value as the close error line shows it, taken while the handle is alive.
  char handleText[2 * sizeof(std::uintptr_t) + 1];
  // Two hex digits per pointer byte and a terminator are reserved, though the cast leaves only the
  // value's low part to print.
  std::snprintf(handleText, sizeof handleText, "%X",
                static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(file)));
  std::vector<char> content;
  bool ok = std::fseek(file, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(file) : -1;
  // The size must fit an int because the download takes its length as one. Each step runs only if
  // those before it succeeded.
  ok = ok && size > 0 && size <= INT_MAX && std::fseek(file, 0, SEEK_SET) == 0;
  if (ok) {
    content.resize(static_cast<std::size_t>(size));
    // A partial read counts as failure, so half a script is never handed to the download.
    ok = std::fread(content.data(), 1, content.size(), file) == content.size();
  }
  int result = DOWNLOAD_ERR_FILE;
  if (ok) result = download(content.data(), static_cast<int>(content.size()));
  // A failed close is only logged; the download's result stands.
  if (std::fclose(file) != 0)
    LogFailure(nullptr, "DownlodScriptV2:close file error,ret=%d,file=%s", errno, handleText);
  return result;
}

// Reads count bytes of script memory into buffer (size bytes); copied is what the answer held.
int ReadScriptMemory(Communicator& comm, int address, unsigned char count, std::uint8_t* buffer, int size, int macNo,
                     int& copied) {
  copied = 0;
  if (int check = CheckCardLink(comm, macNo)) return check;
  // No buffer is no room: refused before the reader is asked.
  if (buffer == nullptr) return DOWNLOAD_ERR_TOO_LONG;
  std::uint8_t data[5];
  PutBigEndian32(data, static_cast<std::uint32_t>(address));
  data[4] = count;
  std::uint8_t frame[kReadCapacity];
  const AnswerView answer =
      RunCommand(comm, Low(macNo), CMD_SCRIPT_READ, data, sizeof data, frame, sizeof frame, comm.responseTimeout);
  const int r = answer.Outcome(DOWNLOAD_ERR_REFUSED);
  if (r < 0) return r;
  if (answer.length >= size) return DOWNLOAD_ERR_TOO_LONG;
  if (answer.length > 0) std::memcpy(buffer, answer.data, static_cast<std::size_t>(answer.length));
  copied = answer.length;
  return answer.status != MARK_OK ? DOWNLOAD_ERR_REFUSED : 0;
}

// The whole content of a file: 0, -8 when it does not open, -4 when it cannot be read to its
// end, -12 when it is too long to hold (or to count in an int).
int ReadWholeFile(const char* path, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  std::FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (file == nullptr) return DOWNLOAD_ERR_FILE;
  int result = 0;
  try {
    std::uint8_t piece[kFilePieceSize];
    for (;;) {
      const std::size_t n = std::fread(piece, 1, sizeof piece, file);
      if (n == 0) {
        if (std::ferror(file)) result = DOWNLOAD_ERR_REFUSED;
        break;
      }
      if (n > static_cast<std::size_t>(INT_MAX) - bytes.size()) {
        result = DOWNLOAD_ERR_TOO_LONG;
        break;
      }
      bytes.insert(bytes.end(), piece, piece + n);
    }
  } catch (const std::bad_alloc&) {
    result = DOWNLOAD_ERR_TOO_LONG;
  }
  std::fclose(file);
  if (result != 0) bytes.clear();
  return result;
}

// Sends a file's bytes as DownloadFile does: the bytes sent, or a negative code.
int SendFileBytes(Communicator& comm, int type, const std::vector<std::uint8_t>& bytes, int macNo) {
  const int r = SendChunks(comm, type == FILE_HEAD ? CMD_SCRIPT_HEAD : CMD_SCRIPT_BODY, nullptr, bytes.data(),
                           static_cast<unsigned int>(bytes.size()), 0, macNo);
  return r < 0 ? r : static_cast<int>(bytes.size());
}

void RemoveTemporary(const std::string& name) {
  if (!name.empty()) std::remove(name.c_str());
}

// A script file compiled into its two temporary files. When it does not compile, what was
// written of them goes at once: it can hold the APDUs' keys and PINs.
int CompileToFiles(const char* path, std::string& headFile, std::string& bodyFile) {
  if (path == nullptr) return DOWNLOAD_ERR_COMPILE;
  ScriptCompiler compiler{std::string(path)};
  const int r = compiler.CompileFile(headFile, bodyFile);
  if (r == 0) return 0;
  RemoveTemporary(headFile);
  RemoveTemporary(bodyFile);
  return r < 0 ? DOWNLOAD_ERR_COMPILE : r;
}

// A script file through memory into the script area, erased first when asked: the file is
// read and compiled whole before the area is touched. A failed transfer is tried once more
// when LoadScriptRetry is 1; a download that succeeds makes the path the handle's last.
int LoadScriptFile(Communicator& comm, const char* path, bool eraseFirst) {
  const int r = WithFileContent(path, [&comm, eraseFirst](const char* content, int size) {
    ScriptLoads image;
    if (int compiled = CompileStream(content, size, -1, image)) return compiled;
    if (eraseFirst)
      if (int erased = ClearMem(comm, kMacNoTransfers)) return erased;
    int result = SendStream(comm, image, -1);
    if (result != 0 && g_Settings.LoadScriptRetry == kLoadScriptRetryOn) result = SendStream(comm, image, -1);
    return result;
  });
  if (r == 0) comm.scriptPath = path;
  return r;
}

}  // namespace

// ---- shared with the plain layer and the batch commands -----------------------------------

int EraseAndLoadScriptFile(Communicator& comm, const char* path) {
  if (int check = CheckCardLink(comm, kMacNoTransfers)) return check;
  return LoadScriptFile(comm, path, true);
}

// Any type other than FILE_HEAD is sent as body. The number is widened into a local because
// SendChunks takes a pointer to int, where null stands for the script area.
int DownloadTableBin(Communicator& comm, unsigned char table, int type, const unsigned char* data,
                     unsigned int length, unsigned int startOffset, int macNo) {
  const int number = table;
  return SendChunks(comm, type == FILE_HEAD ? CMD_TABLE_HEAD : CMD_TABLE_BODY, &number, data, length, startOffset,
                    macNo);
}

// ---- chunk senders -----------------------------------------------------------------------------

PLATFORM_EXPORT int PLATFORM_CDECL DownloadBinEx(Communicator& comm, int type, const char* data,
                                                 unsigned int length, int startOffset, int macNo) {
  return Guarded<int>(DOWNLOAD_ERR_TOO_LONG, [&]() -> int {
    return SendChunks(comm, type == FILE_HEAD ? CMD_SCRIPT_HEAD : CMD_SCRIPT_BODY, nullptr,
                      reinterpret_cast<const std::uint8_t*>(data), length, static_cast<std::uint32_t>(startOffset),
                      macNo);
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL DownloadBin(Communicator& comm, int type, const char* data, unsigned int length,
                                               int macNo) {
  return DownloadBinEx(comm, type, data, length, 0, macNo);
}

PLATFORM_EXPORT int PLATFORM_CDECL DownloadFile(Communicator& comm, int type, const char* path, int macNo) {
  return Guarded<int>(DOWNLOAD_ERR_TOO_LONG, [&]() -> int {
    if (int check = CheckCardLink(comm, macNo)) return check;
    // Read whole first: a file that fails halfway must not leave half of it in the reader.
    std::vector<std::uint8_t> bytes;
    if (int r = ReadWholeFile(path, bytes)) return r;
    return SendFileBytes(comm, type, bytes, macNo);
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL DownloadFile(Communicator* comm, FILE_TYPE type, const char* path, int macNo) {
  if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
  return DownloadFile(*comm, static_cast<int>(type), path, macNo);
}

// ---- script downloads ------------------------------------------------------------------------

PLATFORM_EXPORT int PLATFORM_CDECL DownloadScript(Communicator& comm, const char* path, int /*macNo*/) {
  return Guarded<int>(DOWNLOAD_ERR_TOO_LONG, [&]() -> int {
    std::string headFile, bodyFile;
    if (const int compiled = CompileToFiles(path, headFile, bodyFile)) return compiled;
    // Both parts are read back whole before anything is sent, and the files go at once: they
    // can hold the APDUs' keys and PINs.
    std::vector<std::uint8_t> body, head;
    int read = ReadWholeFile(bodyFile.c_str(), body);
    if (read == 0) read = ReadWholeFile(headFile.c_str(), head);
    RemoveTemporary(bodyFile);
    RemoveTemporary(headFile);
    if (read != 0) return read;

    const int bodyBytes = SendFileBytes(comm, FILE_BODY, body, kMacNoTransfers);
    if (bodyBytes < 0) return bodyBytes;
    const int headBytes = SendFileBytes(comm, FILE_HEAD, head, kMacNoTransfers);
    if (headBytes < 0) return headBytes;
    LogLine(nullptr, "head file:%d bytes \r\n body file:%d bytes\r\n============\r\n", headBytes, bodyBytes);
    return 0;
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL DownloadScript(Communicator* comm, const char* path, int macNo) {
  if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
  if (path == nullptr) return DOWNLOAD_ERR_COMPILE;
  // Compares the path, not the content: a script edited under the same name is not sent again
  // until scriptPath changes, for instance through ClearMem.
  if (comm->scriptPath == path) return 0;
  int r = DownloadScript(*comm, path, macNo);
  // Only negative results are tried again; a positive one comes from the compiler, before any
  // transfer.
  if (r < 0 && g_Settings.LoadScriptRetry == kLoadScriptRetryOn) r = DownloadScript(*comm, path, macNo);
  // Remembered only after full success, so a failed download is sent again on the next call.
  if (r == 0) comm->scriptPath = path;
  return r;
}

PLATFORM_EXPORT int PLATFORM_CDECL DownloadScriptContentEx(Communicator* comm, const char* text, int length,
                                                           int /*macNo*/) {
  return Guarded<int>(DOWNLOAD_ERR_TOO_LONG, [&]() -> int {
    if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
    return StreamScript(*comm, text, length, -1);
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL DownloadScriptContent(Communicator* comm, const char* text, int macNo) {
  return DownloadScriptContentEx(comm, text, 0, macNo);
}

PLATFORM_EXPORT int PLATFORM_CDECL DownLoadScriptV2(Communicator* comm, const char* path, int /*macNo*/) {
  return Guarded<int>(DOWNLOAD_ERR_TOO_LONG, [&]() -> int {
    if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
    if (path != nullptr && comm->scriptPath == path) return 0;
    return LoadScriptFile(*comm, path, false);
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL KV_LoadTableScript(Communicator* comm, int table, const char* text, int length,
                                                      int /*macNo*/) {
  return Guarded<int>(DOWNLOAD_ERR_TOO_LONG, [&]() -> int {
    if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
    // A negative number is as far outside 0..73 as 74 is.
    return StreamScript(*comm, text, length, table < 0 ? DOWNLOAD_TABLE_COUNT : table);
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL KV_LoadTableScriptFile(Communicator* comm, int table, const char* path,
                                                          int /*macNo*/) {
  return Guarded<int>(DOWNLOAD_ERR_TOO_LONG, [&]() -> int {
    if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
    return WithFileContent(path, [comm, table](const char* content, int size) {
      return KV_LoadTableScript(comm, table, content, size, kMacNoTransfers);
    });
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL KV_TransScript(Communicator* /*comm*/, const char* path, Krelvo::string& headFile,
                                                  Krelvo::string& bodyFile, CARD_AB /*cardAB*/, int /*macNo*/) {
  return Guarded<int>(DOWNLOAD_ERR_TOO_LONG, [&]() -> int {
    std::string head, body;
    if (const int r = CompileToFiles(path, head, body)) return r;
    headFile = head.c_str();
    bodyFile = body.c_str();
    return 0;
  });
}

// ---- erasing ---------------------------------------------------------------------------------

PLATFORM_EXPORT int PLATFORM_CDECL KV_EraseTable(Communicator* comm, int table, int macNo) {
  return Guarded<int>(DOWNLOAD_ERR_TOO_LONG, [&]() -> int {
    if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
    if (int check = CheckCardLink(*comm, macNo)) return check;
    const std::uint8_t data[] = {Low(table)};
    std::uint8_t buffer[kEraseTableCapacity];
    const AnswerView answer =
        RunCommand(*comm, Low(macNo), CMD_TABLE_ERASE, data, sizeof data, buffer, sizeof buffer, comm->responseTimeout);
    const int r = answer.Outcome(DOWNLOAD_ERR_REFUSED);
    if (r < 0) return r;
    return answer.status != MARK_OK ? DOWNLOAD_ERR_REFUSED : 0;
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL ClearMem(Communicator& comm, int macNo) {
  return Guarded<int>(DOWNLOAD_ERR_TOO_LONG, [&]() -> int {
    if (int check = CheckCardLink(comm, macNo)) return check;
    comm.scriptPath = "";
    for (int busy = 0;; ++busy) {
      std::uint8_t buffer[kClearCapacity];
      const AnswerView answer =
          RunCommand(comm, Low(macNo), CMD_SCRIPT_CLEAR, nullptr, 0, buffer, sizeof buffer, comm.responseTimeout);
      const int r = answer.Outcome(DOWNLOAD_ERR_REFUSED);
      if (r < 0) return r;
      if (answer.length == 0) return answer.status != MARK_OK ? DOWNLOAD_ERR_REFUSED : 0;
      if (busy >= kMaxEraseBusyAnswers) return DOWNLOAD_ERR_REFUSED;
    }
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL ClearMem(Communicator* comm, int macNo) {
  if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
  return ClearMem(*comm, macNo);
}

// ---- read-back -------------------------------------------------------------------------------

PLATFORM_EXPORT int PLATFORM_CDECL GetScriptData(Communicator& comm, int address, unsigned char count, char* buffer,
                                                 int size, int macNo) {
  return Guarded<int>(DOWNLOAD_ERR_TOO_LONG, [&]() -> int {
    int copied = 0;
    return ReadScriptMemory(comm, address, count, reinterpret_cast<std::uint8_t*>(buffer), size, macNo, copied);
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL GetScriptData(Communicator& comm, int address, unsigned char count,
                                                 Krelvo::string& text, int macNo) {
  return Guarded<int>(DOWNLOAD_ERR_TOO_LONG, [&]() -> int {
    // The answer frame is at most the read's capacity, so its data always fit this buffer.
    std::uint8_t bytes[kReadCapacity];
    int copied = 0;
    const int r = ReadScriptMemory(comm, address, count, bytes, sizeof bytes, macNo, copied);
    if (r < 0 && r != DOWNLOAD_ERR_REFUSED) return r;
    text = HexText(bytes, copied).c_str();
    return r;
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL GetScriptData(Communicator* comm, int address, unsigned char count,
                                                 Krelvo::string& text, int macNo) {
  if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
  return GetScriptData(*comm, address, count, text, macNo);
}

PLATFORM_EXPORT int PLATFORM_CDECL GetScriptBinData(Communicator* comm, int offset, char* buffer, int length,
                                                    FILE_TYPE type, int macNo) {
  return Guarded<int>(DOWNLOAD_ERR_TOO_LONG, [&]() -> int {
    if (comm == nullptr) return DOWNLOAD_ERR_NOT_CONNECTED;
    if (buffer == nullptr && length > 0) {
      if (int check = CheckCardLink(*comm, macNo)) return check;
      return DOWNLOAD_ERR_TOO_LONG;
    }
    std::uint32_t address = static_cast<std::uint32_t>(offset) + (type == FILE_HEAD ? SCRIPT_HEAD_AREA_ADDRESS : 0u);
    std::uint8_t work[kReadWorkSize];
    for (int p = 0; p < length;) {
      const int count = std::min(kReadPiece, length - p);
      int copied = 0;
      const int r = ReadScriptMemory(*comm, static_cast<int>(address), static_cast<unsigned char>(count), work,
                                     sizeof work, macNo, copied);
      if (r != 0) return r;
      // Fewer bytes than asked for would leave a hole in the caller's buffer.
      if (copied < count) return DOWNLOAD_ERR_REFUSED;
      std::memcpy(buffer + p, work, static_cast<std::size_t>(count));
      p += count;
      address += static_cast<std::uint32_t>(count);
    }
    return length > 0 ? length : 0;
  });
}
