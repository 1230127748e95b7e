// The DLLs as a host loads them: each stands alone beside the system's DLLs, its entry point
// runs attach and detach, and every name and ordinal of its .def can be looked up.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/pty.h"
#include "zunela/zunela.h"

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

// Zunela finds its ini through the module loaded as Zunela.dll: under another name its
// entry point fails the load.
TEST(ZunelaDll, LoadsOnlyUnderItsOwnName) {
  sim::TempFolder folder{"zunela"};
  for (const char* name : {"Other.dll", "Zunela.dll"}) {
    SCOPED_TRACE(name);
    const std::string copy = folder.File(name);
    std::filesystem::copy_file(READER_ZUNELA_DLL, copy);
    HMODULE module = ::LoadLibraryA(copy.c_str());
    EXPECT_EQ(std::string(name) == "Zunela.dll", module != nullptr);
    if (module != nullptr) ::FreeLibrary(module);
  }
}

// Every loader notification reads the ini again: a thread that starts and ends brings a
// changed Timeout into the next card object.
TEST(ZunelaDll, EveryNotificationReadsTheIniAgain) {
  sim::TempFolder folder{"zunela"};
  const std::string ini = folder.File("Zunela.ini");
  auto writeTimeout = [&](int ms) {
    std::ofstream(ini, std::ios::trunc) << "[CONFIG]\r\nTimeout=" << ms << "\r\n";
  };
  writeTimeout(5000);
  const std::string copy = folder.File("Zunela.dll");
  std::filesystem::copy_file(READER_ZUNELA_DLL, copy);
  HMODULE module = ::LoadLibraryA(copy.c_str());
  ASSERT_NE(nullptr, module) << "error " << ::GetLastError();
  auto connect = reinterpret_cast<int (*)(card_obj*, const char*)>(
      reinterpret_cast<void*>(::GetProcAddress(module, "ea_card_connect")));
  ASSERT_NE(nullptr, connect);
  // An address text that does not parse fails after the object is reset from the settings.
  card_obj obj{};
  EXPECT_NE(0, connect(&obj, "no address"));
  EXPECT_EQ(5000u, obj.timeout);
  writeTimeout(700);
  std::thread([] {}).join();
  EXPECT_NE(0, connect(&obj, "no address"));
  EXPECT_EQ(700u, obj.timeout);
  ::FreeLibrary(module);
}

}  // namespace
