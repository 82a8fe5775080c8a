// Tests of the memory-consistency method driver: the sizing of every case
// (block counts, extra bytes, 31-bit and available-memory bounds), the run
// record, cons_init and cons_rand_init, the refusals before anything is
// allocated, and whole method runs on two real CPUs in every mode.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <set>

#include "mpcons_cases.h"
#include "test_mpcons_case_table.h"
#include "test_mpcons_util_fixture.h"

namespace {

class MpconsDriver : public ::testing::Test {
 protected:
  void SetUp() override { env.setup(4); }
  tstdata record(int cache, int line, int mem) {
    tstdata r;
    std::memset(&r, 0, sizeof r);
    r.cachesize = cache;
    r.linesize = line;
    r.mem_size = mem;
    return r;
  }
  mpcons_test_env env;
};

int64_t mem_available_bytes() {
  FILE* f = fopen("/proc/meminfo", "r");
  char line[256];
  int64_t kib = -1;
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "MemAvailable: %" SCNd64 " kB", &kib) == 1) break;
  if (f != nullptr) fclose(f);
  return kib * 1024;
}

TEST_F(MpconsDriver, BlockCountsForNoMemorySizeAreTheMinimums) {
  tstdata r = record(4 << 20, 64, 0);
  for (const mpcons_case* c : mpcons_case_table)
    EXPECT_EQ(mpcons_size_case(*c, 4, 4, &r).blocks, uint64_t(mpcons_case_min_blocks(*c, 4)))
        << c->name;
  // The minimums for four threads, "MP Cons1", "MP Cons2", ...
  const uint32_t minimum[] = {1, 2, 1, 2, 1, 1, 1, 16, 3, 3, 1, 3, 1, 1, 1, 1, 1};
  for (int k = 1; k <= int(std::size(minimum)); ++k)
    EXPECT_EQ(mpcons_size_case(cons(k), 4, 4, &r).blocks, minimum[k - 1]) << "MP Cons" << k;
}

TEST_F(MpconsDriver, BlockCountsForSixtyFourMiB) {
  tstdata r = record(4 << 20, 64, 64);
  for (const mpcons_case* c : mpcons_case_table)
    EXPECT_EQ(mpcons_size_case(*c, 4, 4, &r).blocks, 16u) << c->name;
  // A cache above 8 MiB proposes no blocks: the minimum.
  r = record(16 << 20, 64, 64);
  EXPECT_EQ(mpcons_size_case(cons(1), 4, 4, &r).blocks, 1u);
  EXPECT_EQ(mpcons_size_case(cons(9), 4, 4, &r).blocks, 3u);
  EXPECT_EQ(mpcons_size_case(cons(8), 4, 4, &r).blocks, 16u);
}

TEST_F(MpconsDriver, NumberOfBlocksBoundedByTheMemorySize) {
  tstdata r = record(4 << 20, 64, 0);
  EXPECT_EQ(get_numblocks(1, &r), 1u);
  r.mem_size = 64;
  EXPECT_EQ(get_numblocks(3, &r), 16u);
  EXPECT_EQ(get_numblocks(20, &r), 20u);
  r.mem_size = 4096;  // 2^32 bytes: no 32-bit overflow
  EXPECT_EQ(get_numblocks(1, &r), 1024u);
}

TEST_F(MpconsDriver, ExtraBytesPastTheTestMemory) {
  tstdata r = record(4 << 20, 64, 0);
  const uint32_t k4 = 4 << 20;
  // "MP Cons1", "MP Cons2", ...
  const uint32_t extra[] = {0, 0, 0, 2 * k4, 0, 128, 128, 0, 0, 0, 4 * k4, 4 * k4, 0, 0, 0, 64, 64};
  for (int k = 1; k <= int(std::size(extra)); ++k)
    EXPECT_EQ(mpcons_size_case(cons(k), 4, 4, &r).extra, extra[k - 1]) << "MP Cons" << k;
}

TEST_F(MpconsDriver, LargeMemorySizesAreLoweredToFitWithANotice) {
  tstdata r = record(4 << 20, 64, 4096);
  test_capture cap;
  mpcons_case_size s = mpcons_size_case(cons(1), 2, 2, &r);
  EXPECT_LE(static_cast<int64_t>(s.blocks) * (4 << 20) + s.extra, 0x7FFFFFFF);
  EXPECT_GE(s.blocks, 400u);
  EXPECT_NE(cap.text().find("do not fit 31 bits"), std::string::npos) << cap.text();
  // "MP Cons8": every worker maps a private copy of about the test memory.
  const int64_t avail = mem_available_bytes();
  if (avail > 0) {
    s = mpcons_size_case(cons(8), 15, 15, &r);
    const int64_t bytes = static_cast<int64_t>(s.blocks) * (4 << 20);
    EXPECT_LE(bytes + 15 * (bytes + 2 * (4 << 20)), avail);
    EXPECT_GE(s.blocks, 49u);  // never below the case's minimum, 3 x 15 + 4
  }
}

TEST_F(MpconsDriver, RunRecordAndOptionCopies) {
  tstdata saved = mpcons_opt_data;
  mpcons_opt_data.random_enable = 1;
  mpcons_opt_data.offset_enable = 1;
  mpcons_opt_data.atomic_mode = 1;
  mpcons_opt_data.reverse = 1;
  mpcons_opt_data.mem_size = 7;
  mpcons_opt_data.rand_seed = 9;
  tstdata r;
  std::memset(&r, 0xAB, sizeof r);
  mpcons_init(&r);
  EXPECT_EQ(tstdatap, &r);
  EXPECT_EQ(mpcons_glblopt, &mpcons_opt_data);
  EXPECT_EQ(r.random_enable, 0);
  EXPECT_EQ(r.offset_enable, 0);
  EXPECT_EQ(random_enable, 0);
  EXPECT_EQ(offset_enable, 0);
  EXPECT_EQ(mpcons_opt_data.random_enable, 0);
  EXPECT_EQ(mpcons_opt_data.offset_enable, 0);
  EXPECT_EQ(r.atomic_mode, 1);
  EXPECT_EQ(atomic_mode, 1);
  EXPECT_EQ(r.reverse, 1);
  EXPECT_EQ(r.mem_size, 7);
  EXPECT_EQ(mem_size, 7);
  EXPECT_EQ(r.rand_seed, 9);
  EXPECT_EQ(r.num_iter, 5);
  EXPECT_EQ(r.num_pass, 1);
  EXPECT_EQ(r.cachesize, 4 << 20);
  EXPECT_EQ(r.linesize, 64);
  EXPECT_EQ(r.subblocks, 8);
  EXPECT_EQ(cachesize, 4 << 20);
  EXPECT_EQ(linesize, 64);
  for (auto& slot : shmemp->slots) EXPECT_EQ(slot.arrived, 0u);
  EXPECT_EQ(shmemp->barrier_lock, 0);
  EXPECT_EQ(shmemp->printf_owner, 0);
  mpcons_opt_data = saved;
  atomic_mode = reverse = 0;
}

TEST_F(MpconsDriver, ConsInitFillsEveryByte) {
  const int page = getpagesize();
  const int length = 3 * page + 100;
  uint8_t* m = static_cast<uint8_t*>(mpcons_shmalloc(length));
  test_capture cap;
  for (int id = 1; id <= 3; ++id) cons_init(m, length, id, 3, 0);
  for (int i = 0; i < length; ++i) ASSERT_EQ(m[i], 1) << i;
  EXPECT_EQ(test_report_text(cap.text(), 2100).rfind("Memory-consistency test memory: 3 pages", 0), 0u)
      << cap.text();
  std::memset(m, 0, length);
  cons_init(m, length, 1, 1, 0);  // one thread: no page touching, the whole length
  for (int i = 0; i < length; ++i) ASSERT_EQ(m[i], 1) << i;
  std::memset(m, 0, length);
  for (int id = 1; id <= 3; ++id) cons_init(m, 2, id, 3, 0);  // length < n: chunk 0
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(m[1], 1);
  EXPECT_EQ(m[2], 0);
  mpcons_free(m, length);
}

// Follows the list from the first entry; returns the number of steps, or -1
// on a cycle or a bad offset.
int follow_list(const uint8_t* t, int length, std::vector<uint32_t>* visited) {
  std::set<uint32_t> seen{0};
  uint32_t at = 0;
  int steps = 0;
  for (;;) {
    uint32_t next = loadp(t + at);
    if (next == 0) {
      for (int i = 0; i < 8; ++i)
        if (t[at + 8 + i] != 0) return -1;  // the last entry keeps its data 0
      return steps;
    }
    if (next % 16 != 0 || next >= static_cast<uint32_t>(length) || next == at) return -1;
    for (int i = 0; i < 8; ++i)
      if (t[at + 8 + i] != 1) return -1;
    if (!seen.insert(next).second) return -1;
    if (visited) visited->push_back(next);
    at = next;
    ++steps;
  }
}

TEST_F(MpconsDriver, RandomListOnSixtyFourBytes) {
  uint8_t* t = static_cast<uint8_t*>(mpcons_shmalloc(4096));
  for (int seed : {1, 2, 3, 12345, 777}) {
    std::memset(t, 0xCC, 64);
    ran_init(seed);
    EXPECT_EQ(cons_rand_init(t, 64), 3);
    EXPECT_EQ(follow_list(t, 64, nullptr), 3) << "seed " << seed;
  }
  ran_init(42);
  EXPECT_EQ(cons_rand_init(t, 4096), 192);
  EXPECT_EQ(follow_list(t, 4096, nullptr), 192);
  EXPECT_EQ(cons_rand_init(t, 16), 0);  // one entry: no link
  EXPECT_EQ(loadp(t), 0u);
  // The same seed gives the same list.
  std::vector<uint32_t> a, b;
  ran_init(5);
  cons_rand_init(t, 1024);
  follow_list(t, 1024, &a);
  ran_init(5);
  cons_rand_init(t, 1024);
  follow_list(t, 1024, &b);
  EXPECT_EQ(a, b);
  mpcons_free(t, 4096);
}

// ---------------------------------------------------------------------------
// Refusals before anything is allocated.
TEST_F(MpconsDriver, MoreThan255CpusAreRefused) {
  env.setup(256);
  mpcons_ctl* before = shmemp;
  test_capture cap;
  EXPECT_EQ(mp_ecache_mpcons_run(1, 5, 10), -1);
  std::string t = cap.text();
  EXPECT_NE(t.find("256 CPUs selected, at most 255 can take part"), std::string::npos) << t;
  EXPECT_EQ(t.find("MPCons memory allocation"), std::string::npos) << t;
  EXPECT_EQ(t.find("Running test case"), std::string::npos) << t;
  EXPECT_EQ(shmemp, before);
}

TEST_F(MpconsDriver, MissingOrEmptyCacheRecordIsRefused) {
  struct {
    bool present;
    int size, line;
    const char* text;
  } rows[] = {{false, 0, 0, "no cache record"},
              {true, 0, 64, "cache size 0 and line size 64"},
              {true, 4 << 20, 0, "cache size 4194304 and line size 0"}};
  for (auto& row : rows) {
    env.setup(2, row.size, row.line);
    if (!row.present) mp_glbldata.cache_info = nullptr;
    test_capture cap;
    EXPECT_EQ(mp_ecache_mpcons_run(1, 5, 10), -1);
    std::string t = cap.text();
    EXPECT_NE(t.find(row.text), std::string::npos) << t;
    EXPECT_EQ(t.find("MPCons memory allocation"), std::string::npos) << t;
    EXPECT_EQ(t.find("Running test case"), std::string::npos) << t;
  }
}

// ---------------------------------------------------------------------------
// The whole method on two real CPUs, with a small cache so that it is quick
// (and quick enough under ThreadSanitizer): every case passes in the plain
// mode and with every mode at once; nothing stays mapped.
TEST_F(MpconsDriver, MethodPassesOnTwoCpusInEveryMode) {
  if (mpcons_test_cpus().size() < 2) GTEST_SKIP() << "needs two CPUs";
  tstdata saved = mpcons_opt_data;
  for (int all_modes = 0; all_modes < 2; ++all_modes) {
    env.setup(2, 64 << 10, 64);
    mpcons_opt_data.atomic_mode = mpcons_opt_data.byte_mode = mpcons_opt_data.prefetch_enable =
        mpcons_opt_data.reverse = mpcons_opt_data.immediate_enable =
            static_cast<uint8_t>(all_modes);
    mpcons_opt_data.rand_seed = 0;
    test_capture cap;
    EXPECT_EQ(mp_ecache_mpcons_run(1, 5, 10), 0) << cap.text();
    std::string t = cap.text();
    EXPECT_EQ(test_count(t, "Running test case MP Cons"), mpcons_case_count) << t;
    EXPECT_EQ(t.find("RUN-ERROR"), std::string::npos) << t;
    EXPECT_EQ(mpcons_bufp, nullptr);
    EXPECT_EQ(mpcons_lastwr, nullptr);
    EXPECT_EQ(mp_ecache_mpcons_cleanup(0), 0);
  }
  mpcons_opt_data = saved;
}

}  // namespace
