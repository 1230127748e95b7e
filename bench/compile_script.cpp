/*
 * Builds a long script by cycling through ten fixed lines and compiles such text with either build
 * of the compiler. Both entry points share one routine and differ only in the build value they
 * pass.
 */
#include "compile_script.h"

#include "common/script_compiler.h"

namespace bench {

namespace {

// The in-memory downloads' loop: every line compiled into loads of 2048 bytes a part.
int CompileContent(const std::string& text, ScriptBuild build) {
  ScriptCompiler compiler(build);
  compiler.SetContent(text.data(), static_cast<int>(text.size()));
  ScriptLoads image;
  int lines = 0;
  const int r = CompileIntoLoads(compiler, image, -1, [&lines](std::size_t, std::size_t) {
    ++lines;
    return 0;
  });
  // A failure discards the count, so a caller never sees how many lines had compiled before it.
  return r == 0 ? lines : -1;
}

}  // namespace

std::string ScriptText(int lines) {
  static const char* const kLines[] = {
      "Reset(@9600@!11!#3B6900FF#)",
      "00A404000E315041592E5359532E4444463031($9000$$6A82$)",
      "00B2010C00($9000$)",
      "00B0000010($9000$#00112233445566778899AABBCCDDEEFF#%4%*8*)",
      "80CA9F3600($9000$)",
      "Delay(@20@)",
      "0084000008($9000$)",
      "00B2020C00($9000$$6A83$)",
      "80AE80001D000000001000000000000000015600000000000156110101001234567800($9000$)",
      "IccPowerDown()",
  };
  std::string text;
  for (int i = 0; i < lines; ++i) {
    // The 10 must equal the number of entries in kLines: i = 10 starts again at the Reset line.
    text += kLines[i % 10];
    text += "\r\n";
  }
  return text;
}

int CompileInKrelvoBuild(const std::string& text) { return CompileContent(text, ScriptBuild::Krelvo); }
int CompileInVelmaraBuild(const std::string& text) { return CompileContent(text, ScriptBuild::Velmara); }

}  // namespace bench
