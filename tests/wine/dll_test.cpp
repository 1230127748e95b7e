// The DLLs as a host loads them: each stands alone beside the system's DLLs, its entry point
// runs attach and detach, and every name and ordinal of its .def can be looked up.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Export {
  std::string name;
  int ordinal = 0;  // 0: the .def gives none
};

std::vector<Export> ReadDef(const std::string& path) {
  std::vector<Export> exports;
  std::ifstream in(path);
  std::string line;
  bool inExports = false;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find(';'));
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;
    if (word == "EXPORTS") {
      inExports = true;
      continue;
    }
    if (!inExports || word == "LIBRARY") continue;
    Export e{word, 0};
    while (words >> word)
      if (word.size() > 1 && word[0] == '@') e.ordinal = std::stoi(word.substr(1));
    exports.push_back(e);
  }
  return exports;
}

struct Dll {
  const char* path;
  const char* def;
};

const Dll kDlls[] = {
    {READER_KRELVO_DLL, READER_KRELVO_DEF},
    {READER_VELMARA_DLL, READER_VELMARA_DEF},
    {READER_ZUNELA_DLL, READER_ZUNELA_DEF},
};

TEST(Dlls, LoadAloneAndExportTheirTables) {
  for (const Dll& dll : kDlls) {
    SCOPED_TRACE(dll.path);
    HMODULE module = ::LoadLibraryA(dll.path);
    ASSERT_NE(nullptr, module) << "error " << ::GetLastError();
    auto exports = ReadDef(dll.def);
    for (const Export& e : exports) {
      FARPROC byName = ::GetProcAddress(module, e.name.c_str());
      EXPECT_NE(nullptr, byName) << e.name;
      if (e.ordinal != 0) {
        EXPECT_EQ(byName, ::GetProcAddress(module, MAKEINTRESOURCEA(e.ordinal))) << e.name;
      }
    }
    EXPECT_TRUE(::FreeLibrary(module));
  }
}

}  // namespace
