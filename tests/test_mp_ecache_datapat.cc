// The E-cache data-pattern method: its sizes and patterns, the run without
// a cache geometry, the buffer alignment and the copy loops' result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "atomic_ops.h"
#include "kaltor.h"
#include "mp_ecache_datapat.h"
#include "test_kaltor_util.h"

namespace {

struct SizeCase {
  int s, z;
  uint64_t bufsize, words;
  long lines;
  int wpl;
};
class DatapatSizes : public ::testing::TestWithParam<SizeCase> {};
TEST_P(DatapatSizes, ForCache) {
  const SizeCase c = GetParam();
  const mp_datapat_sizes r = mp_datapat_size_for(c.s, c.z);
  EXPECT_EQ(r.bufsize, c.bufsize);
  EXPECT_EQ(r.words, c.words);
  EXPECT_EQ(r.lines, c.lines);
  EXPECT_EQ(r.words_per_line, c.wpl);
  EXPECT_LE(static_cast<uint64_t>(r.lines) * r.words_per_line, r.words);
}
INSTANTIATE_TEST_SUITE_P(
    Table, DatapatSizes,
    ::testing::Values(SizeCase{1 << 20, 64, 346030, 43253, 5406, 8},
                      SizeCase{4 << 20, 64, 1384120, 173015, 21626, 8},
                      SizeCase{512 << 10, 64, 173015, 21626, 2703, 8},
                      SizeCase{1 << 20, 128, 346030, 43253, 2703, 16}));

TEST(DatapatPatterns, NineInOrder) {
  const uint64_t want[9] = {0xFFFFFFFFFFFFFFFFull, 0xAAAAAAAAAAAAAAAAull, 0x3C3C3C3C3C3C3C3Cull,
                            0xF0F0F0F0F0F0F0F0ull, 0xA5A5A5A5A5A5A5A5ull, 0,
                            0x5555555555555555ull, 0xDDDDDDDDDDDDDDDDull, 0xF0F0F0F0F0F0F0F0ull};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(mp_datapat_buf[i], want[i]) << i;
    EXPECT_EQ(mp_datapat_buf[i] >> 32, mp_datapat_buf[i] & 0xFFFFFFFF) << i;
  }
}

// Without a cache record, or with line size 0, the method says so and
// passes without running: no buffer, no launch.
TEST(DatapatMethod, NoGeometryIsReportedAndNotRun) {
  test_select_cpus(2);
  cpu_cache_info* saved = mp_glbldatap->cache_info;
  cpu_cache_info zero_line{};
  zero_line.ecache_size = 1 << 20;
  for (cpu_cache_info* ci : {static_cast<cpu_cache_info*>(nullptr), &zero_line}) {
    mp_glbldatap->cache_info = ci;
    test_capture cap;
    EXPECT_EQ(0, mp_ecache_datapat_mtd_run(1, 5, 10));
    const std::string out = cap.text();
    EXPECT_NE(out.find("not run"), std::string::npos) << out;
    EXPECT_EQ(out.find("Running test case"), std::string::npos) << out;
    EXPECT_EQ(mp_test_buf, nullptr);
    // Marked for the end of the run, which says so: the pass is not a test.
    EXPECT_TRUE(mp_method_not_run(mp_ecache_datapat_mtd.name));
    test_capture end;
    kaltor_report_not_run();
    EXPECT_EQ(test_report_text(end.text(), 0).rfind(
                  std::string("kaltor: Not run: ") + mp_ecache_datapat_mtd.name + ": ", 0),
              0u)
        << end.text();
  }
  mp_glbldatap->cache_info = saved;
  EXPECT_EQ(0, mp_ecache_datapattern_mtd_cleanup(-1));
}

// One CPU, count 5: after the last launch (multi line, pattern 0xF0F0...)
// every whole line was complemented five times, the tail past the last
// whole line was left as filled. The buffer and the private lines start on
// a line boundary.
TEST(DatapatMethod, OneCpuComplementsEveryLineCountTimes) {
  test_select_cpus(1);
  const cpu_cache_info* ci = mp_glbldatap->cache_info;
  ASSERT_NE(ci, nullptr);
  ASSERT_GT(ci->ecache_line_size, 0);
  EXPECT_EQ(0, mp_ecache_datapat_mtd_run(1, 5, 10));
  ASSERT_NE(mp_test_buf, nullptr);
  const int z = ci->ecache_line_size;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mp_test_buf) % z, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mp_line_buf[0]) % z, 0u);
  const mp_datapat_sizes sz = mp_datapat_size_for(ci->ecache_size, z);
  const uint64_t whole = static_cast<uint64_t>(sz.lines) * sz.words_per_line;
  for (uint64_t w = 0; w < whole; ++w) ASSERT_EQ(mp_test_buf[w], 0x0F0F0F0F0F0F0F0Full) << w;
  for (uint64_t w = whole; w < sz.words; ++w) ASSERT_EQ(mp_test_buf[w], 0xF0F0F0F0F0F0F0F0ull) << w;
  EXPECT_EQ(0, mp_ecache_datapattern_mtd_cleanup(-1));
  EXPECT_EQ(mp_test_buf, nullptr);
  EXPECT_EQ(0, mp_ecache_datapattern_mtd_cleanup(-1));
}

class DatapatCpus : public ::testing::TestWithParam<int> {};
TEST_P(DatapatCpus, AllLaunchesPass) {
  test_select_cpus(GetParam());
  test_capture cap;
  EXPECT_EQ(0, mp_ecache_datapat_mtd_run(1, 5, 10));
  const std::string out = cap.text();
  EXPECT_EQ(test_count(out, "Running test case MP E-Cache Single Line Data Pattern"), 9);
  EXPECT_EQ(test_count(out, "Running test case MP E-Cache Multi Line Data Pattern"), 9);
  EXPECT_EQ(0, mp_ecache_datapattern_mtd_cleanup(-1));
}
INSTANTIATE_TEST_SUITE_P(Cpus, DatapatCpus, ::testing::Values(2, 1024));

// A launch that fails stays failed: the worker of the very first launch
// (first case, first pattern) cannot be created, 8103 names that case, the
// second case still runs its nine launches, and they all pass. The method
// fails all the same.
int creations = 0;
int fail_first_creation(int) { return creations++ == 0 ? EAGAIN : 0; }

TEST(DatapatMethod, AFailedFirstLaunchFailsTheMethodAfterLaterPasses) {
  if (test_select_cpus(2) < 2) GTEST_SKIP() << "needs two CPUs";
  creations = 0;
  mp_launch_create_hook = fail_first_creation;
  test_capture cap;
  const int r = mp_ecache_datapat_mtd_run(1, 5, 10);
  mp_launch_create_hook = nullptr;
  const std::string out = cap.text();
  EXPECT_NE(r, 0) << out;
  EXPECT_EQ(test_count_reports(out, 8103), 1) << out;
  EXPECT_NE(test_report_text(out, 8103).find("MP E-Cache Single Line Data Pattern"),
            std::string::npos)
      << out;
  EXPECT_EQ(test_count(out, "Running test case MP E-Cache Single Line Data Pattern"), 1) << out;
  EXPECT_EQ(test_count(out, "Running test case MP E-Cache Multi Line Data Pattern"), 9) << out;
  EXPECT_EQ(0, mp_ecache_datapattern_mtd_cleanup(-1));
}

}  // namespace
