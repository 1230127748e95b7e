// Fuzz target over the script compiler, both builds and both modes. The first input byte
// picks the build and mode, the next two the buffer sizes of content mode; the rest is the
// script text. Every input copy and buffer is sized exactly, so the sanitizers catch any
// access outside them; the checks below catch results that break the compiler's promises.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/script_compiler.h"
#include "fuzz_check.h"
#include "scratch_folder.h"

namespace {

struct ContentRun {
  int result = 0;  // the last result: -3, -2, or -1 for a line that fits no buffer
  int lines = 0;
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> body;
};

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

ContentRun RunContent(ScriptBuild build, const std::vector<char>& text, bool untilNul,
                      int headSize, int bodySize) {
  // Exactly the text; with untilNul one NUL more and the length left to the compiler.
  std::vector<char> copy(text);
  if (untilNul || copy.empty()) copy.push_back('\0');
  ScriptCompiler compiler(build);
  compiler.SetContent(copy.data(), untilNul || text.empty() ? 0 : static_cast<int>(text.size()));

  std::vector<std::uint8_t> head(static_cast<std::size_t>(headSize));
  std::vector<std::uint8_t> body(static_cast<std::size_t>(bodySize));
  ContentRun run;
  int headUsed = 0, bodyUsed = 0;
  std::uint32_t bodyTotal = 0;
  const std::size_t callLimit = 4 * (text.size() + 2);
  for (std::size_t calls = 0;; ++calls) {
    FUZZ_CHECK(calls < callLimit);
    const int headFree = headSize - headUsed;
    const int bodyFree = bodySize - bodyUsed;
    int headRoom = headFree;
    int bodyRoom = bodyFree;
    const int r = compiler.CompileNextContentLine(head.data() + headUsed, headRoom,
                                                  body.data() + bodyUsed, bodyRoom);
    if (r == SCRIPT_LINE_DONE) {
      FUZZ_CHECK(headFree >= SCRIPT_HEAD_RECORD_SIZE && headRoom == SCRIPT_HEAD_RECORD_SIZE);
      FUZZ_CHECK(bodyRoom >= 0 && bodyRoom <= bodyFree);
      const std::uint8_t* record = head.data() + headUsed;
      FUZZ_CHECK(BigEndian32(record) == bodyTotal);
      FUZZ_CHECK(record[11] == 0xFF && record[12] == 0xFF && record[13] == 0xFF && record[14] == 0xFF);
      run.head.insert(run.head.end(), record, record + SCRIPT_HEAD_RECORD_SIZE);
      run.body.insert(run.body.end(), body.data() + bodyUsed, body.data() + bodyUsed + bodyRoom);
      headUsed += headRoom;
      bodyUsed += bodyRoom;
      bodyTotal += static_cast<std::uint32_t>(bodyRoom);
      ++run.lines;
      continue;
    }
    if (r == SCRIPT_BUFFER_FULL) {
      FUZZ_CHECK(headRoom == headFree && bodyRoom == bodyFree);
      if (headUsed == 0 && bodyUsed == 0) {
        // Any line fits the download callers' 2048-byte buffers.
        FUZZ_CHECK(headSize < SCRIPT_LINE_BUFFER_SIZE || bodySize < SCRIPT_LINE_BUFFER_SIZE);
        run.result = r;
        return run;
      }
      headUsed = bodyUsed = 0;
      continue;
    }
    FUZZ_CHECK(r == SCRIPT_SYNTAX_ERROR || r == SCRIPT_NO_MORE_LINES);
    // The end stays the end; a bad line stays pushed back.
    int headAgain = headFree, bodyAgain = bodyFree;
    FUZZ_CHECK(compiler.CompileNextContentLine(head.data() + headUsed, headAgain,
                                               body.data() + bodyUsed, bodyAgain) == r);
    run.result = r;
    return run;
  }
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The folder file mode writes its temporary files into. The target steps into it only for
// the compile, so the fuzzer's own relative paths stay valid.
const std::filesystem::path& CompileFolder() { return ScratchFolder("script_fuzz"); }

// Text that both modes must read alike: no CR (file mode drops some), no NUL (content mode
// ends a line there), no line past the file line buffer.
bool ModesAgreeOn(ScriptBuild build, const std::vector<char>& text) {
  std::size_t lineLength = 0;
  for (const char c : text) {
    if (c == '\r' || c == '\0') return false;
    // The driver clamps the compare range in content mode only.
    if (build == ScriptBuild::Velmara && (c == '%' || c == '*')) return false;
    lineLength = c == '\n' ? 0 : lineLength + 1;
    if (lineLength > SCRIPT_LINE_BUFFER_SIZE - 2) return false;
  }
  return true;
}

void RunFile(ScriptBuild build, const std::vector<char>& text) {
  namespace fs = std::filesystem;
  const fs::path home = fs::current_path();
  fs::current_path(CompileFolder());
  const std::string script = "fuzz_script.txt";
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::string headName, bodyName;
  int result;
  {
    ScriptCompiler compiler(script, build);
    result = compiler.CompileFile(headName, bodyName);
  }
  FUZZ_CHECK(result >= 0);
  const std::vector<std::uint8_t> head = ReadFile(headName);
  const std::vector<std::uint8_t> body = ReadFile(bodyName);
  std::remove(headName.c_str());
  std::remove(bodyName.c_str());
  fs::current_path(home);

  FUZZ_CHECK(head.size() >= SCRIPT_END_MARKER_SIZE);
  const std::size_t records = (head.size() - SCRIPT_END_MARKER_SIZE) / SCRIPT_HEAD_RECORD_SIZE;
  FUZZ_CHECK(records * SCRIPT_HEAD_RECORD_SIZE + SCRIPT_END_MARKER_SIZE == head.size());
  for (std::size_t i = head.size() - SCRIPT_END_MARKER_SIZE; i < head.size(); ++i)
    FUZZ_CHECK(head[i] == SCRIPT_FILL_BYTE);
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < records; ++i) {
    const std::uint32_t offset = BigEndian32(head.data() + i * SCRIPT_HEAD_RECORD_SIZE);
    FUZZ_CHECK(i == 0 ? offset == 0 : offset >= previous);
    FUZZ_CHECK(offset <= body.size());
    previous = offset;
  }
  // A failing line number lies behind the compiled ones.
  if (result > 0) FUZZ_CHECK(static_cast<std::size_t>(result) == records + 1);

  if (!ModesAgreeOn(build, text)) return;
  const ContentRun content =
      RunContent(build, text, false, SCRIPT_LINE_BUFFER_SIZE, SCRIPT_LINE_BUFFER_SIZE);
  FUZZ_CHECK(content.head.size() == records * SCRIPT_HEAD_RECORD_SIZE);
  FUZZ_CHECK(std::equal(content.head.begin(), content.head.end(), head.begin()));
  FUZZ_CHECK(content.body == body);
  FUZZ_CHECK(result == 0 ? content.result == SCRIPT_NO_MORE_LINES
                         : content.result == SCRIPT_SYNTAX_ERROR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t flags = 0, headPick = 0, bodyPick = 0;
  if (size >= 3) {
    flags = data[0];
    headPick = data[1];
    bodyPick = data[2];
    data += 3;
    size -= 3;
  }
  const std::vector<char> text(reinterpret_cast<const char*>(data),
                               reinterpret_cast<const char*>(data) + size);
  const ScriptBuild build = (flags & 1) != 0 ? ScriptBuild::Velmara : ScriptBuild::Krelvo;
  if ((flags & 2) != 0) {
    RunFile(build, text);
  } else {
    const int headSize = headPick == 0 ? SCRIPT_LINE_BUFFER_SIZE : headPick;
    const int bodySize = bodyPick == 0 ? SCRIPT_LINE_BUFFER_SIZE : bodyPick;
    RunContent(build, text, (flags & 4) != 0, headSize, bodySize);
  }
  return 0;
}
