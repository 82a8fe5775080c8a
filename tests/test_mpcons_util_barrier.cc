// The barrier's time-out: a barrier of two that one thread never reaches
// ends the run after the barrier's limit (here its ceiling, 2 s a thread),
// with 6140 showing the arrival record (n - 1 arrivals, the mask by ring id)
// and the threads waiting, 6141 naming the ring ids that never came, then
// the cache validation of the arrival count. A lost arrival and a thread
// that went past read differently (6142, 6143); the limit follows the
// case's slowest wait.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_mpcons_util_fixture.h"

namespace {

// Ring id 1 arrives, ring id 2 never does: the mask holds bit 0 and the
// report names thread 2.
TEST(MpconsBarrier, ThreadThatNeverArrivesTimesOutWithTheMask) {
  mpcons_test_env env;
  env.setup(2, 256 << 10, 64);
  cons_barrier_seconds_per_thread = 2;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        test_deadline deadline(30, "the barrier's 4 s limit");
        mpcons_output_to_stderr();
        mpcons_install_trap_marker();
        trigger_enable = 1;
        mpcons_ring_id = 1;
        barrier(4, 2);  // the second thread never comes
      },
      ::testing::ExitedWithCode(1),
      "TRAP 0x71\n.* 6140 Barrier time-out after 4 s at barrier 4: the arrival record counts 1 "
      "arrivals \\(mask 0x1\\); 1 threads are waiting here\n.* 6141 Barrier 4: threads that never "
      "came \\(not in the arrival record, not waiting here\\): 2 \\(of 2\\)\n"
      ".* 2138 Cache validation of 0x[0-9a-f]+ with word reads:.* 2141 [^\n]*expected "
      "0x1: first 0x1, second 0x1");
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(s, 4.0);
  cons_barrier_seconds_per_thread = 120;
}

// Arrivals by ring id: each sets its own bit, so the missing ones can be
// named, gaps and all. Ids beyond the 32 bits of the mask set none.
TEST(MpconsBarrier, ArrivalsSetTheRingIdBitAndTheMissingAreNamed) {
  mpcons_test_env env;
  env.setup(2, 256 << 10, 64);
  struct {
    std::vector<int> arrived;
    int n;
    uint32_t mask;
    const char* missing;
  } rows[] = {
      {{1}, 2, 0x1u, "2"},
      {{2}, 2, 0x2u, "1"},
      {{1, 3}, 3, 0x5u, "2"},
      {{3, 1, 4}, 7, 0xDu, "2,5-7"},
      {{32}, 32, 0x80000000u, "1-31"},
      {{1, 2}, 2, 0x3u, "none of ids 1 to 2"},
      {{1, 33}, 40, 0x1u, "2-32"},
      {{0}, 2, 0x0u, "1-2"},  // outside a case: no bit
  };
  for (const auto& r : rows) {
    barrier_slot slot = {};
    for (size_t i = 0; i < r.arrived.size(); ++i)
      EXPECT_EQ(mpcons_barrier_arrive(&slot, r.arrived[i]), i + 1);
    // The slot words are big-endian images.
    EXPECT_EQ(__builtin_bswap32(slot.arrived_mask), r.mask) << r.missing;
    char text[160];
    mpcons_barrier_missing(__builtin_bswap32(slot.arrived_mask), r.n, text, sizeof text);
    EXPECT_STREQ(text, r.missing);
  }
}

// The limit: 200 times the slowest wait of the case so far, at least 10 s,
// at most 120 s a thread (the ceiling where that is below 10 s).
TEST(MpconsBarrier, LimitFollowsTheSlowestWaitBetweenTheFloorAndTheCeiling) {
  constexpr int64_t ms = 1000000, s = 1000 * ms;
  struct {
    int per_thread;
    int64_t slowest;
    int n;
    int64_t limit;
  } rows[] = {
      {120, 0, 2, 10 * s},  {120, 20 * ms, 2, 10 * s}, {120, 50 * ms, 2, 10 * s},
      {120, 60 * ms, 2, 12 * s}, {120, 300 * ms, 15, 60 * s}, {120, 2 * s, 2, 240 * s},
      {120, 30 * s, 255, 6000 * s}, {2, 0, 2, 4 * s}, {1, 100 * ms, 5, 5 * s},
  };
  const int saved = cons_barrier_seconds_per_thread;
  for (const auto& r : rows) {
    cons_barrier_seconds_per_thread = r.per_thread;
    EXPECT_EQ(mpcons_barrier_limit_ns(r.slowest, r.n), r.limit)
        << r.per_thread << " s a thread, slowest " << r.slowest << " ns, " << r.n << " threads";
  }
  cons_barrier_seconds_per_thread = saved;
}

// The waits of a case raise its slowest wait; the initialisation counts as
// one; the next case starts from nothing.
TEST(MpconsBarrier, SlowestWaitIsKeptPerCase) {
  mpcons_test_env env;
  env.setup(2, 256 << 10, 64);
  std::vector<int> cpus = mpcons_test_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  mpcons_barrier_note_step(3000000);
  EXPECT_EQ(load_64(&shmemp->slowest_wait), 3000000u);
  mpcons_barrier_note_step(1000);
  EXPECT_EQ(load_64(&shmemp->slowest_wait), 3000000u);
  // One thread waits 300 ms for the other: far more than a spin budget.
  std::thread late([&] {
    platform_set_affinity(&cpus[1], 1);
    mpcons_ring_id = 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    barrier(3, 2);
  });
  platform_set_affinity(&cpus[0], 1);
  mpcons_ring_id = 1;
  barrier(3, 2);
  late.join();
  EXPECT_GE(load_64(&shmemp->slowest_wait), 250000000u);
  EXPECT_LT(load_64(&shmemp->slowest_wait), 10000000000u);
  mpcons_barrier_case_start();
  EXPECT_EQ(load_64(&shmemp->slowest_wait), 0u);
  EXPECT_EQ(load_64(&shmemp->places[1].word), 0u);
  mpcons_ring_id = 0;
}

// Lost arrivals, on two and on five threads: ring id 2's arrival is neither
// counted nor recorded. When the others are waiting already, id 2 waits too
// and the report says that it waits without a trace in the record; when it
// comes first it finds the count at 0, leaves, and the report says that it
// went past. Either way no waiting thread is named as one that never came.
uint32_t arrive_lost_for_2(barrier_slot* slot, int id) {
  if (id == 2) return __builtin_bswap32(load_32(&slot->arrived));
  return mpcons_barrier_arrive_counted(slot, id);
}

struct LostCase {
  int n;
  bool two_comes_last;
};

void lost_arrival(LostCase c) {
  test_deadline deadline(30, "the barrier's 1 s a thread limit");
  mpcons_test_env env;
  env.setup(c.n, 256 << 10, 64);
  mpcons_output_to_stderr();
  cons_barrier_seconds_per_thread = 1;
  mpcons_barrier_arrive = arrive_lost_for_2;
  std::vector<int> cpus = mpcons_test_cpus();
  std::vector<std::thread> threads;
  auto body = [&](int id) {
    platform_set_affinity(&cpus[(id - 1) % cpus.size()], 1);
    mpcons_ring_id = id;
    barrier(4, c.n);
    pause();  // a thread that went past stays there
  };
  if (c.two_comes_last) {
    for (int id = 1; id <= c.n; ++id)
      if (id != 2) threads.emplace_back(body, id);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    threads.emplace_back(body, 2);
  } else {
    threads.emplace_back(body, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int id = 1; id <= c.n; ++id)
      if (id != 2) threads.emplace_back(body, id);
  }
  for (std::thread& t : threads) t.join();
}

TEST(MpconsBarrierDeathTest, ALostArrivalReadsDifferentlyFromOneThatNeverCame) {
  const size_t have = mpcons_test_cpus().size();
  for (LostCase c : {LostCase{2, true}, LostCase{2, false}, LostCase{5, true}, LostCase{5, false}}) {
    if (have < static_cast<size_t>(c.n)) continue;
    SCOPED_TRACE(std::to_string(c.n) + " threads, id 2 " + (c.two_comes_last ? "last" : "first"));
    const std::string others = c.n == 2 ? "1" : "1,3-5";
    const std::string record = " counts " + std::to_string(c.n - 1) + " arrivals \\(mask 0x" +
                               (c.n == 2 ? std::string("1") : std::string("1d")) + "\\); ";
    std::string pattern;
    if (c.two_comes_last)
      pattern = " 6140 Barrier time-out after [0-9]+ s at barrier 4: the arrival record" + record +
                std::to_string(c.n) + " threads are waiting here\n.* 6141 [^\n]*: none \\(of " +
                std::to_string(c.n) + "\\)\n.* 6142 Barrier 4: threads waiting here that the "
                "arrival record does not hold: 2 \\(it counts " + std::to_string(c.n - 1) +
                " arrivals and holds " + std::to_string(c.n - 1) + " ids for the threads waiting "
                "here, " + std::to_string(c.n) + "\\): arrivals were lost\n";
    else
      pattern = " 6140 Barrier time-out after [0-9]+ s at barrier 4: the arrival record" + record +
                std::to_string(c.n - 1) + " threads are waiting here\n.* 6141 [^\n]*: none \\(of " +
                std::to_string(c.n) + "\\)\n.* 6143 Barrier 4: threads that went past it while "
                "others still wait: 2 \\(left barrier 4, call 1\\)\n";
    EXPECT_EXIT(lost_arrival(c), ::testing::ExitedWithCode(1), pattern);
  }
}

}  // namespace
