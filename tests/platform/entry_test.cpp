#include "platform/entry.h"

#include <gtest/gtest.h>

namespace {

int g_attached = 0;
int g_detached = 0;

bool TestEntry(platform::EntryReason reason) {
  if (reason == platform::kProcessAttach) ++g_attached;
  if (reason == platform::kProcessDetach) ++g_detached;
  return true;
}

}  // namespace

PLATFORM_LIBRARY_ENTRY(TestEntry);

namespace {

// Code linked into a program gets its attach before main, once, and no detach yet.
TEST(Entry, AttachRunsOnceBeforeTheProgram) {
  EXPECT_EQ(1, g_attached);
  EXPECT_EQ(0, g_detached);
}

}  // namespace
