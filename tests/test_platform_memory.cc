// Tests of the memory bound of the platform layer: MemAvailable and the
// cgroup headroom read from fixture trees laid out as / is (v2 with a limit
// on a parent, v1, a hybrid system over its limit, no limit at all); and
// memory in 2 MiB pages: its alignment, what backs it with the huge-page
// advice taken and refused, and the smaps figures of a range.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// ---------------------------------------------------------------------------
// Memory in 2 MiB pages.
namespace {

constexpr size_t MiB = size_t(1) << 20;

// Whether this kernel hands out transparent huge pages to a mapping that
// asks for them ("always" or "madvise"; not "never", nor no THP at all).
bool thp_available() {
  FILE* f = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
  if (f == nullptr) return false;
  char text[128] = {0};
  const bool ok = fgets(text, sizeof text, f) != nullptr;
  fclose(f);
  return ok && strstr(text, "[never]") == nullptr;
}

// The advice refused, and huge pages kept off even where the kernel gives
// them to every mapping.
int refuse_advice(void* a, size_t length) {
  madvise(a, length, MADV_NOHUGEPAGE);
  return EPERM;
}

void touch(void* a, size_t length) { memset(a, 0x5A, length); }

}  // namespace

TEST(PlatformHugeMemory, MappingStartsOnTwoMiBAndIsBackedByHugePages) {
  for (size_t length : {size_t(4096), 3 * MiB + 4096, 8 * MiB}) {
    int advice = -1;
    void* a = platform_map_huge(length, &advice);
    ASSERT_NE(a, nullptr) << length;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % platform_huge_page_size, 0u);
    touch(a, length);  // the whole length is ours, and writable
    EXPECT_EQ(platform_huge_extent_bytes(a, length), length / (2 * MiB) * (2 * MiB));
    const int64_t huge = platform_huge_bytes(a, length);
    EXPECT_GE(huge, 0);
    EXPECT_LE(huge, int64_t(platform_huge_extent_bytes(a, length)));
    if (thp_available() && length >= 2 * MiB) {
      EXPECT_EQ(advice, 0);
      // A 2 MiB page may be missing now and then (fragmented memory), but
      // not all of them.
      EXPECT_GT(huge, 0) << length;
    }
    EXPECT_EQ(munmap(a, length), 0);
  }
}

TEST(PlatformHugeMemory, RefusedAdviceLeavesFourKiBPages) {
  platform_set_huge_advise_hook(refuse_advice);
  int advice = 0;
  void* a = platform_map_huge(8 * MiB, &advice);
  platform_set_huge_advise_hook(nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(advice, EPERM);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % platform_huge_page_size, 0u);
  touch(a, 8 * MiB);
  EXPECT_EQ(platform_huge_bytes(a, 8 * MiB), 0);
  EXPECT_EQ(munmap(a, 8 * MiB), 0);
}

// AnonHugePages of the mappings that overlap the range, each bounded by its
// overlap, read from a fixture smaps.
TEST(PlatformHugeMemory, HugeBytesOfARangeFromSmaps) {
  const std::string root = std::string(KALTOR_FIXTURES) + "/smaps-huge";
  platform_set_memory_root(root.c_str());
  struct {
    uintptr_t start;
    size_t length;
    int64_t huge;
  } rows[] = {
      {0x55d000000000, 4 * MiB, 4 * int64_t(MiB)},          // one whole mapping
      {0x55d000000000 + MiB, MiB, int64_t(MiB)},            // bounded by the overlap
      {0x7f0000000000, 12 * MiB, 6 * int64_t(MiB)},         // two mappings, one without
      {0x7f0000800000, 4 * MiB, 2 * int64_t(MiB)},          // the tail of one, then none
      {0x7fff00000000, 4096, 0},                            // no huge pages
      {0x100000, 4096, 0},                                  // no mapping at all
  };
  for (const auto& r : rows)
    EXPECT_EQ(platform_huge_bytes(reinterpret_cast<const void*>(r.start), r.length), r.huge)
        << std::hex << r.start;
  platform_set_memory_root("/nonexistent-root");
  EXPECT_EQ(platform_huge_bytes(reinterpret_cast<const void*>(0x55d000000000), MiB), -1);
  platform_set_memory_root(nullptr);
}

TEST(PlatformHugeMemory, WholeExtentsOfARange) {
  const uintptr_t base = uintptr_t(64) << 30;  // on a 2 MiB boundary
  struct {
    uintptr_t start;
    size_t length;
    size_t extents;
  } rows[] = {
      {base, 2 * MiB, 2 * MiB},
      {base, 2 * MiB - 1, 0},
      {base + 4096, 4 * MiB, 2 * MiB},
      {base + 4096, 4 * MiB - 4096, 2 * MiB},
      {base + 4096, 4 * MiB - 8192, 0},
      {base, 5 * MiB, 4 * MiB},
  };
  for (const auto& r : rows)
    EXPECT_EQ(platform_huge_extent_bytes(reinterpret_cast<const void*>(r.start), r.length),
              r.extents)
        << r.start - base << " " << r.length;
}
