// The figures a run reports, each from what happened and each failing when
// it is taken from the plan instead: the ring as its workers saw it (the
// walk along their notes, and the E-cache, I/O-cache and shared-memory
// rings on this machine's CPUs with places from a stale table, a worker off
// its CPU and one that moves), the pairs of the summary from it, the busy
// and steal shares of the selected CPUs from a /proc/stat fixture, the
// signals the handlers counted, and the pairs the hand-off map measured,
// with its bands and outliers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "atomic_ops.h"
#include "harness/zel_catalogue.h"
#include "kaltor_case.h"
#include "kaltor_msg.h"
#include "mp_ecache_kaltor.h"
#include "mp_iocache_class.h"
#include "mp_ring_seen.h"
#include "mp_shm_class.h"
#include "mp_xcall_lwp.h"
#include "platform_cpuload.h"
#include "run/map/analysis.h"
#include "run/map/map.h"
#include "run/map/measure.h"
#include "run/map/model.h"
#include "run/records/results.h"
#include "test_json.h"
#include "test_kaltor_util.h"
#include "test_mp_xcall_util.h"

namespace {

// "a-b" for two ascending neighbours, else "a,b,...": a CPU list in ring
// order as the reports give it, from the test's own rule.
std::string order_text(const std::vector<int>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) j++;
    out += (i ? "," : "") + std::to_string(ids[i]);
    if (j > i) out += "-" + std::to_string(ids[j]);
    i = j + 1;
  }
  return out;
}

std::vector<int> seen_of(const kaltor_case_record& c) {
  return std::vector<int>(c.ring_seen, c.ring_seen + c.ring_seen_n);
}

TEST(FiguresCatalogue, NewReportsHaveTexts) {
  for (int number : {MSG_RING_SEEN, MSG_RING_MOVED, MSG_RING_OPEN, MSG_SIGNALS_OVER,
                     MSG_SIGNALS_UNEVEN, MSG_SUMMARY_STEAL, MSG_MAP_UNMEASURED})
    EXPECT_NE(zel_catalogue_find(number), nullptr) << number;
}

// ---------------------------------------------------------------------------
// The walk along the workers' notes. Four workers launched for CPUs 10 to
// 13 (fixture ids); from[i] is the worker that handed on to worker i.

struct FollowCase {
  const char* what;
  mp_ring_way way;
  std::vector<int> place, start, end, from;
  mp_ring_verdict verdict;
  std::vector<int> seen;  // when closed
  int moved;
};

TEST(RingSeenFollow, WalksTheHandOffsNotThePlan) {
  const std::vector<int> launched = {10, 11, 12, 13};
  const FollowCase kCases[] = {
      {"the ring as launched", MP_RING_FROM_BEFORE, {0, 1, 2, 3}, {10, 11, 12, 13},
       {10, 11, 12, 13}, {3, 0, 1, 2}, MP_RING_CLOSED, {10, 11, 12, 13}, -1},
      // Places from a stale table: the workers for 10 and 11 swapped places,
      // and the hand-offs went 11, 10, 12, 13.
      {"places swapped", MP_RING_FROM_BEFORE, {1, 0, 2, 3}, {10, 11, 12, 13}, {10, 11, 12, 13},
       {1, 3, 0, 2}, MP_RING_CLOSED, {11, 10, 12, 13}, -1},
      {"a worker on another CPU", MP_RING_FROM_BEFORE, {0, 1, 2, 3}, {10, 11, 20, 13},
       {10, 11, 20, 13}, {3, 0, 1, 2}, MP_RING_CLOSED, {10, 11, 20, 13}, -1},
      {"a worker that moved", MP_RING_FROM_BEFORE, {0, 1, 2, 3}, {10, 11, 12, 13},
       {10, 21, 12, 13}, {3, 0, 1, 2}, MP_RING_CLOSED, {10, 11, 12, 13}, 1},
      // Two workers at place 1: both were handed on to by place 0, and
      // nobody hands on to place 3.
      {"one place twice", MP_RING_FROM_BEFORE, {0, 1, 1, 3}, {10, 11, 12, 13}, {10, 11, 12, 13},
       {3, 0, 0, -1}, MP_RING_OPEN, {}, -1},
      {"nobody at place 0", MP_RING_FROM_BEFORE, {1, 2, 3, 3}, {10, 11, 12, 13},
       {10, 11, 12, 13}, {2, 0, 1, 2}, MP_RING_OPEN, {}, -1},
      {"two rings of two", MP_RING_FROM_BEFORE, {0, 1, 2, 3}, {10, 11, 12, 13},
       {10, 11, 12, 13}, {1, 0, 3, 2}, MP_RING_OPEN, {}, -1},
      {"a worker that noted nothing", MP_RING_FROM_BEFORE, {0, -1, 2, 3}, {10, -1, 12, 13},
       {10, -1, 12, 13}, {3, -1, 1, 2}, MP_RING_INCOMPLETE, {}, -1},
      // The shared-memory way: each place is handed on to by the next.
      {"handed on from the place after", MP_RING_FROM_AFTER, {0, 1, 2, 3}, {10, 11, 12, 13},
       {10, 11, 12, 13}, {1, 2, 3, 0}, MP_RING_CLOSED, {10, 11, 12, 13}, -1},
  };
  for (const FollowCase& c : kCases) {
    const mp_ring_notes notes{4, c.way, launched.data(), c.place.data(), c.start.data(),
                              c.end.data(), c.from.data()};
    std::vector<int> seen(4, -1);
    int moved = -2;
    EXPECT_EQ(mp_ring_seen_follow(notes, seen.data(), &moved), c.verdict) << c.what;
    if (c.verdict == MP_RING_CLOSED) {
      EXPECT_EQ(seen, c.seen) << c.what;
      EXPECT_EQ(moved, c.moved) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------
// The rings on this machine's CPUs.

// Ordinals from a table of another pass: the first two CPUs of the
// selection take each other's places.
void swap_places(const std::vector<int>& ids) {
  mp_glbldatap->cpu_ord[ids[0]] = 1;
  mp_glbldatap->cpu_ord[ids[1]] = 0;
}

std::vector<int> selected(int n) {
  return std::vector<int>(mp_glbldatap->selected_ids, mp_glbldatap->selected_ids + n);
}

// The CPU a worker says it runs on, for the seam: the victim's worker
// names the other CPU (as a worker whose binding did nothing would), or
// (moving) names it only after its hand-offs.
int g_victim = -1, g_instead = -1;
bool g_moving = false;
thread_local int t_calls = 0;
int faked_cpu() {
  const int cpu = sched_getcpu();
  ++t_calls;
  if (cpu != g_victim) return cpu;
  return !g_moving || t_calls >= 2 ? g_instead : cpu;
}
struct fake_cpu {
  fake_cpu(int victim, int instead, bool moving) {
    g_victim = victim;
    g_instead = instead;
    g_moving = moving;
    mp_ring_seen_cpu_hook = faked_cpu;
  }
  ~fake_cpu() { mp_ring_seen_cpu_hook = nullptr; }
};

TEST(RingSeenEcache, SoundRingSeesItsOrder) {
  if (test_select_cpus(2) < 2) GTEST_SKIP() << "needs two CPUs";
  const std::vector<int> ids = selected(2);
  test_case_log log;
  test_capture cap;
  ASSERT_EQ(0, mp_ecache_kaltor_method_run(1, 5, 10)) << cap.text();
  ASSERT_EQ(log.size(), 2u);
  for (size_t i = 0; i < 2; i++) EXPECT_EQ(seen_of(log[i]), ids) << log[i].tcase;
  EXPECT_EQ(0, mp_ecache_kaltor_method_cleanup(-1));
}

// Each way a ring can test other pairs than it names fails its first case,
// with a report that gives the ring seen (and the order it names).
TEST(RingSeenEcache, ARingOtherThanItsOrderFailsTheCase) {
  if (test_select_cpus(2) < 2) GTEST_SKIP() << "needs two CPUs";
  const std::vector<int> ids = selected(2);
  const struct {
    const char* what;
    bool stale, off_cpu, moving;
    int report;
    std::vector<int> seen;
  } kCases[] = {
      {"places from a stale table", true, false, false, MSG_RING_SEEN, {ids[1], ids[0]}},
      {"a worker that is not on its CPU", false, true, false, MSG_RING_SEEN, {ids[0], ids[0]}},
      {"a worker that moves", false, true, true, MSG_RING_MOVED, {ids[0], ids[1]}},
  };
  for (const auto& c : kCases) {
    test_select_cpus(2);
    if (c.stale) swap_places(ids);
    fake_cpu seam(c.off_cpu ? ids[1] : -1, ids[0], c.moving);
    test_case_log log;
    test_capture cap;
    EXPECT_NE(0, mp_ecache_kaltor_method_run(1, 5, 10)) << c.what;
    const std::string out = cap.text();
    EXPECT_EQ(test_count_reports(out, c.report), 1) << c.what << "\n" << out;
    EXPECT_EQ(test_count_reports(out, MSG_CASE_FAILED), 1) << c.what << "\n" << out;
    ASSERT_EQ(log.size(), 1u) << c.what << ": the second case does not run";
    EXPECT_EQ(log[0].result, KALTOR_CASE_FAILED) << c.what;
    EXPECT_EQ(seen_of(log[0]), c.seen) << c.what;
    EXPECT_FALSE(log[0].has_count) << c.what << ": no hand-offs are counted";
    if (c.report == MSG_RING_SEEN) {
      const std::string want = "The ring as its workers saw it, CPUs " + order_text(c.seen) +
                               ", is not the case's ring order " + order_text(ids) + ":";
      EXPECT_NE(test_report_text(out, MSG_RING_SEEN).find(want), std::string::npos)
          << c.what << "\n" << out << "\n  expected " << want;
    } else {
      const std::string want = "The worker at ring place 1, launched for CPU " +
                               std::to_string(ids[1]) + ", ran on CPU " + std::to_string(ids[1]) +
                               " before its hand-offs and on CPU " + std::to_string(ids[0]) +
                               " after them";
      EXPECT_NE(test_report_text(out, MSG_RING_MOVED).find(want), std::string::npos)
          << out << "\n  expected " << want;
    }
  }
  test_select_cpus(2);
  EXPECT_EQ(0, mp_ecache_kaltor_method_cleanup(-1));
}

// The I/O-cache turns and the shared-memory neighbour check (which hands
// on the other way round) see their rings the same way.
TEST(RingSeenOtherRings, StalePlacesFailTheIoCacheAndSharedMemoryCases) {
  if (test_select_cpus(2) < 2) GTEST_SKIP() << "needs two CPUs";
  const std::vector<int> ids = selected(2);
  const struct {
    const char* what;
    int (*run)(unsigned char, int, int);
    int (*cleanup)(int);
  } kMethods[] = {
      {"I/O cache", mp_iocache_kaltor_method_run, mp_iocache_kaltor_method_cleanup},
      {"shared memory", mp_shm_kaltor_method_run, mp_shm_kaltor_method_cleanup},
  };
  for (const auto& m : kMethods) {
    for (bool stale : {false, true}) {
      test_select_cpus(2);
      if (stale) swap_places(ids);
      test_case_log log;
      test_capture cap;
      EXPECT_EQ(m.run(1, 5, 10) != 0, stale) << m.what << "\n" << cap.text();
      EXPECT_EQ(test_count_reports(cap.text(), MSG_RING_SEEN), stale ? 1 : 0) << m.what;
      ASSERT_EQ(log.size(), 1u) << m.what;
      EXPECT_EQ(log[0].result, stale ? KALTOR_CASE_FAILED : KALTOR_CASE_PASSED) << m.what;
      const std::vector<int> swapped = {ids[1], ids[0]};
      EXPECT_EQ(seen_of(log[0]), stale ? swapped : ids) << m.what;
      EXPECT_EQ(0, m.cleanup(-1)) << m.what;
    }
  }
  test_select_cpus(2);
}

// ---------------------------------------------------------------------------
// The summary's figures, from cases fed to the reporters in a child whose
// /proc/stat is a fixture.

struct child_out {
  int status = -1;
  std::string out;
};

child_out in_child(const std::function<void()>& body) {
  char path[] = "/tmp/kaltor_figures_outXXXXXX";
  const int fd = mkstemp(path);
  child_out r;
  if (fd < 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    alarm(30);
    body();
    _exit(0);
  }
  close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::ifstream in(path);
  r.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  unlink(path);
  return r;
}

struct stat_fixture {
  std::string dir;
  stat_fixture() {
    char tmpl[] = "/tmp/kaltor_figures_statXXXXXX";
    dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp/kaltor_figures_stat";
    mkdir((dir + "/proc").c_str(), 0700);
  }
  ~stat_fixture() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
  // One cpuN line per entry: user nice system idle iowait irq softirq steal.
  void write(const std::vector<std::pair<int, std::vector<unsigned>>>& cpus) const {
    std::ofstream f(dir + "/proc/stat");
    f << "cpu  1 2 3 4 5 6 7 8 9 10\n";
    for (const auto& [id, v] : cpus) {
      f << "cpu" << id;
      for (unsigned x : v) f << " " << x;
      f << " 0 0\n";
    }
    f << "procs_running 1\n";
  }
};

// The reporters of a run in the child: selection ids, /proc/stat under dir.
void start_reporters(const std::vector<int>& ids, const std::string& dir, bool json) {
  zel_reset_for_test();
  zel_set_json(json);
  static int sel[16];
  for (size_t i = 0; i < ids.size(); i++) sel[i] = ids[i];
  mp_glbldata.selected_ids = sel;
  mp_glbldata.num_selected = static_cast<int>(ids.size());
  mp_glbldatap = &mp_glbldata;
  platform_set_cpuload_root(dir.c_str());
  kaltor_results_reset_for_test();
  kaltor_case_reset_for_test();
  kaltor_results_init();
  kaltor_results_start();
}

std::vector<test_json> records_of(const std::string& out, const std::string& name) {
  std::vector<test_json> r;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    test_json v;
    if (test_json_parse(out.substr(at, end - at), v) && v.kind == test_json::OBJECT &&
        v["record"].text == name)
      r.push_back(v);
    at = end + 1;
  }
  return r;
}

std::vector<int> ints_of(const test_json& array) {
  std::vector<int> v;
  for (const test_json& i : array.items) v.push_back(static_cast<int>(i.number));
  return v;
}

// Five CPUs 4 to 8 (fixture ids). Their rings in the order of pass 1 and in
// cycle 2 of the pass orders ({5, 7, 4, 6, 8}: pairs 5-7, 7-4, 4-6, 6-8,
// 8-5, none of them a pair of pass 1's ring).
const std::vector<int> kFive = {4, 5, 6, 7, 8};
const std::vector<int> kCycle2 = {5, 7, 4, 6, 8};

void ring_case(int pass, const std::vector<int>& order, const std::vector<int>* seen, int result) {
  kaltor_case_set_pass(pass);
  kaltor_case_begin(KALTOR_CLASS_ECACHE, "MP E-Cache kaltor method", "MP E-Cache Single Line",
                    order.data(), static_cast<int>(order.size()));
  kaltor_case_set_ring();
  if (seen != nullptr) kaltor_case_set_ring_seen(seen->data(), static_cast<int>(seen->size()));
  kaltor_case_end(result, nullptr);
}

// The pairs handed on are those of the rings the workers saw, in the cases
// that passed: a pass whose case names cycle 2 while its workers kept the
// places of pass 1 adds no pair, nor does a failed ring or one whose
// workers said nothing: 5 of 10, where the rings' orders name all 10.
TEST(FiguresPairs, FromTheRingsTheWorkersSaw) {
  stat_fixture stat;
  stat.write({});
  for (bool json : {false, true}) {
    const child_out r = in_child([&] {
      start_reporters(kFive, stat.dir, json);
      ring_case(1, kFive, &kFive, KALTOR_CASE_PASSED);
      ring_case(2, kCycle2, &kFive, KALTOR_CASE_PASSED);
      ring_case(3, kCycle2, &kCycle2, KALTOR_CASE_FAILED);
      ring_case(4, kCycle2, nullptr, KALTOR_CASE_PASSED);
      kaltor_results_finish();
    });
    ASSERT_EQ(r.status, 0) << r.out;
    if (!json) {
      EXPECT_TRUE(test_report_text(r.out, MSG_SUMMARY_PAIRS)
                      .ends_with("CPU pairs handed on directly: 5 of 10"))
          << r.out;
      continue;
    }
    const std::vector<test_json> cases = records_of(r.out, "case");
    ASSERT_EQ(cases.size(), 4u) << r.out;
    EXPECT_EQ(ints_of(cases[1]["ring_order"]), kCycle2);
    EXPECT_EQ(ints_of(cases[1]["ring_seen"]), kFive);
    EXPECT_EQ(cases[3]["ring_seen"].kind, test_json::NUL);
    const std::vector<test_json> sum = records_of(r.out, "summary");
    ASSERT_EQ(sum.size(), 1u) << r.out;
    EXPECT_EQ(sum[0]["pairs_adjacent"].number, 5);
    EXPECT_EQ(sum[0]["pairs_total"].number, 10);
  }
}

// The busy share counts the selected CPUs' work (user, nice, system, irq,
// softirq) over all their time, steal included; the steal share is given
// on its own. Over the run each selected CPU (4, 6, 8 of the fixture) adds
// 700 ticks of work (user 500, nice 50, system 100, irq 30, softirq 20),
// 50 of iowait and idle and steal that make 1000: 70 % busy in each case,
// and a steal of 15 %, 6 % and 0.2 %. Counting steal as work would make the
// first 85 %; the fixture's other CPUs are idle throughout, so summing
// every CPU would make 2100 of 10000 ticks (21 %).
TEST(FiguresBusy, SelectedCpusWorkWithoutSteal) {
  const std::vector<int> sel = {4, 6, 8};
  const std::vector<int> others = {0, 1, 2, 3, 5, 7, 9};
  const struct {
    unsigned idle, steal;  // added over the run, with 700 ticks of work and 50 of iowait
    const char* line;      // how the busy line ends
    bool notice;
  } kCases[] = {
      {100, 150, "CPUs busy 70 % of the run, stolen by the hypervisor 15 %", true},
      {190, 60, "CPUs busy 70 % of the run, stolen by the hypervisor 6 %", false},
      {248, 2, "CPUs busy 70 % of the run", false},
  };
  for (const auto& c : kCases) {
    stat_fixture stat;
    auto stat_at = [&](bool end) {
      std::vector<std::pair<int, std::vector<unsigned>>> lines;
      for (int id : others) lines.push_back({id, {10, 0, 10, end ? 1980u : 980u, 0, 0, 0, 0}});
      for (int id : sel)
        lines.push_back({id, end ? std::vector<unsigned>{1500, 50, 300, 5000 + c.idle, 150, 30,
                                                         20, 7 + c.steal}
                                 : std::vector<unsigned>{1000, 0, 200, 5000, 100, 0, 0, 7}});
      stat.write(lines);
    };
    for (bool json : {false, true}) {
      stat_at(false);
      const child_out r = in_child([&] {
        start_reporters(sel, stat.dir, json);
        stat_at(true);
        kaltor_results_finish();
      });
      ASSERT_EQ(r.status, 0) << r.out;
      const int steal = static_cast<int>(c.steal / 10);
      if (json) {
        const std::vector<test_json> sum = records_of(r.out, "summary");
        ASSERT_EQ(sum.size(), 1u) << r.out;
        EXPECT_EQ(sum[0]["cpu_busy_percent"].number, 70) << c.line;
        EXPECT_EQ(sum[0]["cpu_steal_percent"].number, steal) << c.line;
      } else {
        EXPECT_TRUE(test_report_text(r.out, MSG_SUMMARY_BUSY).ends_with(c.line)) << r.out;
        EXPECT_EQ(test_count_reports(r.out, MSG_SUMMARY_STEAL), c.notice ? 1 : 0) << r.out;
        if (c.notice) {
          EXPECT_NE(test_report_text(r.out, MSG_SUMMARY_STEAL)
                        .find("The hypervisor took 15 % of the selected CPUs' time"),
                    std::string::npos)
              << r.out;
        }
      }
      stat_at(false);
    }
  }
}

// ---------------------------------------------------------------------------
// The signals the handlers counted.

TEST(FiguresSignals, FiguresThatCannotBeTrueFailThePair) {
  test_name = "kaltor";
  const struct {
    const char* what;
    uint64_t sent, received, handled;
    int over, uneven;
  } kCases[] = {
      {"merged signals, counted alike", 500001, 331765, 331765, 0, 0},
      {"one signal, as a held slave gets", 500001, 1, 1, 0, 0},
      {"more handler runs than signals sent", 500001, 600001, 600001, 1, 0},
      {"a received figure that is the sent one", 500001, 500001, 331765, 0, 1},
      {"a received figure the handler did not count", 500001, 12, 13, 0, 1},
  };
  for (const auto& c : kCases) {
    test_capture cap(ZEL_LEVEL_DEFAULT);
    EXPECT_EQ(mp_xcall_sig_check_pair({3, 9}, c.sent, c.received, c.handled),
              c.over + c.uneven > 0 ? 1 : 0)
        << c.what;
    const std::string out = cap.text();
    EXPECT_EQ(test_count_reports(out, MSG_SIGNALS_OVER), c.over) << c.what << "\n" << out;
    EXPECT_EQ(test_count_reports(out, MSG_SIGNALS_UNEVEN), c.uneven) << c.what << "\n" << out;
  }
  test_capture cap(ZEL_LEVEL_DEFAULT);
  mp_xcall_sig_check_pair({3, 9}, 500001, 600001, 600001);
  EXPECT_NE(test_report_text(cap.text(), MSG_SIGNALS_OVER)
                .find("master CPU 3, slave CPU 9: the slave's handler ran 600001 times, more "
                      "than the 500001 signals the master sent"),
            std::string::npos)
      << cap.text();
}

// What the whole case recorded, sent back from the child that ran it.
struct signal_case {
  int result;
  long long sent, received;
  unsigned long long count;
  int has_count;
};

void hold_until_done(const uint32_t* done) {
  while (load_32(done, acquire) == 0) cpu_relax();
}
// Held, then the handler run many more times than the master sends.
void hold_and_run_the_handler(const uint32_t* done) {
  hold_until_done(done);
  struct sigaction now;
  sigaction(SIGCONT, nullptr, &now);
  for (int i = 0; i < 600000; i++) now.sa_handler(SIGCONT);
}

signal_case run_signal_case(void (*hook)(const uint32_t*), xcall_child_result* child) {
  signal_case got{-1, -1, -1, 0, 0};
  *child = xcall_run_child(
      [&](int fd) {
        mp_xcall_sig_slave_hook = hook;
        test_case_log log;
        mp_xcall_sig_mtd_run(1, 5, 10);
        signal_case c{-1, -1, -1, 0, 0};
        if (log.size() == 1)
          c = {log[0].result, log[0].signals_sent, log[0].signals_received, log[0].count,
               log[0].has_count ? 1 : 0};
        (void)!write(fd, &c, sizeof c);
        return 0;
      },
      120, &got, sizeof got);
  return got;
}

// Two CPUs, two pairs; each slave is held (as a preemption would) until
// its master has sent everything, so its signals merge into the one still
// pending when it unblocks them (a second one when the final signal comes
// in that instant): 2 to 4 received of 2 x 500001 sent. The case's count
// is the received figure.
TEST(FiguresSignals, TheCaseCountsWhatTheHandlersCounted) {
  const std::vector<int> cpus = xcall_test_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  xcall_test_select(cpus);
  xcall_child_result child;
  const signal_case c = run_signal_case(hold_until_done, &child);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(c.result, KALTOR_CASE_PASSED) << child.output;
  EXPECT_EQ(c.sent, 2 * (mp_xcall_sig_nsignals + 1));
  EXPECT_GE(c.received, 2) << child.output;
  EXPECT_LE(c.received, 4) << child.output;
  EXPECT_EQ(c.has_count, 1);
  EXPECT_EQ(c.count, static_cast<unsigned long long>(c.received));
  EXPECT_EQ(test_count_reports(child.output, MSG_SIGNALS_OVER), 0) << child.output;
  EXPECT_EQ(test_count_reports(child.output, MSG_SIGNALS_UNEVEN), 0) << child.output;
}

TEST(FiguresSignals, MoreReceivedThanSentFailsTheCase) {
  const std::vector<int> cpus = xcall_test_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  xcall_test_select(cpus);
  xcall_child_result child;
  const signal_case c = run_signal_case(hold_and_run_the_handler, &child);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(c.result, KALTOR_CASE_FAILED) << child.output;
  EXPECT_EQ(test_count_reports(child.output, MSG_SIGNALS_OVER), 2) << child.output;
  EXPECT_EQ(test_count_reports(child.output, MSG_CASE_FAILED), 1) << child.output;
  EXPECT_GT(c.received, c.sent);
}

// ---------------------------------------------------------------------------
// The hand-off map.

std::vector<platform_cpu_place> one_l3(int n) {
  std::vector<platform_cpu_place> p;
  for (int i = 0; i < n; i++) p.push_back({i, 0, 0, i, i});
  return p;
}

kaltor_map_matrix matrix_of(int n, double spread, const std::function<double(int, int)>& ns) {
  kaltor_map_matrix m;
  kaltor_map_matrix_init(&m, one_l3(n));
  for (int i = 0; i < n; i++)
    for (int j = i + 1; j < n; j++) {
      const double v = ns(i, j);
      if (std::isfinite(v)) kaltor_map_set(&m, i, j, v, spread);
    }
  m.round_trips = 9632;
  m.rounds = n % 2 ? n : n - 1;
  return m;
}

std::set<std::pair<int, int>> outliers_of(const kaltor_map_matrix& m, const kaltor_map_findings& f) {
  std::set<std::pair<int, int>> out;
  for (const kaltor_map_outlier& o : f.outliers) out.insert({m.cpu(o.i), m.cpu(o.j)});
  return out;
}

// Six CPUs in one L3, as this machine shows them: CPUs 0, 1, 2 hand off
// fast among themselves, every other pair slowly. The tight spread of a
// quiet machine (0.5 ns).
double slow_pair(int i, int j) { return 190 + (i * 5 + j * 3) % 8 * 10; }  // 190 to 260
double fast_pair(int i, int j) { return i == 0 ? (j == 1 ? 45 : 51) : 61; }
bool fast(int i, int j) { return i < 3 && j < 3; }

TEST(FiguresMapAnalysis, BandsWithinAFactorOfOneAndAHalfStayWholeAndOnlyFarPairsAreOutliers) {
  const struct {
    const char* what;
    std::function<double(int, int)> ns;
    int bands;
    std::set<std::pair<int, int>> outliers;
  } kCases[] = {
      {"fast pairs of 45, 51, 61 ns and slow ones of 190 to 260 ns",
       [](int i, int j) { return fast(i, j) ? fast_pair(i, j) : slow_pair(i, j); }, 2, {}},
      {"one slow pair twice its band's time",
       [](int i, int j) {
         return fast(i, j) ? fast_pair(i, j) : i == 3 && j == 5 ? 2 * 228.0 : slow_pair(i, j);
       },
       2, {{3, 5}}},
      {"one fast pair twice its band's time",
       [](int i, int j) { return fast(i, j) ? (i == 1 ? 2 * 48.0 : 48 + j) : slow_pair(i, j); },
       2, {{1, 2}}},
      {"one band at 100 ns, one pair at 200 ns",
       [](int i, int j) { return i == 1 && j == 4 ? 200.0 : 100.0 + (i + j) % 3; }, 1, {{1, 4}}},
  };
  for (const auto& c : kCases) {
    const kaltor_map_matrix m = matrix_of(6, 0.5, c.ns);
    const kaltor_map_findings f = kaltor_map_analyse(m);
    ASSERT_EQ(f.groups.size(), 1u) << c.what;
    EXPECT_EQ(static_cast<int>(f.groups[0].bands.size()), c.bands) << c.what;
    EXPECT_EQ(outliers_of(m, f), c.outliers) << c.what;
  }
}

struct FiguresMap : ::testing::Test {
  kaltor_map_params saved = kaltor_map_params_used;
  void SetUp() override {
    kaltor_map_reset_for_test();
    test_name = "kaltor";
  }
  void TearDown() override {
    kaltor_map_reset_for_test();
    kaltor_map_params_used = saved;
    zel_set_json(false);
  }
};

// The map says how many pairs it measured, from its matrix; a pair without
// a time fails it, named, and is drawn as not measured.
TEST_F(FiguresMap, APairNotMeasuredFailsTheMapNamed) {
  char tmpl[] = "/tmp/kaltor_figures_svgXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string svg = std::string(tmpl) + "/map.svg";
  for (bool drop : {false, true}) {
    const kaltor_map_matrix m = matrix_of(6, 1.5, [&](int i, int j) {
      return drop && i == 1 && j == 4 ? NAN : 100.0 + (i + j) % 3;
    });
    kaltor_map_reset_for_test();
    kaltor_map_opts.map = true;
    kaltor_map_opts.svg = svg.c_str();
    zel_set_json(true);
    test_capture cap(ZEL_LEVEL_DEFAULT);
    EXPECT_EQ(kaltor_map_report(m, 0), drop ? 1 : 0);
    zel_set_json(false);
    const std::string out = cap.text();
    const std::vector<test_json> rec = records_of(out, "map");
    ASSERT_EQ(rec.size(), 1u) << out;
    EXPECT_EQ(rec[0]["pairs_measured"].number, drop ? 14 : 15);
    EXPECT_EQ(rec[0]["pairs"].number, 15);
    EXPECT_EQ(rec[0]["ns"].items[1].items[4].kind, drop ? test_json::NUL : test_json::NUMBER);
    // The lines of -j carry the texts too.
    const std::string want = drop ? "14 of 15 pairs measured" : "15 of 15 pairs measured";
    bool head = false, done = false;
    int unmeasured = 0;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      test_json v;
      if (test_json_parse(out.substr(at, end - at), v) && v.has("number")) {
        const int number = static_cast<int>(v["number"].number);
        const std::string& text = v["text"].text;
        if (number == MSG_MAP_HEAD) head = text.find(want + " in 5 rounds") != std::string::npos;
        if (number == MSG_MAP_DONE) done = text.find("6 CPUs, " + want) != std::string::npos;
        if (number == MSG_MAP_UNMEASURED) {
          unmeasured++;
          EXPECT_EQ(text, "Hand-off map: 1 of its 15 pairs were not measured (CPUs 1 and 4): the "
                          "map does not know them");
        }
      }
      at = end + 1;
    }
    EXPECT_TRUE(head) << out;
    EXPECT_TRUE(done) << out;
    EXPECT_EQ(unmeasured, drop ? 1 : 0) << out;
    std::ifstream in(svg);
    const std::string drawn((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(test_count(drawn, "CPU 1 and CPU 4: not measured"), drop ? 1 : 0);
    EXPECT_EQ(test_count(drawn, "CPU 4 and CPU 1: not measured"), drop ? 1 : 0);
  }
  (void)!system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

// Rounds that leave a pair out, measured for real on this machine's CPUs
// (on two CPUs: no round at all, a map that measured nothing): the map
// fails and names that pair.
TEST_F(FiguresMap, APairLeftOutOfTheRoundsFailsTheMeasuredMap) {
  const std::vector<int> cpus = test_usable_cpus(4);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  kaltor_map_params_used.samples = 21;
  const int n = static_cast<int>(cpus.size());
  std::vector<std::vector<kaltor_map_pair>> rounds = kaltor_map_rounds(n, false);
  ASSERT_FALSE(rounds.empty() || rounds.back().empty()) << "the rounds hold no last pair";
  const kaltor_map_pair left_out = rounds.back().back();
  rounds.back().pop_back();
  std::vector<platform_cpu_place> places;
  for (int c : cpus) places.push_back({c, 0, 0, c, c});
  kaltor_map_matrix m;
  kaltor_map_matrix_init(&m, places);
  std::vector<kaltor_map_result> results;
  test_capture cap(ZEL_LEVEL_DEFAULT);
  ASSERT_EQ(kaltor_map_measure_rounds(cpus, rounds, &results, &m.seconds), 0) << cap.text();
  for (const kaltor_map_result& p : results) kaltor_map_set(&m, p.a, p.b, p.ns, p.spread);
  m.rounds = static_cast<int>(rounds.size());
  EXPECT_EQ(kaltor_map_pairs_measured(m), n * (n - 1) / 2 - 1);
  EXPECT_EQ(kaltor_map_report(m, 0), 1) << cap.text();
  const int a = std::min(cpus[left_out.a], cpus[left_out.b]);
  const int b = std::max(cpus[left_out.a], cpus[left_out.b]);
  EXPECT_NE(test_report_text(cap.text(), MSG_MAP_UNMEASURED)
                .find("(CPUs " + std::to_string(a) + " and " + std::to_string(b) + ")"),
            std::string::npos)
      << cap.text();
}

}  // namespace
