// Fuzz target over the firmware image reader. The input is written to a file that the
// reader reads by its path or, opened, through the stream form. The first byte picks how:
//   & 3 == 0: the file holds the rest of the input;
//   1: the rest repeated to the loader's capacity plus the signed next byte (around the limit);
//   2: the rest repeated to the 16-bit size in the next two bytes;
//   3: no file: nothing at the path, a folder there (& 4), or no path at all (& 8).
//   & 16: the stream form, from a stream left at an offset the next byte picks.
// An image is read only within the loader's capacity, and then whole and byte for byte;
// whatever fails leaves the image empty.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/boot_loader.h"
#include "common/firmware_image.h"
#include "fuzz_check.h"
#include "scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// The target's one file, in a folder of its own that goes when the process ends.
const std::string& ImagePath() {
  static const std::string path = (ScratchFolder("firmware_image_fuzz") / "image.bin").string();
  return path;
}

std::vector<std::uint8_t> Repeated(const std::uint8_t* data, std::size_t size, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = size > 0 ? data[i % size] : static_cast<std::uint8_t>(i);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = ImagePath();
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t* rest = data + 1;
  std::size_t restSize = size - 1;
  auto take = [&]() -> std::uint8_t {
    if (restSize == 0) return 0;
    --restSize;
    return *rest++;
  };

  std::error_code ignored;
  fs::remove_all(path, ignored);
  const bool stream = (mode & 16) != 0;
  const long offset = stream ? take() : 0;
  std::vector<std::uint8_t> content;
  bool file = true;
  switch (mode & 3) {
    case 0: content.assign(rest, rest + restSize); break;
    case 1: {
      const auto delta = static_cast<std::int8_t>(take());
      content = Repeated(rest, restSize, static_cast<std::size_t>(BOOT_IMAGE_CAPACITY + delta));
      break;
    }
    case 2: {
      const int high = take();
      content = Repeated(rest, restSize, static_cast<std::size_t>(high << 8 | take()));
      break;
    }
    default: file = false; break;
  }

  FirmwareImage image;
  image.bytes.reset(new std::uint8_t[4]);
  image.size = 4;
  FirmwareImageStatus status;
  if (file) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(content.empty() || std::fwrite(content.data(), 1, content.size(), out) == content.size());
    FUZZ_CHECK(std::fclose(out) == 0);
    if (stream) {
      std::FILE* in = std::fopen(path.c_str(), "rb");
      FUZZ_CHECK(in != nullptr);
      std::fseek(in, offset, SEEK_SET);
      status = ReadFirmwareImage(in, image);
      std::fclose(in);
    } else {
      status = ReadFirmwareImage(path.c_str(), image);
    }
    const bool fits = content.size() <= static_cast<std::size_t>(BOOT_IMAGE_CAPACITY);
    FUZZ_CHECK(fits ? status == FirmwareImageStatus::Ok : status == FirmwareImageStatus::TooLarge);
    if (fits) {
      FUZZ_CHECK(image.bytes != nullptr);
      FUZZ_CHECK(image.size == static_cast<int>(content.size()));
      FUZZ_CHECK(content.empty() || std::memcmp(image.bytes.get(), content.data(), content.size()) == 0);
    }
  } else if ((mode & 8) != 0) {
    status = ReadFirmwareImage(static_cast<const char*>(nullptr), image);
    FUZZ_CHECK(status == FirmwareImageStatus::CannotOpen);
  } else if ((mode & 4) != 0) {
    FUZZ_CHECK(fs::create_directory(path));
    status = ReadFirmwareImage(path.c_str(), image);
    FUZZ_CHECK(status != FirmwareImageStatus::Ok);
  } else {
    status = ReadFirmwareImage(path.c_str(), image);
    FUZZ_CHECK(status == FirmwareImageStatus::CannotOpen);
  }
  if (status != FirmwareImageStatus::Ok) FUZZ_CHECK(image.bytes == nullptr && image.size == 0);
  return 0;
}
