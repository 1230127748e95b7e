// The settings are read when the library is loaded: each case loads a copy of the built
// library from a folder of its own, beside the ini file of the case.
#include <filesystem>
#include <memory>
#include <optional>

#include "loaded_library.h"
#include "terminal_fixture.h"

namespace {

namespace fs = std::filesystem;

class LoadedCopy {
 public:
  // The folder has to exist and hold no copy of the library yet, since copy_file throws when its
  // target is there. An ini of nullopt leaves the folder without an ini file, which is not the
  // same as an empty one.
  LoadedCopy(const std::string& folder, const std::optional<std::string>& ini) {
    const std::string path = folder + "/" + testlib::LibraryFileName("zunela");
    fs::copy_file(ZUNELA_LIBRARY_FILE, path);
    if (ini) {
      // Binary mode keeps the line ends as the case gives them, so both \n and \r\n reach the
      // library unchanged.
      std::FILE* f = std::fopen((folder + "/Zunela.ini").c_str(), "wb");
      std::fputs(ini->c_str(), f);
      std::fclose(f);
    }
    // The load comes after the ini is written and closed, because a file that appears later would
    // not be read.
    lib_ = std::make_unique<testlib::LoadedLibrary>(path);
    connect = lib_->Function<decltype(connect)>("ea_card_connect");
    disconnect = lib_->Function<decltype(disconnect)>("ea_card_disconnect");
    getfreq = lib_->Function<decltype(getfreq)>("card_getfreq");
  }
  // Check this before calling through the pointers. They come from the library held in lib_, so
  // they are for use only while this object lives.
  bool ok() const { return connect && disconnect && getfreq; }
  const std::string& error() const { return lib_->error(); }

  int (*connect)(card_obj*, const char*) = nullptr;
  int (*disconnect)(card_obj*) = nullptr;
  int (*getfreq)(card_obj*, std::uint16_t*) = nullptr;

 private:
  std::unique_ptr<testlib::LoadedLibrary> lib_;
};

// Runs in a folder of its own, so the default log folder ".\ZN_Log" is the test's.
class SettingsTest : public ::testing::Test {
 protected:
  // The working folder changes first, because the three folders are created by relative names.
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(work.path());
    fs::create_directory("ZN_Log");
    fs::create_directory("logs");
    fs::create_directory("lib");
    std::memset(&obj, 0, sizeof obj);
    obj.sock = -1;
    // The simulated terminal ends with SetUp, which leaves an address that nothing answers on.
    sim::SimTerminal gone;
    absent = gone.ip();
  }
  // The process leaves the folder here, before the fixture and its work member are destroyed.
  void TearDown() override { fs::current_path(old_); }

  sim::TempFolder work{"zunela"};
  card_obj obj{};
  std::string absent;  // an address where no terminal listens

 private:
  fs::path old_;
};

// One failed connect per case shows both settings: the timeout lands in obj, and the error line
// goes to the log or nowhere. Timeouts of 0 and -5 give the same 30000 as no ini at all, and
// section and key names match in upper or lower case.
TEST_F(SettingsTest, ObjectTimeoutAndLogSwitchFromTheIni) {
  struct Case {
    const char* name;
    std::optional<std::string> ini;
    std::uint32_t timeout;
    const char* logFolder;  // where the error line goes, nullptr for none
  } cases[] = {
      {"no ini", std::nullopt, 30000, nullptr},
      {"timeout", "[CONFIG]\nTimeout=5000\n", 5000, nullptr},
      {"timeout 0", "[CONFIG]\r\nTimeout=0\r\n", 30000, nullptr},
      {"negative", "[CONFIG]\nTimeout=-5\n", 30000, nullptr},
      {"log, default folder", "[log]\nlogswitch = 1\n", 30000, "ZN_Log"},
      {"log folder", "[LOG]\nLogSwitch=1\nLogPath=logs\n[CONFIG]\nTimeout=700\n", 700, "logs"},
      {"log off", "[LOG]\nLogSwitch=0\nLogPath=logs\n", 30000, nullptr},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new path (lib/0, lib/1 and so on), so the loader cannot hand back a library
    // it already holds, and copy_file finds no old target.
    std::string folder = "lib/" + std::to_string(n++);
    fs::create_directory(folder);
    LoadedCopy lib(fs::absolute(folder).string(), c.ini);
    ASSERT_TRUE(lib.ok()) << lib.error();
    EXPECT_EQ(0x4004, lib.connect(&obj, absent.c_str()));
    EXPECT_EQ(c.timeout, obj.timeout);
    EXPECT_EQ(0x4004, obj.status);
    // Both folders are checked, so a line written to the wrong one fails too: with LogPath=logs,
    // one line is expected under logs and no file under ZN_Log.
    for (const char* f : {"ZN_Log", "logs"}) {
      std::string file = std::string(f) + "/" + absent + ".log";
      if (c.logFolder != nullptr && std::string(f) == c.logFolder) {
        auto lines = Lines(ReadFile(file));
        ASSERT_EQ(1u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].find("|ERROR|FF" + Hex(Bytes{'C', 'o', 'n', 'n', 'e', 'c', 't'})));
        // The address, and so the file name, is the same for all cases. A log left here would
        // break the next case that expects none.
        fs::remove(file);
      } else {
        EXPECT_FALSE(fs::exists(file)) << file;
      }
    }
  }
}

TEST_F(SettingsTest, LevelTwoDumpsEveryFrame) {
  sim::SimTerminal terminal;
  ASSERT_TRUE(terminal.ok());
  LoadedCopy lib(fs::absolute("lib").string(), std::string("[LOG]\nLogSwitch=2\nLogPath=") +
                                                   fs::absolute("logs").string() + "\n");
  ASSERT_TRUE(lib.ok()) << lib.error();
  ASSERT_EQ(0, lib.connect(&obj, terminal.ip().c_str()));
  std::uint16_t freq = 1;
  ASSERT_EQ(0, lib.getfreq(&obj, &freq));
  ASSERT_EQ(0, lib.disconnect(&obj));
  auto lines = Lines(ReadFile("logs/" + terminal.ip() + ".log"));
  // Two lines come from connect and two from getfreq, a request and its reply each. Disconnect
  // adds neither a line nor a request, so getfreq has lines[2] and lines[3], and its request is
  // requests[1].
  ASSERT_EQ(4u, lines.size());
  auto requests = terminal.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_NE(std::string::npos, lines[2].find("|INFO|" + Hex(requests[1].raw)));
  EXPECT_NE(std::string::npos, lines[3].find("|INFO|F00E00000050A10800000000"));
}

}  // namespace
