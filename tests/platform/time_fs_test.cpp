#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "platform/fs.h"
#include "platform/module.h"
#include "platform/time.h"
#include "sim/pty.h"

namespace {

TEST(Time, TickAdvancesWithSleep) {
  auto start = platform::TickCount();
  platform::SleepMs(30);
  auto waited = platform::TickCount() - start;
  EXPECT_GE(waited, 30u);
  EXPECT_LT(waited, 1000u);
  auto now = platform::Now();
  EXPECT_GE(now.year, 2024);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_NE(0u, platform::CurrentThreadId());
}

TEST(Module, FolderOfThisProgram) {
  std::string path = platform::ModuleFilePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(std::filesystem::path(path).parent_path().string(), platform::ModuleDirectory());
  int major = 0, minor = 0;
  EXPECT_TRUE(platform::ModuleVersion(&major, &minor));
}

TEST(Files, FreshFilesReplaceLinksAndAreOwnerOnly) {
  sim::TempFolder folder{"fs"};
  std::string target = folder.File("target");
  std::string name = folder.File("temp_head.bin");
  { std::FILE* f = std::fopen(target.c_str(), "wb"); std::fputs("keep", f); std::fclose(f); }
  std::filesystem::create_symlink(target, name);
  std::FILE* f = platform::CreateFreshPrivate(name);
  ASSERT_NE(nullptr, f);
  std::fputs("new", f);
  std::fclose(f);
  EXPECT_FALSE(std::filesystem::is_symlink(name));
  EXPECT_EQ(4u, std::filesystem::file_size(target));
  struct stat st {};
  ::stat(name.c_str(), &st);
  EXPECT_EQ(0600u, st.st_mode & 0777);

  std::string log = folder.File("log.txt");
  for (int i = 0; i < 2; ++i) {
    std::FILE* a = platform::OpenAppendPrivate(log);
    ASSERT_NE(nullptr, a);
    std::fputs("line\r\n", a);
    std::fclose(a);
  }
  EXPECT_EQ(12u, std::filesystem::file_size(log));
  EXPECT_TRUE(platform::MakeDirectory(folder.File("sub")));
  EXPECT_FALSE(platform::MakeDirectory(folder.File("sub")));
}

}  // namespace

namespace {

// A stale file under the name of a fresh one is replaced, not appended to or kept.
TEST(Files, FreshFileReplacesAStaleOne) {
  sim::TempFolder folder{"fresh"};
  std::string name = folder.File("temp_body.bin");
  { std::FILE* f = std::fopen(name.c_str(), "wb"); std::fputs("stale and long", f); std::fclose(f); }
  std::FILE* f = platform::CreateFreshPrivate(name);
  ASSERT_NE(nullptr, f);
  const unsigned char bytes[] = {0x0A, 0x0D, 0x00, 0x1A};  // binary: no line-end translation
  EXPECT_EQ(4u, std::fwrite(bytes, 1, 4, f));
  std::fclose(f);
  EXPECT_EQ(4u, std::filesystem::file_size(name));
  // Nothing open under the name: a second fresh file over it works the same.
  std::FILE* again = platform::CreateFreshPrivate(name);
  ASSERT_NE(nullptr, again);
  std::fclose(again);
  EXPECT_EQ(0u, std::filesystem::file_size(name));
  // A file this process made private opens again for appending, each time at its end.
  for (const char* text : {"ab", "cd"}) {
    std::FILE* a = platform::OpenAppendPrivate(name);
    ASSERT_NE(nullptr, a);
    std::fputs(text, a);
    std::fclose(a);
  }
  std::FILE* r = std::fopen(name.c_str(), "rb");
  ASSERT_NE(nullptr, r);
  char back[8] = {};
  EXPECT_EQ(4u, std::fread(back, 1, sizeof back, r));
  std::fclose(r);
  EXPECT_STREQ("abcd", back);
}

}  // namespace

namespace {

// A loaded module is found by its file name alone; a name that is not loaded gives nothing
// and loads nothing.
TEST(Module, LoadedModuleByName) {
#if defined(_WIN32)
  const char* loaded = "kernel32.dll";
#else
  const char* loaded = "libc.so.6";
#endif
  const std::string path = platform::LoadedModulePath(loaded);
  ASSERT_FALSE(path.empty());
  std::string file = std::filesystem::path(path).filename().string();
  for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(loaded, file);
  EXPECT_TRUE(std::filesystem::path(path).is_absolute()) << path;
  for (const char* absent : {"", "NotLoaded.dll", "libnotloaded.so"})
    EXPECT_EQ("", platform::LoadedModulePath(absent)) << absent;
  EXPECT_EQ("", platform::LoadedModulePath(nullptr));
}

}  // namespace
