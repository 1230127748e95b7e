// Fuzz target over Velmara's script checker and converter: the input is the script file.
// The checker reads it line by line; the size query and the conversion read it whole, the
// conversion into head and body buffers of exactly the sizes the query announced, so the
// sanitizers catch any write past them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "fuzz_check.h"
#include "scratch_folder.h"
#include "velmara/script_checker.h"
#include "velmara/script_converter.h"
#include "script_converter_internal.h"

namespace {

// The script file, in a folder of the process's own.
const std::string& ScriptPath() {
  static const std::string path = (ScratchFolder("velmara_script_fuzz") / "script.txt").string();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = ScriptPath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const int checked = VLM_CheckScript(path.c_str());
  FUZZ_CHECK(checked == 0 || checked == -1 || (checked <= -41 && checked >= -45));

  int headSize = -1, bodySize = -1;
  if (VLM_CheckSrpHBSize(path.c_str(), &headSize, &bodySize) != 0) return 0;
  FUZZ_CHECK(headSize >= 0 && bodySize >= 0);
  // new[] of 0 bytes still gives a pointer the sanitizers guard.
  std::unique_ptr<unsigned char[]> head(new unsigned char[static_cast<std::size_t>(headSize)]);
  std::unique_ptr<unsigned char[]> body(new unsigned char[static_cast<std::size_t>(bodySize)]);
  int headLength = -1, bodyLength = -1;
  if (VLM_ConverScript(path.c_str(), head.get(), &headLength, body.get(), &bodyLength) != 0) return 0;
  FUZZ_CHECK(headLength >= 0 && headLength <= headSize);
  FUZZ_CHECK(bodyLength >= 0 && bodyLength <= bodySize);
  // Whole records, then the end marker.
  FUZZ_CHECK(headLength >= velmara::kHeadEndMarkerSize);
  FUZZ_CHECK((headLength - velmara::kHeadEndMarkerSize) % velmara::kHeadRecordSize == 0);
  for (int i = headLength - velmara::kHeadEndMarkerSize; i < headLength; ++i)
    FUZZ_CHECK(head[static_cast<std::size_t>(i)] == velmara::kHeadEndMarkerByte);
  return 0;
}
