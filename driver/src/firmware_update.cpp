#include "firmware_update_internal.h"

#include <cstring>

#include "common/boot_loader.h"
#include "common/commands.h"
#include "common/firmware_image.h"
#include "common/frame.h"
#include "platform/time.h"
#include "run_command.h"

namespace velmara {
namespace {

static_assert(BOOT_BLOCK_HEADER_SIZE + BOOT_BLOCK_SIZE <= VLM_MAX_REQUEST_DATA);

// The loader answers without acknowledgement: its status is the first frame's.
std::uint8_t LoaderStatus(const ReaderContext* c) { return c->reply[VLM_REPLY_STATUS]; }

// The export's code for an image file that cannot be used.
int FileError(FirmwareImageStatus status) {
  return status == FirmwareImageStatus::CannotOpen ? kFirmwareCannotOpen : kFirmwareFileError;
}

// One CMD_BOOT_BLOCK of n bytes from offset; its bytes go into sum.
int SendBlock(ReaderContext* c, const std::uint8_t* image, int offset, int n, std::uint16_t* sum) {
  std::uint8_t data[BOOT_BLOCK_HEADER_SIZE + BOOT_BLOCK_SIZE];
  data[0] = static_cast<std::uint8_t>(offset >> 8);
  data[1] = static_cast<std::uint8_t>(offset & 0xFF);
  data[2] = static_cast<std::uint8_t>(n);
  std::memcpy(data + BOOT_BLOCK_HEADER_SIZE, image + offset, static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) *sum = static_cast<std::uint16_t>(*sum + image[offset + i]);
  return RunCommand(c, CMD_BOOT_BLOCK, data, static_cast<std::uint16_t>(BOOT_BLOCK_HEADER_SIZE + n));
}

int UpdateFirmware(ReaderContext* c, const char* path) {
  if (c == nullptr) return ERR_NULL_CONTEXT;
  c->t1 = kFirmwareT1Ms;
  c->t2 = kFirmwareT2Ms;

  // The whole image is in hand before the loader is entered: a file that cannot be sent
  // whole leaves the reader's application as it was.
  FirmwareImage file;
  const FirmwareImageStatus read = ReadFirmwareImage(path, file);
  if (read != FirmwareImageStatus::Ok) return FileError(read);
  const std::uint8_t* image = file.bytes.get();
  const int size = file.size;

  int r = RunCommand(c, CMD_BOOT_ENTER, BOOT_ENTRY_WORD, BOOT_ENTRY_WORD_SIZE);
  platform::SleepMs(kFirmwarePauseMs);
  if (r != 0) return r;

  const std::uint8_t pages = static_cast<std::uint8_t>((size / BOOT_PAGE_SIZE + 1) & 0xFF);
  r = RunCommand(c, CMD_BOOT_PAGES, &pages, sizeof pages);
  if (r != 0) return r;
  if (LoaderStatus(c) != MARK_OK) return LoaderStatus(c);
  platform::SleepMs(kFirmwarePauseMs);

  std::uint16_t sum = 0;
  for (int offset = BOOT_BLOCK_SIZE; offset < size;) {
    const int n = offset + BOOT_BLOCK_SIZE <= size ? BOOT_BLOCK_SIZE : size - offset;
    r = SendBlock(c, image, offset, n, &sum);
    if (r != 0) return r;
    if (LoaderStatus(c) != MARK_OK) return LoaderStatus(c);
    offset += n;
  }
  // The block at offset 0 goes last; the loader's verdict on it comes with the sum.
  r = SendBlock(c, image, 0, size < BOOT_BLOCK_SIZE ? size : BOOT_BLOCK_SIZE, &sum);
  if (r != 0) return r;

  const std::uint8_t sumBytes[BOOT_SUM_SIZE] = {static_cast<std::uint8_t>(sum >> 8),
                                                static_cast<std::uint8_t>(sum & 0xFF)};
  return RunCommand(c, CMD_BOOT_SUM, sumBytes, BOOT_SUM_SIZE);
}

}  // namespace
}  // namespace velmara

extern "C" int PLATFORM_CDECL VLM_UpdateReaderFirmware(ReaderContext* context, const char* path) {
  return velmara::UpdateFirmware(context, path);
}
