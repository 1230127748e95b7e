// The version line of a library comes from its version resource: the product version's
// major and minor numbers, as the build put them there.
#include <gtest/gtest.h>

#include "platform/module.h"

namespace {

TEST(VersionResource, ProductVersionOfThisModule) {
  int major = -1, minor = -1;
  ASSERT_TRUE(platform::ModuleVersion(&major, &minor));
  EXPECT_EQ(READER_EXPECTED_MAJOR, major);
  EXPECT_EQ(READER_EXPECTED_MINOR, minor);
  EXPECT_EQ('\\', platform::PathSeparator());
  EXPECT_EQ(platform::ModuleFilePath().rfind('\\'), platform::ModuleDirectory().size());
}

}  // namespace
