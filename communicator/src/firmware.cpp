// Firmware update: entry word, page count, 128-byte blocks (offset 0 last) and the byte sum,
// each one plain exchange with the reader's loader.
#include "firmware_internal.h"

#include <cstdint>
#include <cstring>

#include "common/boot_loader.h"
#include "common/commands.h"
#include "common/firmware_image.h"
#include "exchange.h"
#include "export_guard.h"
#include "platform/time.h"

namespace {

constexpr std::uint32_t kStepT1Ms = 1000;
constexpr std::uint32_t kStepT2Ms = 10000;
constexpr std::uint32_t kPagesT1Ms = 10000;
constexpr std::uint32_t kPagesT2Ms = 10000;
constexpr std::uint32_t kPauseMs = 1000;
constexpr int kNoLink = -2;

static_assert(BOOT_BLOCK_HEADER_SIZE + BOOT_BLOCK_SIZE <= EXECUTE_MAX_DATA);

// One step; the answer data land in a buffer of their own and are not used.
int Step(Communicator& comm, std::uint8_t address, std::uint8_t command, std::uint32_t t1, std::uint32_t t2,
         const std::uint8_t* data, int length) {
  std::uint8_t buffer[EXECUTE_MAX_DATA];
  if (length > 0) std::memcpy(buffer, data, static_cast<std::size_t>(length));
  int dataLength = length;
  return ExecuteCommandOnce(comm, address, command, t1, t2, dataLength, buffer, comm.kind);
}

// One block of n bytes from offset; its bytes go into sum.
int SendBlock(Communicator& comm, std::uint8_t address, const std::uint8_t* image, int offset, int n,
              std::uint16_t& sum) {
  std::uint8_t data[BOOT_BLOCK_HEADER_SIZE + BOOT_BLOCK_SIZE];
  data[0] = static_cast<std::uint8_t>(offset >> 8);
  data[1] = static_cast<std::uint8_t>(offset & 0xFF);
  data[2] = static_cast<std::uint8_t>(n);
  if (n > 0) std::memcpy(data + BOOT_BLOCK_HEADER_SIZE, image + offset, static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) sum = static_cast<std::uint16_t>(sum + image[offset + i]);
  return Step(comm, address, CMD_BOOT_BLOCK, kStepT1Ms, kStepT2Ms, data, BOOT_BLOCK_HEADER_SIZE + n);
}

}  // namespace

int UpdateReaderProgram(Communicator* comm, int /*spare*/, int macNo, const char* path) {
  if (comm == nullptr) return kNoLink;
  Communicator& c = *comm;
  const std::uint8_t address = Low(macNo);

  // The whole image is in hand before the loader is entered: a file that cannot be sent
  // whole leaves the reader's application as it was.
  FirmwareImage file;
  if (ReadFirmwareImage(path, file) != FirmwareImageStatus::Ok) return FIRMWARE_ERR_FILE;
  const std::uint8_t* image = file.bytes.get();
  const int size = file.size;

  // From the loader's entry to the sum, no other handle on the link may put a command between.
  LinkTurn turn(c);
  int r = Step(c, address, CMD_BOOT_ENTER, kStepT1Ms, kStepT2Ms, BOOT_ENTRY_WORD, BOOT_ENTRY_WORD_SIZE);
  if (r != 0) return r;

  platform::SleepMs(kPauseMs);

  const std::uint8_t pages = static_cast<std::uint8_t>((size / BOOT_PAGE_SIZE + 1) & 0xFF);
  r = Step(c, address, CMD_BOOT_PAGES, kPagesT1Ms, kPagesT2Ms, &pages, 1);
  if (r != 0) return r;

  std::uint16_t sum = 0;
  for (int offset = BOOT_BLOCK_SIZE; offset < size;) {
    const int n = offset + BOOT_BLOCK_SIZE <= size ? BOOT_BLOCK_SIZE : size - offset;
    r = SendBlock(c, address, image, offset, n, sum);
    if (r != 0) return r;
    offset += n;
  }
  // The block at offset 0 goes last, after the rest of the image.
  r = SendBlock(c, address, image, 0, size < BOOT_BLOCK_SIZE ? size : BOOT_BLOCK_SIZE, sum);
  if (r != 0) return r;

  const std::uint8_t sumBytes[BOOT_SUM_SIZE] = {static_cast<std::uint8_t>(sum >> 8),
                                                static_cast<std::uint8_t>(sum & 0xFF)};
  return Step(c, address, CMD_BOOT_SUM, kStepT1Ms, kStepT2Ms, sumBytes, BOOT_SUM_SIZE);
}

int PLATFORM_STDCALL KV_UpdateReaderProgram(Communicator* comm, const char* path, int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (comm == nullptr) return kNoLink;
    if (comm->kind != COMM_KIND_SERIAL && comm->kind != COMM_KIND_UDP) return kNoLink;
    return UpdateReaderProgram(comm, 0, macNo, path);
  });
}
