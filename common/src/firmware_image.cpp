#include "common/firmware_image.h"

#include <cstddef>
#include <new>
#include <utility>

#include "common/boot_loader.h"

FirmwareImageStatus ReadFirmwareImage(std::FILE* file, FirmwareImage& image) {
  image = FirmwareImage{};
  if (file == nullptr) return FirmwareImageStatus::CannotOpen;
  if (std::fseek(file, 0, SEEK_END) != 0) return FirmwareImageStatus::CannotSize;
  const long end = std::ftell(file);
  if (end < 0 || std::fseek(file, 0, SEEK_SET) != 0) return FirmwareImageStatus::CannotSize;
  // Sized before anything is read: nothing beyond what the loader takes is ever held.
  if (end > BOOT_IMAGE_CAPACITY) return FirmwareImageStatus::TooLarge;
  const auto size = static_cast<std::size_t>(end);
  // One byte at least, so that an empty image still has a place to point at.
  std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[size > 0 ? size : 1]);
  if (!bytes) return FirmwareImageStatus::CannotRead;
  if (size > 0 && std::fread(bytes.get(), 1, size, file) != size) return FirmwareImageStatus::CannotRead;
  // The image ends where its size said: a file with more to give was not sized truly (the
  // files of /proc size as empty), and one that sizes but cannot be read (a folder) fails here.
  if (std::fgetc(file) != EOF) return FirmwareImageStatus::CannotSize;
  if (std::ferror(file)) return FirmwareImageStatus::CannotRead;
  image.bytes = std::move(bytes);
  image.size = static_cast<int>(size);
  return FirmwareImageStatus::Ok;
}

FirmwareImageStatus ReadFirmwareImage(const char* path, FirmwareImage& image) {
  image = FirmwareImage{};
  if (path == nullptr) return FirmwareImageStatus::CannotOpen;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return FirmwareImageStatus::CannotOpen;
  const FirmwareImageStatus status = ReadFirmwareImage(file, image);
  std::fclose(file);
  return status;
}
