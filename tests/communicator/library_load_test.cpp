// The library as a host loads it: a copy of the built library in a folder of the test's own,
// with its own KrelvoCfg.ini and so its own KrelvoLog.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "files.h"
#include "loaded_library.h"
#include "sim/pty.h"
#include "todays_log.h"

namespace {

namespace fs = std::filesystem;

// Loads a private copy of the built library the way a host would, calls it through symbol names
// and compares what it leaves behind with what is expected. Each test makes its temporary folder
// before the library, so the library object goes first when both are destroyed. Where a test looks
// at files, it ends the library's scope beforehand and inspects the folder only then.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const std::string& folder) {
    const std::string path = folder + "/" + testlib::LibraryFileName("krelvo");
    fs::copy_file(KRELVO_LIBRARY, path, fs::copy_options::overwrite_existing);
    lib_ = std::make_unique<testlib::LoadedLibrary>(path);
  }
  bool ok() const { return lib_->ok(); }
  const std::string& error() const { return lib_->error(); }
  void* Symbol(const char* name) const { return lib_->Symbol(name); }

 private:
  std::unique_ptr<testlib::LoadedLibrary> lib_;
};

TEST(LibraryLoad, StartsItsLogBesideItselfWithTheVersionLine) {
  sim::TempFolder folder{"krload"};
  {
    LoadedLibrary lib(folder.path());
    ASSERT_TRUE(lib.ok()) << lib.error();
    using GetHandle = std::intptr_t (*)(int);
    auto getHandle = reinterpret_cast<GetHandle>(lib.Symbol("_Z12GetCOMHandlei"));
    ASSERT_NE(nullptr, getHandle);
    EXPECT_EQ(-1, getHandle(5));
  }
  std::string log = testlib::ReadFile(TodaysLog(folder.path()));
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[\d\d:\d\d:\d\d\]Version:4\.34\r\n)"))) << log;
}

TEST(LibraryLoad, LogSwitchedOffMakesNoFolder) {
  sim::TempFolder folder{"krnolog"};
  // The temporary stream closes at the end of this statement, so the settings are on disk before
  // the library is loaded.
  std::ofstream(folder.File("KrelvoCfg.ini")) << "[LOG]\r\nenable=0\r\n";
  {
    LoadedLibrary lib(folder.path());
    ASSERT_TRUE(lib.ok()) << lib.error();
  }
  EXPECT_FALSE(fs::exists(folder.File("KrelvoLog")));
}

TEST(LibraryLoad, HandleConstructorGivesTheDefaults) {
  sim::TempFolder folder{"krctor"};
  LoadedLibrary lib(folder.path());
  ASSERT_TRUE(lib.ok()) << lib.error();
  using Ctor = void(TEST_THISCALL*)(void*);
  auto construct = reinterpret_cast<Ctor>(lib.Symbol("_ZN12CommunicatorC1Ev"));
  auto destroyText = reinterpret_cast<Ctor>(lib.Symbol("_ZN6Krelvo6stringD1Ev"));
  ASSERT_NE(nullptr, construct);
  ASSERT_NE(nullptr, destroyText);
  // The record as a host sees it.
  struct Text {
    std::int32_t length, capacity;
    char* buffer;
  };
  // The constructor writes straight into this storage, so field order, types and total size have
  // to agree with the library's class.
  struct Record {
    int kind, registryIndex;
    void *udp, *tcp, *slot;
    int responseTimeout;
    std::uint8_t apduSeq;
    Text text, scriptPath;
    int rfFlag;
    std::uint32_t batchStartTick;
  };
  Record r;
  // With each byte at 0x5A, a field that the constructor skips reads as 0x5A5A5A5A and cannot pass
  // for a zero default.
  std::memset(&r, 0x5A, sizeof r);
  construct(&r);
  EXPECT_EQ(5, r.kind);
  EXPECT_EQ(0, r.registryIndex);
  EXPECT_EQ(nullptr, r.udp);
  EXPECT_EQ(nullptr, r.tcp);
  EXPECT_EQ(nullptr, r.slot);
  EXPECT_EQ(7000, r.responseTimeout);
  EXPECT_EQ(5, r.apduSeq);
  EXPECT_EQ(0, r.text.length);
  EXPECT_EQ(0, r.scriptPath.length);
  EXPECT_EQ(0, r.rfFlag);
  EXPECT_EQ(0u, r.batchStartTick);
  // Text is a plain struct here, so nothing is released when r goes out of scope. The library's
  // own string destructor has to be run once on each of the two.
  destroyText(&r.text);
  destroyText(&r.scriptPath);
}

}  // namespace
