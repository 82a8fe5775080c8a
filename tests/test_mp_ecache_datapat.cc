// The E-cache data-pattern method: its sizes and patterns, the run without
// a cache geometry, the buffer alignment and the copy loops' result, and the
// buffer check that catches a corrupted word.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "atomic_ops.h"
#include "run/kaltor.h"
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

// A word corrupted after one launch: the hook of launch `launch` (1 to 9
// single line, 10 to 18 multiple lines) XORs `mask` into word `word` (-1:
// the last word the multiple-line case touches). The check must report
// that word with 2002 (the differing 32-bit half) and the line after it
// (offset, address, whole word), and fail that case only.
struct Corruption {
  const char* what;
  int launch;
  long word;
  uint64_t mask;
  bool low_half;
};
Corruption corruption;
int launches = 0;
uint64_t corrupted_value = 0;
uint64_t* corrupted_at = nullptr;

void corrupt_after_launch(uint64_t* buf, uint64_t) {
  if (++launches != corruption.launch) return;
  const cpu_cache_info* ci = mp_glbldatap->cache_info;
  const mp_datapat_sizes sz = mp_datapat_size_for(ci->ecache_size, ci->ecache_line_size);
  const long w = corruption.word >= 0 ? corruption.word : sz.lines * sz.words_per_line - 1;
  corrupted_at = buf + w;
  corrupted_value = load_64(corrupted_at) ^ corruption.mask;
  store_64(corrupted_at, corrupted_value);
}

class DatapatCorrupt : public ::testing::TestWithParam<Corruption> {};
TEST_P(DatapatCorrupt, WordIsReportedAndFailsItsCase) {
  test_select_cpus(2);
  corruption = GetParam();
  launches = 0;
  corrupted_at = nullptr;
  mp_datapat_launched_hook = corrupt_after_launch;
  test_capture cap;
  const int r = mp_ecache_datapat_mtd_run(1, 5, 10);
  mp_datapat_launched_hook = nullptr;
  const std::string out = cap.text();
  ASSERT_NE(corrupted_at, nullptr) << out;
  EXPECT_NE(r, 0) << out;
  const bool single = corruption.launch <= 9;
  const int p = (corruption.launch - 1) % 9;
  const uint64_t pattern = mp_datapat_buf[p];
  // The word was the pattern or its complement before the flip.
  const uint64_t near = (corrupted_value ^ corruption.mask);
  ASSERT_TRUE(near == pattern || near == ~pattern) << std::hex << near;

  ASSERT_EQ(test_count_reports(out, 2002), 1) << out;
  const int shift = corruption.low_half ? 0 : 32;
  char tail[96];
  snprintf(tail, sizeof tail, ": read 0x%x, expected 0x%x",
           static_cast<unsigned>(corrupted_value >> shift), static_cast<unsigned>(near >> shift));
  const std::string mismatch = test_report_text(out, 2002);
  EXPECT_NE(mismatch.find("Data mismatch in datapat_test : check_buffer on CPU "), std::string::npos)
      << out;
  EXPECT_TRUE(mismatch.ends_with(tail)) << mismatch << " / " << tail;

  std::vector<std::string> errors;
  for (const test_report& e : test_reports(out))
    if (e.type == "ERROR" && e.number == 0) errors.push_back(e.text);
  ASSERT_EQ(errors.size(), 1u) << out;
  const long w = corrupted_at - mp_test_buf;
  char place[160];
  snprintf(place, sizeof place, "at offset 0x%lx of the buffer (%p): read 0x%016lx,",
           static_cast<unsigned long>(8 * w), static_cast<const void*>(corrupted_at),
           static_cast<unsigned long>(corrupted_value));
  EXPECT_NE(errors[0].find(place), std::string::npos) << errors[0] << " / " << place;
  char pat[64];
  snprintf(pat, sizeof pat, "with pattern 0x%016lx:", static_cast<unsigned long>(pattern));
  EXPECT_NE(errors[0].find(pat), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find(corruption.low_half ? "its low 32 bits" : "its high 32 bits"),
            std::string::npos)
      << errors[0];

  // Only the corrupted case fails; its later patterns are not run.
  const char* failed = single ? "MP E-Cache Single Line Data Pattern"
                              : "MP E-Cache Multi Line Data Pattern";
  ASSERT_EQ(test_count_reports(out, 8103), 1) << out;
  EXPECT_NE(test_report_text(out, 8103).find(failed), std::string::npos) << out;
  EXPECT_NE(errors[0].find(failed), std::string::npos) << errors[0];
  EXPECT_EQ(test_count(out, "Running test case MP E-Cache Single Line Data Pattern"),
            single ? corruption.launch : 9);
  EXPECT_EQ(test_count(out, "Running test case MP E-Cache Multi Line Data Pattern"),
            single ? 9 : corruption.launch - 9);
  EXPECT_EQ(0, mp_ecache_datapattern_mtd_cleanup(-1));
}
// With a case time each case is one launch whose rounds go through the
// nine patterns again and again, every round filled and checked as a launch
// is: the count is every round's words, and a word corrupted in a later
// round (launch hook call 30: the third set) fails that case only.
TEST(DatapatRounds, CaseTimeRepeatsThePatternsAndChecksEveryRound) {
  if (test_select_cpus(2) < 2) GTEST_SKIP() << "needs two CPUs";
  const cpu_cache_info* ci = mp_glbldatap->cache_info;
  const mp_datapat_sizes sz = mp_datapat_size_for(ci->ecache_size, ci->ecache_line_size);
  {
    test_case_time time(0.2);
    test_case_log log;
    test_capture cap;
    ASSERT_EQ(0, mp_ecache_datapat_mtd_run(1, 5, 10)) << cap.text();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_GT(log[0].repeats, 1u);
    EXPECT_EQ(log[0].count, uint64_t{log[0].repeats} * 9 * sz.words_per_line);
    EXPECT_EQ(log[1].count, uint64_t{log[1].repeats} * 9 * sz.lines * sz.words_per_line);
    // One launch a case, its debug line for the first nine rounds only.
    EXPECT_EQ(test_count(cap.text(), "Spawning test case"), 4);
    EXPECT_EQ(test_count(cap.text(), "Running test case MP E-Cache Single Line Data Pattern"), 9);
  }
  corruption = Corruption{"ThirdSet", 30, 3, 1, true};
  launches = 0;
  corrupted_at = nullptr;
  mp_datapat_launched_hook = corrupt_after_launch;
  test_case_time time(0.5);  // thousands of single-line rounds: the fault ends it
  test_case_log log;
  test_capture cap;
  const int r = mp_ecache_datapat_mtd_run(1, 5, 10);
  mp_datapat_launched_hook = nullptr;
  const std::string out = cap.text();
  EXPECT_NE(r, 0) << out;
  EXPECT_EQ(test_count_reports(out, 2002), 1) << out;
  ASSERT_EQ(log.size(), 2u) << out;
  EXPECT_EQ(log[0].result, KALTOR_CASE_FAILED);
  EXPECT_EQ(log[0].count, uint64_t{29} * sz.words_per_line);
  EXPECT_EQ(log[1].result, KALTOR_CASE_PASSED);
  EXPECT_EQ(0, mp_ecache_datapattern_mtd_cleanup(-1));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DatapatCorrupt,
    ::testing::Values(
        // One flipped bit in the single line, first pattern.
        Corruption{"SingleLineBitFlip", 1, 3, 1, true},
        // The top bit of the last touched word, first multiple-line launch.
        Corruption{"LastLineTopBit", 10, -1, 1ull << 63, false},
        // A torn word: its top byte from the other value (pattern 0x3C..).
        Corruption{"TornByte", 12, 0, 0xFF00000000000000ull, false},
        // A bit flipped in a middle launch: pattern 0 of the single line.
        Corruption{"MiddlePattern", 6, 5, 1ull << 20, true}),
    [](const ::testing::TestParamInfo<Corruption>& i) { return std::string(i.param.what); });

}  // namespace
