// Tests of the memory-consistency method driver: the sizing of every case
// (block counts, extra bytes, 31-bit and available-memory bounds), the run
// record, cons_init and cons_rand_init, the refusals before anything is
// allocated, and whole method runs on two real CPUs in every mode.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "mpcons_cases.h"
#include "platform_memory.h"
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

TEST_F(MpconsDriver, BlockCountsForNoMemorySizeAreTheMinimums) {
  tstdata r = record(4 << 20, 64, 0);
  for (const mpcons_case* c : mpcons_case_table)
    EXPECT_EQ(mpcons_size_case(*c, 4, &r).blocks, uint64_t(mpcons_case_min_blocks(*c, 4)))
        << c->name;
  // The minimums for four threads, "MP Cons1", "MP Cons2", ...
  const uint32_t minimum[] = {1, 2, 1, 2, 1, 1, 1, 16, 3, 3, 1, 3, 1, 1, 1, 1, 1};
  for (int k = 1; k <= int(std::size(minimum)); ++k)
    EXPECT_EQ(mpcons_size_case(cons(k), 4, &r).blocks, minimum[k - 1]) << "MP Cons" << k;
}

TEST_F(MpconsDriver, BlockCountsForSixtyFourMiB) {
  tstdata r = record(4 << 20, 64, 64);
  for (const mpcons_case* c : mpcons_case_table)
    EXPECT_EQ(mpcons_size_case(*c, 4, &r).blocks, 16u) << c->name;
  // A cache above 8 MiB proposes no blocks: the minimum.
  r = record(16 << 20, 64, 64);
  EXPECT_EQ(mpcons_size_case(cons(1), 4, &r).blocks, 1u);
  EXPECT_EQ(mpcons_size_case(cons(9), 4, &r).blocks, 3u);
  EXPECT_EQ(mpcons_size_case(cons(8), 4, &r).blocks, 16u);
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
    EXPECT_EQ(mpcons_size_case(cons(k), 4, &r).extra, extra[k - 1]) << "MP Cons" << k;
}

TEST_F(MpconsDriver, LargeMemorySizesAreLoweredToFitWithANotice) {
  tstdata r = record(4 << 20, 64, 4096);
  test_capture cap;
  mpcons_size_plan s = mpcons_size_case(cons(1), 2, &r);
  EXPECT_LE(static_cast<int64_t>(s.blocks) * (4 << 20) + s.extra, 0x7FFFFFFF);
  EXPECT_GE(s.blocks, 400u);
  EXPECT_NE(cap.text().find("do not fit 31 bits"), std::string::npos) << cap.text();
}

// ---------------------------------------------------------------------------
// The sizing as a pure function over a table of machines.
constexpr int64_t KiB = 1024, MiB = KiB << 10, GiB = MiB << 10;

mpcons_size_in machine(int64_t cache, int64_t usable, int mem_size = 0) {
  return {.cachesize = cache, .linesize = 64, .pagesize = 4096, .mem_size = mem_size,
          .usable = usable};
}

// Whether the minimum of c for t threads fits both bounds of in.
bool minimum_fits(const mpcons_case& c, int t, const mpcons_size_in& in, int64_t budget) {
  const int64_t m = mpcons_case_min_blocks(c, t);
  const int64_t e = mpcons_case_extra_bytes(c, 64, int(in.cachesize));
  const int64_t limit = 0x7FFFFFFF - in.pagesize;
  const int64_t priv = int64_t(c.priv.bufs) * m * in.cachesize + c.priv.lines * 64 +
                       int64_t(c.priv.caches) * in.cachesize;
  return m * in.cachesize + e <= limit && priv <= limit &&
         mpcons_case_memory(c, m, t, in) <= budget;
}

// Every machine of the table, every case, with and without a large memory
// size option: the plan fits 31 bits and the memory with the threads it
// names, or lowers the threads (the most that fit) or skips (not even two
// fit), each with its notice.
TEST_F(MpconsDriver, SizingTableOfMachines) {
  const int cpus[] = {2, 15, 64, 128, 255, 384};
  const int64_t caches[] = {256 * KiB, 512 * KiB, 1 * MiB, 2 * MiB, 4 * MiB};
  // MemAvailable from 4 GiB to 1 TiB, and a container whose cgroup leaves
  // 2 GiB on a machine with 256 GiB available.
  const int64_t usable[] = {4 * GiB, 16 * GiB, 64 * GiB, 256 * GiB, 1024 * GiB, 2 * GiB};
  int fewer = 0, skipped = 0, lowered = 0;
  for (int n : cpus)
    for (int64_t cache : caches)
      for (int64_t mem : usable)
        for (int mem_size : {0, 8192}) {
          const mpcons_size_in in = machine(cache, mem, mem_size);
          test_capture cap;
          std::vector<std::string> expected;  // case name and notice, in order
          for (const mpcons_case* c : mpcons_case_table) {
            const int asked = mpcons_case_threads(*c, std::min(n, 255), 64);
            const mpcons_size_plan p = mpcons_plan_case(*c, asked, in);
            mpcons_size_notices(*c, asked, p, env.ids.data());
            const std::string row = std::string(c->name) + " on " + std::to_string(n) +
                                    " CPUs, L2 " + std::to_string(cache) + ", memory " +
                                    std::to_string(mem) + ", option " +
                                    std::to_string(mem_size);
            EXPECT_EQ(p.budget, mem - mem / 10) << row;
            if (p.verdict == mpcons_size_verdict::skip) {
              skipped++;
              EXPECT_FALSE(minimum_fits(*c, 2, in, p.budget)) << row;
              expected.push_back(std::string(c->name) + " skipped");
              continue;
            }
            const int64_t e = p.extra;
            EXPECT_EQ(p.bufsize, int64_t(p.blocks) * cache) << row;
            EXPECT_LE(p.bufsize + e, 0x7FFFFFFF - 4096) << row;
            EXPECT_LE(int64_t(c->priv.bufs) * p.bufsize + c->priv.caches * cache, 0x7FFFFFFF)
                << row;
            EXPECT_EQ(p.memory, mpcons_case_memory(*c, p.blocks, p.threads, in)) << row;
            EXPECT_LE(p.memory, p.budget) << row;
            EXPECT_GE(int64_t(p.blocks), mpcons_case_min_blocks(*c, p.threads)) << row;
            EXPECT_GE(p.threads, 2) << row;
            if (p.verdict == mpcons_size_verdict::run) {
              EXPECT_EQ(p.threads, asked) << row;
            } else {
              fewer++;
              EXPECT_LT(p.threads, asked) << row;
              EXPECT_FALSE(minimum_fits(*c, asked, in, p.budget)) << row;
              EXPECT_FALSE(minimum_fits(*c, p.threads + 1, in, p.budget)) << row;
              expected.push_back(std::string(c->name) + ": its minimum");
            }
            if (p.lowered != mpcons_size_limit::none) {
              lowered++;
              EXPECT_LT(int64_t(p.blocks), p.asked) << row;
              expected.push_back(std::string(c->name) + ": " + std::to_string(p.asked) +
                                 " blocks");
            } else {
              EXPECT_EQ(int64_t(p.blocks), p.asked) << row;
            }
          }
          std::vector<std::string> notices;
          for (const test_report& r : test_reports(cap.text()))
            if (r.type == "NOTICE") notices.push_back(r.text);
          ASSERT_EQ(notices.size(), expected.size()) << cap.text();
          for (size_t i = 0; i < notices.size(); i++)
            EXPECT_EQ(notices[i].find(expected[i]), 0u) << notices[i] << " / " << expected[i];
        }
  // The table lowers threads and blocks; even 2 GiB holds every case's
  // minimum for two threads (the skips are shown below).
  EXPECT_GT(fewer, 0);
  EXPECT_EQ(skipped, 0);
  EXPECT_GT(lowered, 0);
}

// The measured faults: "MP Cons8" with a 4 MiB L2 and 170 threads needed
// 514 blocks, 2155872256 bytes, stored as -2139095040; with 64 threads and
// a 2 MiB L2 it mapped about 25 GiB.
TEST_F(MpconsDriver, SizingOfTheMeasuredMachines) {
  mpcons_size_plan p = mpcons_plan_case(cons(8), 170, machine(4 * MiB, 1024 * GiB));
  EXPECT_EQ(p.verdict, mpcons_size_verdict::fewer_threads);
  EXPECT_EQ(p.short_of, mpcons_size_limit::bits31);
  // 3 x 168 + 4 = 508 blocks: with the private copy's two more cache sizes
  // the most that stay below 2^31.
  EXPECT_EQ(p.threads, 168);
  EXPECT_EQ(p.blocks, 508u);

  p = mpcons_plan_case(cons(8), 64, machine(2 * MiB, 16 * GiB));
  EXPECT_EQ(p.verdict, mpcons_size_verdict::fewer_threads);
  EXPECT_EQ(p.short_of, mpcons_size_limit::memory);
  EXPECT_GT(mpcons_case_memory(cons(8), 196, 64, machine(2 * MiB, 0)), 24 * GiB);
  EXPECT_LE(p.memory, 16 * GiB - 16 * GiB / 10);
  EXPECT_GE(p.threads, 2);

  // Nothing left: the case is skipped, the others run on their minimum.
  p = mpcons_plan_case(cons(8), 2, machine(4 * MiB, 64 * MiB));
  EXPECT_EQ(p.verdict, mpcons_size_verdict::skip);
  EXPECT_EQ(p.short_threads, 2);
  p = mpcons_plan_case(cons(1), 2, machine(4 * MiB, 64 * MiB));
  EXPECT_EQ(p.verdict, mpcons_size_verdict::run);
  EXPECT_EQ(p.blocks, 1u);
  // No bound known: only 31 bits.
  p = mpcons_plan_case(cons(8), 255, machine(256 * KiB, -1));
  EXPECT_EQ(p.verdict, mpcons_size_verdict::run);
  EXPECT_EQ(p.budget, INT64_MAX);
}

TEST(MpconsCpuList, CompactRuns) {
  struct {
    std::vector<int> ids;
    const char* text;
  } rows[] = {{{0, 1, 2, 3}, "0-3"},
              {{3, 5, 6, 7, 9}, "3,5-7,9"},
              {{7}, "7"},
              {{4, 3, 2, 9}, "2-4,9"},
              {{}, ""}};
  for (auto& row : rows) {
    char out[64];
    mpcons_cpu_list(row.ids.data(), int(row.ids.size()), out, sizeof out);
    EXPECT_STREQ(out, row.text);
  }
  std::vector<int> every_other;
  for (int i = 0; i < 100; i++) every_other.push_back(2 * i);
  char out[32];
  mpcons_cpu_list(every_other.data(), 100, out, sizeof out);
  EXPECT_LT(strlen(out), sizeof out);
  EXPECT_NE(std::string(out).find("..."), std::string::npos) << out;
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
// A 384-CPU machine from a fixture device tree, in a container that leaves
// 3 GiB: the method goes through its selection and sizing up to the launch
// of each case (the launch hook stands in for the workers).
struct launch_seen {
  std::string name;
  int workers;
  int32_t bufsize;
  int threads;
};
std::vector<launch_seen>& launches() {
  static std::vector<launch_seen> v;
  return v;
}
int record_launch(const mpcons_case& c, const tstdata* record, int workers) {
  launches().push_back({c.name, workers, record->bufsize, numthreads});
  return 0;
}

TEST_F(MpconsDriver, ThreeHundredEightyFourCpusRunOnTheFirst255) {
  kaltor_init();
  std::vector<int> ids;
  for (int i = 0; i < 384; i++) ids.push_back(i);
  driver_install_tree(ids, std::set<int>(ids.begin(), ids.end()));
  char none[] = "";
  ASSERT_EQ(kaltor_process_args(none), 1);
  ASSERT_EQ(mp_glbldata.num_selected, 384);
  ASSERT_NE(mp_glbldata.cache_info, nullptr);
  const std::string fixture = std::string(KALTOR_FIXTURES) + "/memory-v2";
  platform_set_memory_root(fixture.c_str());  // 3 GiB usable
  launches().clear();
  mpcons_launch_hook = record_launch;
  test_capture cap;
  const int r = mp_ecache_mpcons_run(1, 5, 10);
  mpcons_launch_hook = nullptr;
  platform_set_memory_root(nullptr);
  const std::string t = cap.text();
  driver_use_real_tree();
  EXPECT_EQ(r, 0) << t;

  char first[256];
  mpcons_cpu_list(mp_glbldata.selected_ids, 255, first, sizeof first);
  int named = 0;
  for (const test_report& rep : test_reports(t))
    if (rep.type == "NOTICE" && rep.text.find("384 CPUs selected") != std::string::npos) {
      named++;
      EXPECT_NE(rep.text.find(std::string("CPUs ") + first), std::string::npos) << rep.text;
    }
  EXPECT_EQ(named, 1) << t;
  EXPECT_EQ(std::set<int>(mp_glbldata.selected_ids, mp_glbldata.selected_ids + 255).size(), 255u);

  // Every case reached its launch with sizes that fit, on at most 255
  // threads; the framework's count is the launch's.
  ASSERT_EQ(int(launches().size()), mpcons_case_count) << t;
  const int64_t budget = 3 * GiB - 3 * GiB / 10;
  for (int i = 0; i < mpcons_case_count; i++) {
    const launch_seen& l = launches()[size_t(i)];
    const mpcons_case& c = *mpcons_case_table[i];
    EXPECT_EQ(l.name, c.name);
    EXPECT_EQ(l.threads, l.workers) << l.name;
    EXPECT_LE(l.workers, mpcons_case_threads(c, 255, 64)) << l.name;
    EXPECT_GE(l.workers, 2) << l.name;
    EXPECT_GT(l.bufsize, 0) << l.name;
    EXPECT_GE(int64_t(l.bufsize), mpcons_case_min_blocks(c, l.workers) * MiB) << l.name;
    EXPECT_LE(mpcons_case_memory(c, l.bufsize / MiB, l.workers, machine(MiB, 0)), budget)
        << l.name;
    const mpcons_case_result& res = mpcons_case_results[i];
    EXPECT_EQ(res.status, mpcons_case_status::passed) << l.name;
    EXPECT_EQ(res.threads, l.workers) << l.name;
    if (l.workers < mpcons_case_threads(c, 255, 64)) {
      EXPECT_NE(res.reason[0], 0) << l.name;
    }
  }
  // "MP Cons8" keeps a private copy per thread: 255 of them do not fit in
  // 3 GiB, fewer take part, and the notice says how many.
  const launch_seen& cons8 = launches()[7];
  EXPECT_LT(cons8.workers, 255);
  bool said = false;
  for (const test_report& rep : test_reports(t))
    said |= rep.text.rfind("MP Cons8: its minimum", 0) == 0 &&
            rep.text.find(std::to_string(cons8.workers) + " threads take part") != std::string::npos;
  EXPECT_TRUE(said) << t;
  // Cases without private copies keep all 255.
  EXPECT_EQ(launches()[0].workers, 255);
}

TEST_F(MpconsDriver, CasesThatDoNotFitAreSkippedAndAllSkippedFails) {
  env.setup(2, 4 << 20, 64);
  const std::string fixture = std::string(KALTOR_FIXTURES) + "/memory-hybrid";
  platform_set_memory_root(fixture.c_str());  // the cgroup is over its limit
  launches().clear();
  mpcons_launch_hook = record_launch;
  test_capture cap;
  const int r = mp_ecache_mpcons_run(1, 5, 10);
  mpcons_launch_hook = nullptr;
  platform_set_memory_root(nullptr);
  const std::string t = cap.text();
  EXPECT_EQ(r, -1) << t;
  EXPECT_TRUE(launches().empty());
  int skips = 0;
  for (const test_report& rep : test_reports(t))
    skips += rep.type == "NOTICE" && rep.text.find(" skipped: even with 2 threads") != std::string::npos;
  EXPECT_EQ(skips, mpcons_case_count) << t;
  for (const mpcons_case_result& res : mpcons_case_results) {
    EXPECT_EQ(res.status, mpcons_case_status::skipped);
    EXPECT_NE(std::string(res.reason).find("does not fit"), std::string::npos);
  }
  EXPECT_NE(t.find("every case was skipped"), std::string::npos) << t;
}

// ---------------------------------------------------------------------------
// What backs the test memory: the launch hook touches it as cons_init would,
// then the driver says what backs it. With huge pages every case's test
// memory has them and there is no notice; with the advice refused one
// notice says so and the method passes all the same.
bool thp_available() {
  FILE* f = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
  if (f == nullptr) return false;
  char text[128] = {0};
  const bool ok = fgets(text, sizeof text, f) != nullptr;
  fclose(f);
  return ok && strstr(text, "[never]") == nullptr;
}
int refuse_advice(void* a, size_t length) {
  madvise(a, length, MADV_NOHUGEPAGE);  // off even where every mapping gets them
  return EPERM;
}
int touch_launch(const mpcons_case&, const tstdata* record, int) {
  memset(record->bufp, 0x01, size_t(record->bufsize));
  return 0;
}

TEST_F(MpconsDriver, WhatBacksTheTestMemoryIsSaidAndNoHugePagesOnlyNotices) {
  tstdata saved = mpcons_opt_data;
  for (bool refused : {false, true}) {
    env.setup(2, 512 << 10, 64);
    mpcons_opt_data.mem_size = 8;  // 8 MiB of test memory per case
    if (refused) platform_set_huge_advise_hook(refuse_advice);
    mpcons_launch_hook = touch_launch;
    test_capture cap;
    const int r = mp_ecache_mpcons_run(1, 5, 10);
    mpcons_launch_hook = nullptr;
    platform_set_huge_advise_hook(nullptr);
    const std::string t = cap.text();
    EXPECT_EQ(r, 0) << t;
    EXPECT_EQ(test_count_reports(t, 2150), mpcons_case_count) << t;
    int with_extents = 0, with_huge = 0;
    for (const test_report& rep : test_reports(t)) {
      if (rep.number != 2150) continue;
      unsigned long huge = 0, mapped = 0, extents = 0;
      const char* p = strstr(rep.text.c_str(), "test memory: ");
      ASSERT_NE(p, nullptr) << rep.text;
      ASSERT_EQ(sscanf(p, "test memory: %lu of %lu bytes in 2 MiB pages (%lu", &huge, &mapped,
                       &extents),
                3)
          << rep.text;
      EXPECT_LE(huge, extents) << rep.text;
      with_extents += extents >= (8ul << 20);
      with_huge += huge > 0;
    }
    EXPECT_EQ(with_extents, mpcons_case_count) << t;
    if (refused) {
      EXPECT_EQ(with_huge, 0) << t;
      EXPECT_EQ(test_count_reports(t, 2151), 1) << t;
      EXPECT_NE(test_report_text(t, 2151).find("refused"), std::string::npos) << t;
    } else if (thp_available()) {
      EXPECT_EQ(with_huge, mpcons_case_count) << t;
      EXPECT_EQ(test_count_reports(t, 2151), 0) << t;
    }
  }
  mpcons_opt_data = saved;
}

// The private regions of cons_getprivatemem start on a 2 MiB boundary and
// keep their congruence with the hint; what backed them is added to the
// driver's next line when they are released.
TEST_F(MpconsDriver, PrivateRegionsAreOnTwoMiBAndTheirBackingIsSaid) {
  env.setup(2, 512 << 10, 64);
  mpcons_backing_reset();
  const int64_t size = 8 << 20;
  uint8_t* hint = static_cast<uint8_t*>(mpcons_testmem_alloc(size_t(size)));
  for (int64_t off : {int64_t(0), int64_t(64), int64_t(300 << 10)}) {
    uint8_t* p = static_cast<uint8_t*>(cons_getprivatemem(size, hint + off));
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    EXPECT_EQ((a - reinterpret_cast<uintptr_t>(hint + off)) % (512 << 10), 0u) << off;
    const uintptr_t start = a - (512 << 10) - uintptr_t(off % (512 << 10));
    EXPECT_EQ(start % platform_huge_page_size, 0u) << off;
    memset(p, 1, size_t(size - 2 * (512 << 10)));
    cons_freeprivatemem(p);
  }
  memset(hint, 1, size_t(size));
  test_capture cap;
  mpcons_report_backing("MP Cons0", hint, size_t(size));
  mpcons_testmem_free(hint, size_t(size));
  const std::string t = cap.text();
  ASSERT_EQ(test_count_reports(t, 2150), 2) << t;
  EXPECT_NE(t.find("MP Cons0 private regions: "), std::string::npos) << t;
  if (thp_available()) {
    EXPECT_EQ(test_count_reports(t, 2151), 0) << t;
  }
}

// ---------------------------------------------------------------------------
// Refusals before anything is allocated.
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

// With a case time every case goes on pass after pass (the access sizes of
// the later passes as the case's rule gives them), each walked and checked
// as the first: the count is the hand-offs of all of them, counted per
// walk outside it, the same for every pass of a ring case of fixed size.
TEST_F(MpconsDriver, CaseTimeRunsMorePassesAndCountsEveryHandOff) {
  if (mpcons_test_cpus().size() < 2) GTEST_SKIP() << "needs two CPUs";
  env.setup(2, 64 << 10, 64);
  kaltor_case_select_only(mp_ecache_mpcons_mtd.name, "MP Cons3");
  uint64_t one_pass = 0;
  {
    test_case_log log;
    test_capture cap;
    ASSERT_EQ(mp_ecache_mpcons_run(1, 5, 10), 0) << cap.text();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].repeats, 1u);
    one_pass = log[0].count;
    // Five walks over every line of the test memory, each location handed
    // on by both threads.
    EXPECT_EQ(one_pass, uint64_t{5} * (64 << 10) / 64 * 2);
  }
  {
    test_case_time time(0.2);
    test_case_log log;
    test_capture cap;
    ASSERT_EQ(mp_ecache_mpcons_run(1, 5, 10), 0) << cap.text();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_GT(log[0].repeats, 1u);
    EXPECT_EQ(log[0].count, log[0].repeats * one_pass);
    EXPECT_GE(log[0].duration_s, 0.2);
    EXPECT_EQ(test_count(cap.text(), "RUN-ERROR"), 0) << cap.text();
  }
  kaltor_case_select_only(nullptr, nullptr);
  EXPECT_EQ(mp_ecache_mpcons_cleanup(0), 0);
}

}  // namespace
