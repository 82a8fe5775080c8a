// Tests of the memory bound of the platform layer: MemAvailable and the
// cgroup headroom read from fixture trees laid out as / is (v2 with a limit
// on a parent, v1, a hybrid system over its limit, no limit at all).
#include <gtest/gtest.h>

#include <string>

#include "platform_memory.h"

namespace {

struct memory_row {
  const char* fixture;
  int64_t available;
  int64_t headroom;
  int64_t usable;
};

class PlatformMemory : public ::testing::TestWithParam<memory_row> {
 protected:
  void TearDown() override { platform_set_memory_root(nullptr); }
};

TEST_P(PlatformMemory, AvailableHeadroomAndTheirMinimum) {
  const memory_row& row = GetParam();
  const std::string root = std::string(KALTOR_FIXTURES) + "/" + row.fixture;
  platform_set_memory_root(root.c_str());
  const platform_memory m = platform_memory_read();
  EXPECT_EQ(m.available, row.available);
  EXPECT_EQ(m.cgroup_headroom, row.headroom);
  EXPECT_EQ(platform_memory_usable(), row.usable);
}

constexpr int64_t GiB = int64_t(1) << 30;
INSTANTIATE_TEST_SUITE_P(
    Fixtures, PlatformMemory,
    ::testing::Values(
        // v2: the parent's 4 GiB limit with 1 GiB used binds the scope, which
        // has none of its own ("max").
        memory_row{"memory-v2", 32 * GiB, 3 * GiB, 3 * GiB},
        // v1: the memory controller's cgroup (2 GiB, 0.5 used); the root's
        // "no limit" number loses against it.
        memory_row{"memory-v1", 8 * GiB, 3 * GiB / 2, 3 * GiB / 2},
        // hybrid: the unified hierarchy under sys/fs/cgroup/unified, used
        // beyond its limit: no room at all.
        memory_row{"memory-hybrid", 1 * GiB, 0, 0},
        // no cgroup limit anywhere: MemAvailable alone.
        memory_row{"memory-none", 4 * GiB, -1, 4 * GiB},
        memory_row{"no-such-fixture", -1, -1, -1}),
    [](const ::testing::TestParamInfo<memory_row>& info) {
      std::string name = info.param.fixture;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

// This machine: whatever it has, the bound is never above MemAvailable.
TEST(PlatformMemoryHere, UsableIsAtMostAvailable) {
  const platform_memory m = platform_memory_read();
  ASSERT_GT(m.available, 0);
  EXPECT_LE(platform_memory_usable_of(m), m.available);
  EXPECT_GE(platform_memory_usable_of(m), 0);
  EXPECT_GT(platform_memory_usable(), 0);
}

}  // namespace
