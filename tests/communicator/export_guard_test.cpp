// The export boundary: what is thrown inside an export ends there as the export's code.
#include "export_guard.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

namespace {

TEST(Guarded, ResultPassesThrough) {
  EXPECT_EQ(7, Guarded<int>(-12, [] { return 7; }));
  int here = 0;
  EXPECT_EQ(&here, Guarded<int*>(nullptr, [&] { return &here; }));
}

TEST(Guarded, AnythingThrownBecomesTheFailureCode) {
  EXPECT_EQ(-12, Guarded<int>(-12, []() -> int { throw std::bad_alloc(); }));
  EXPECT_EQ(-4, Guarded<int>(-4, []() -> int { throw std::runtime_error("lock"); }));
  EXPECT_EQ(-1, Guarded<int>(-1, []() -> int { throw 3; }));
  EXPECT_EQ(nullptr, Guarded<std::string*>(nullptr, []() -> std::string* { throw std::bad_alloc(); }));
  static_assert(noexcept(Guarded<int>(0, [] { return 0; })));
}

}  // namespace
