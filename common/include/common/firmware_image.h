// A firmware image file read whole into memory, before anything goes to a reader's loader:
// a loader that has been entered and is then given no image leaves the reader without an
// application to run.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>

enum class FirmwareImageStatus {
  Ok,
  CannotOpen,  // no path, no such file, or it does not open for reading
  CannotSize,  // seeking to its end or back to its start fails, or it holds more than its size
  TooLarge,    // more bytes than the loader takes (BOOT_IMAGE_CAPACITY)
  CannotRead,  // fewer bytes than its size, a read error, or no memory to hold it
};

// The image in a buffer of its own on the heap (a host thread's stack may be small).
// bytes is never null after Ok, also for an empty image.
struct FirmwareImage {
  std::unique_ptr<std::uint8_t[]> bytes;
  int size = 0;
};

// Reads the whole file at path. On any status but Ok the image is left empty.
FirmwareImageStatus ReadFirmwareImage(const char* path, FirmwareImage& image);
// The same from a stream opened for reading in binary mode, from its start; the stream
// stays open.
FirmwareImageStatus ReadFirmwareImage(std::FILE* file, FirmwareImage& image);
