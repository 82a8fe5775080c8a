// Long runs in the process: the passes over a matrix of fake classes whose
// cases say when they begin and end, --keep-going, retests in a child,
// the state file, the progress line on a pseudo-terminal, the busy-CPU
// check on a fixture and on a spinning process, and the time limit's
// detail.
#include <gtest/gtest.h>

#include <cerrno>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kaltor_case.h"
#include "run/kaltor.h"
#include "run/kaltor_list.h"
#include "run/longrun/longrun.h"
#include "run/machine/busy.h"
#include "kaltor_msg.h"
#include "run/longrun/progress.h"
#include "harness/zel_internal.h"
#include "platform_cpuload.h"
#include "test_kaltor_util.h"

namespace {

// ---------------------------------------------------------------------------
// A matrix of one fake class with one method of two cases. Each case
// begins and ends through kaltor_case like a real case loop; g_fail names
// the case that fails, g_fail_in_child says whether it fails in a retest
// child too (else only in the original process).
const char* const kClass = "Fake Class";
const char* const kMethod = "Fake method";
const char* const kCases[2] = {"fake case A", "fake case B"};
const char* g_fail = nullptr;
const char* g_method = kMethod;    // the fake method's name
const char* g_detect = nullptr;    // the case whose workers end the process (test_exit)
std::vector<std::string> g_ended;  // "pass:case:result:reason" of every case ended here
void note_ended(const kaltor_case_record* c) {
  g_ended.push_back(std::to_string(c->pass) + ":" + c->tcase + ":" + std::to_string(c->result) +
                    ":" + c->reason);
}
const kaltor_case_observer kEndedObserver = {nullptr, note_ended};
bool g_fail_in_child = true;
int g_case_ms = 20;
std::vector<std::string> g_seen;  // "pass:case" of every case begun here
std::string g_state_during;       // the state file as case B began
std::string g_state_between;      // the state file once case A ended, before B began
std::string g_state_after_last;   // the state file once case B ended
const char* g_state_path = nullptr;
int g_interrupt_in_pass = 0;       // SIGINT during case A of this pass (0: never)
int g_detail_in_pass = 0;          // the time limit's detail during case B of this pass

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int fake_method_run(unsigned char, int, int) {
  int cpus[2];
  std::vector<int> u = test_usable_cpus(2);
  for (int i = 0; i < 2; i++) cpus[i] = u[i % u.size()];
  int r = 0;
  for (const char* c : kCases) {
    if (!kaltor_case_selected(g_method, c)) continue;
    kaltor_case_begin(kClass, g_method, c, cpus, 2);
    kaltor_case_record rec;
    kaltor_case_snapshot(&rec);
    g_seen.push_back(std::to_string(rec.pass) + ":" + c);
    if (g_state_path != nullptr && c == kCases[1]) g_state_during = read_file(g_state_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(g_case_ms));
    if (g_detect != nullptr && strcmp(g_detect, c) == 0) test_exit(1);  // a detection
    const bool child = getpid() != zel_main_pid();
    const bool fails = g_fail != nullptr && strcmp(g_fail, c) == 0 && (!child || g_fail_in_child);
    if (fails) {
      // The report comes from a worker bound to the case's second CPU.
      std::thread worker([&cpus] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpus[1], &set);
        sched_setaffinity(0, sizeof set, &set);
        kaltor_case_note_report(MSG_LOCK_EXCLUSION);
      });
      worker.join();
      r = 1;
    }
    if (g_interrupt_in_pass != 0 && rec.pass == g_interrupt_in_pass) kill(getpid(), SIGINT);
    if (g_detail_in_pass != 0 && rec.pass == g_detail_in_pass && c == kCases[1])
      kaltor_longrun_time_limit_detail();
    kaltor_case_end(fails ? KALTOR_CASE_FAILED : KALTOR_CASE_PASSED, fails ? "test seam" : nullptr);
    if (g_state_path != nullptr)
      (c == kCases[0] ? g_state_between : g_state_after_last) = read_file(g_state_path);
  }
  return r;
}
int fake_method_cleanup(int) { return 0; }
mp_node g_fake_methods[1];
// Its case table, as a method's: what the state file names as the next case.
const mp_tcase kFakeCaseTable[2] = {{kCases[0], nullptr, nullptr, nullptr},
                                    {kCases[1], nullptr, nullptr, nullptr}};

int fake_class_run(unsigned char* enable, int count, int coverage) {
  return mp_class_run_walk("fake_class_run", &mp_classes[0], enable, count, coverage, nullptr);
}
int empty_class_run(unsigned char*, int, int) { return 0; }
int empty_cleanup(int) { return 0; }

class LongRun : public ::testing::Test {
 protected:
  void SetUp() override {
    memcpy(saved_, mp_classes, sizeof saved_);
    reset();
  }
  // The state of a fresh run (also between the rows of a table).
  void reset() {
    zel_reset_for_test();
    kaltor_case_reset_for_test();
    kaltor_longrun_reset_for_test();
    test_select_cpus(2);
    g_fake_methods[0] = mp_node{};
    g_method = kMethod;
    g_detect = nullptr;
    g_ended.clear();
    g_fake_methods[0].name = kMethod;
    g_fake_methods[0].run.method = fake_method_run;
    g_fake_methods[0].cleanup = fake_method_cleanup;
    g_fake_methods[0].children.cases = kFakeCaseTable;
    g_fake_methods[0].nchildren = 2;
    for (int k = 0; k < 5; k++) {
      mp_classes[k] = mp_node{};
      mp_classes[k].name = k == 0 ? kClass : "Empty Class";
      mp_classes[k].run.cls = k == 0 ? fake_class_run : empty_class_run;
      mp_classes[k].cleanup = empty_cleanup;
      if (k == 0) {
        mp_classes[k].children.nodes = g_fake_methods;
        mp_classes[k].nchildren = 1;
      }
      enable_[k][0] = k == 0 ? 1 : 0;
      enables_[k] = enable_[k];
    }
    g_fail = nullptr;
    g_fail_in_child = true;
    g_case_ms = 20;
    g_seen.clear();
    g_state_during.clear();
    g_state_between.clear();
    g_state_after_last.clear();
    g_state_path = nullptr;
    g_interrupt_in_pass = 0;
    g_detail_in_pass = 0;
  }
  void TearDown() override {
    memcpy(mp_classes, saved_, sizeof saved_);
    zel_defer_sigint(false);
    kaltor_case_reset_for_test();
    kaltor_longrun_reset_for_test();
    zel_reset_for_test();
  }
  int run() {
    const kaltor_pass_runner runner = {kaltor_run, kaltor_expected_selection_seconds};
    return kaltor_longrun_run(runner, enables_, 5, 10);
  }

  mp_node saved_[5];
  unsigned char enable_[5][1];
  unsigned char* enables_[5];
};

int passes_seen() {
  int top = 0;
  for (const std::string& s : g_seen) top = std::max(top, atoi(s.c_str()));
  return top;
}

// ---------------------------------------------------------------------------
// Passes.

TEST_F(LongRun, WithoutDurationOnePassAndNoPassMessages) {
  test_capture cap(ZEL_LEVEL_DEFAULT);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"1:fake case A", "1:fake case B"}));
  EXPECT_FALSE(test_has_report(cap.text(), MSG_PASS_START));
  EXPECT_FALSE(test_has_report(cap.text(), MSG_PASSES_DONE));
}

TEST_F(LongRun, DurationRepeatsNumberedPassesUntilTheTimeIsUp) {
  test_capture cap(ZEL_LEVEL_DEFAULT);
  kaltor_longrun_opts.duration_s = 1.0;
  g_case_ms = 100;  // a pass takes about 0.2 s
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(), 0);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int passes = passes_seen();
  EXPECT_GE(passes, 3);
  // A pass sleeps 0.2 s at the least: five begin within the second, and
  // none after it.
  EXPECT_LE(passes, 5) << passes;
  // The busy check (0.5 s), the duration and one more pass (0.2 s), with
  // room for a loaded machine: a run that went on past its duration would
  // take far longer.
  EXPECT_LE(took, 0.5 + 1.0 + 0.2 + 2.0);
  // Every pass ran both cases, in order, with its own number.
  ASSERT_EQ(static_cast<int>(g_seen.size()), 2 * passes);
  for (int p = 1; p <= passes; p++) {
    EXPECT_EQ(g_seen[2 * (p - 1)], std::to_string(p) + ":fake case A");
    EXPECT_EQ(g_seen[2 * (p - 1) + 1], std::to_string(p) + ":fake case B");
  }
  const std::string out = cap.text();
  EXPECT_EQ(test_count_reports(out, MSG_PASS_START), passes);
  EXPECT_EQ(test_report_text(out, MSG_PASSES_DONE).find("kaltor: " + std::to_string(passes) + " passes"), 0u)
      << test_report_text(out, MSG_PASSES_DONE);
}

TEST_F(LongRun, AFailedPassStopsTheRunUnlessKeepGoing) {
  struct row {
    bool keep_going;
    bool more_than_one_pass;
  };
  for (const row& r : {row{false, false}, row{true, true}}) {
    reset();
    test_capture cap(ZEL_LEVEL_DEFAULT);
    kaltor_longrun_opts.duration_s = 0.6;
    kaltor_longrun_opts.keep_going = r.keep_going;
    g_fail = kCases[0];
    EXPECT_NE(run(), 0) << r.keep_going;
    const int passes = passes_seen();
    EXPECT_EQ(passes > 1, r.more_than_one_pass) << r.keep_going << " passes " << passes;
    // The fake method runs both cases and fails at its end.
    EXPECT_EQ(static_cast<int>(g_seen.size()), 2 * passes);
    const std::string done = test_report_text(cap.text(), MSG_PASSES_DONE);
    EXPECT_NE(done.find(std::to_string(passes) + " of them failed"), std::string::npos) << done;
  }
}

TEST_F(LongRun, AnInterruptEndsThePassAfterTheRunningCase) {
  // The first SIGINT of a --duration run raises the request only (the
  // harness's handler, installed here as test_init does); the case that
  // runs finishes, the later cases and passes do not run.
  struct sigaction old;
  sigaction(SIGINT, nullptr, &old);
  zel_install_signal_handlers();
  test_capture cap(ZEL_LEVEL_DEFAULT);
  kaltor_longrun_opts.duration_s = 60;
  g_interrupt_in_pass = 2;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(), 0);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sigaction(SIGINT, &old, nullptr);
  EXPECT_LT(took, 10.0);
  // Pass 2 stops after its case A (the interrupt came during it).
  EXPECT_EQ(g_seen, (std::vector<std::string>{"1:fake case A", "1:fake case B", "2:fake case A"}));
  const std::string out = cap.text();
  EXPECT_NE(test_report_text(out, MSG_INTERRUPT_DEFERRED).find("the run ends after the running case"),
            std::string::npos)
      << out;
  EXPECT_TRUE(test_has_report(out, MSG_INTERRUPTED)) << out;
  EXPECT_FALSE(test_has_report(out, MSG_SIGNAL)) << out;
  EXPECT_TRUE(kaltor_longrun_stop_requested());
}

// ---------------------------------------------------------------------------
// Retests.

TEST_F(LongRun, RetestOfACaseThatFailsEveryTime) {
  test_capture cap(ZEL_LEVEL_DEFAULT);
  kaltor_longrun_opts.retest = 3;
  g_fail = kCases[1];
  EXPECT_NE(run(), 0);
  const std::string out = cap.text();
  EXPECT_EQ(test_count_reports(out, MSG_RETEST_TRY), 3) << out;
  const std::string verdict = test_report_text(out, MSG_RETEST_VERDICT);
  EXPECT_NE(verdict.find("fake case B (Fake method): failed 4 of 4"), std::string::npos) << verdict;
  // Each retest ran the failed case alone, in a child, on the same CPUs,
  // and raised the same report.
  std::vector<int> u = test_usable_cpus(2);
  uint64_t mask[KALTOR_CASE_CPU_WORDS] = {};
  for (int c : u) mask[c / 64] |= uint64_t{1} << (c % 64);
  char cpus[64];
  kaltor_case_cpu_list(mask, cpus, sizeof cpus);
  for (const test_report& r : test_reports(out)) {
    if (r.number != MSG_RETEST_TRY) continue;
    EXPECT_NE(r.text.find("fake case B"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("failed"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("reports " + std::to_string(MSG_LOCK_EXCLUSION) + " from CPUs " +
                          std::to_string(u[1 % u.size()])),
              std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find(std::string("on CPUs ") + cpus), std::string::npos) << r.text;
  }
  // Only this process's own pass ran case A.
  EXPECT_EQ(g_seen, (std::vector<std::string>{"1:fake case A", "1:fake case B"}));
}

TEST_F(LongRun, RetestOfAnIntermittentFailureAndNoRetestByDefault) {
  {
    test_capture cap(ZEL_LEVEL_DEFAULT);
    kaltor_longrun_opts.retest = 3;
    g_fail = kCases[0];
    g_fail_in_child = false;
    EXPECT_NE(run(), 0);
    const std::string verdict = test_report_text(cap.text(), MSG_RETEST_VERDICT);
    EXPECT_NE(verdict.find("failed 1 of 4"), std::string::npos) << verdict;
  }
  reset();
  test_capture cap(ZEL_LEVEL_DEFAULT);
  g_fail = kCases[0];
  EXPECT_NE(run(), 0);
  EXPECT_FALSE(test_has_report(cap.text(), MSG_RETEST_TRY));
}

TEST_F(LongRun, WithRetestTheMemoryConsistencyMethodRunsInAChildAndSurvivesADetection) {
  // The fake method stands for the memory-consistency method, whose
  // workers end the process on a detection: here in its case B.
  g_method = mp_ecache_mpcons_mtd.name;
  g_fake_methods[0].name = g_method;
  g_detect = kCases[1];
  kaltor_longrun_opts.retest = 3;
  kaltor_case_observe(&kEndedObserver);
  test_capture cap(ZEL_LEVEL_DEFAULT);
  EXPECT_NE(run(), 0);  // and this process is still here
  // The child's cases were replayed here as they happened: A passed, B
  // never ended in the child and failed with the reason; so did each of
  // its three retests, each a case of its own here.
  ASSERT_EQ(g_ended.size(), 5u) << cap.text();
  EXPECT_EQ(g_ended[0], "1:fake case A:1:");
  for (size_t k = 1; k < 5; k++)
    EXPECT_EQ(g_ended[k], "1:fake case B:2:the workers ended the method's process with status 1");
  const std::string out = cap.text();
  EXPECT_TRUE(test_has_report(out, MSG_METHOD_FAILED)) << out;
  const std::string verdict = test_report_text(out, MSG_RETEST_VERDICT);
  EXPECT_NE(verdict.find("fake case B (MP E-Cache mpcons test method): failed 4 of 4"),
            std::string::npos)
      << out;
  // The method's own run is back in the matrix.
  EXPECT_EQ(g_fake_methods[0].run.method, fake_method_run);
}

// ---------------------------------------------------------------------------
// The state file.

TEST_F(LongRun, StateFileHoldsTheRunningCaseAndThenTheEnd) {
  char dir[] = "/tmp/kaltor_state_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/state";
  kaltor_longrun_opts.state_file = path.c_str();
  g_state_path = path.c_str();
  test_capture cap(ZEL_LEVEL_DEFAULT);
  EXPECT_EQ(run(), 0);
  kaltor_longrun_finish(0);

  // During case B: one line naming it, running.
  const std::string& during = g_state_during;
  EXPECT_EQ(std::count(during.begin(), during.end(), '\n'), 1) << during;
  for (const char* want : {"\"state\":\"running\"", "\"pass\":1", "\"case_in_pass\":2",
                           "\"class\":\"Fake Class\"", "\"method\":\"Fake method\"",
                           "\"case\":\"fake case B\"", "\"seed\":", "\"run\":", "\"start\":\"20"})
    EXPECT_NE(during.find(want), std::string::npos) << want << " in " << during;
  // Between the cases: the case that ended, its result, and the next one;
  // after the last case of the pass, no next one.
  for (const char* want : {"\"state\":\"between\"", "\"pass\":1", "\"case_in_pass\":1",
                           "\"case\":\"fake case A\"", "\"result\":\"passed\"",
                           "\"duration_s\":0.", "\"next\":{\"class\":\"CPUXCall\",\"method\":\"Fake method\",\"case\":\"fake case B\"}"})
    EXPECT_NE(g_state_between.find(want), std::string::npos) << want << " in " << g_state_between;
  for (const char* want : {"\"state\":\"between\"", "\"case\":\"fake case B\"", "\"next\":null"})
    EXPECT_NE(g_state_after_last.find(want), std::string::npos) << want << " in " << g_state_after_last;
  // At the end: the run ended, how, and the last case that began.
  const std::string end = read_file(path);
  EXPECT_NE(end.find("\"state\":\"ended\",\"how\":\"passed\""), std::string::npos) << end;
  EXPECT_NE(end.find("\"case\":\"fake case B\""), std::string::npos) << end;
  // Nothing is left beside it: the temporary name was renamed.
  EXPECT_NE(access(path.c_str(), F_OK), -1);
  EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
  unlink(path.c_str());
  rmdir(dir);
}

TEST_F(LongRun, StateFileThatCannotBeWrittenIsSaidOnce) {
  kaltor_longrun_opts.state_file = "/nonexistent-dir/kaltor/state";
  test_capture cap(ZEL_LEVEL_DEFAULT);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(test_count_reports(cap.text(), MSG_STATE_FILE), 1) << cap.text();
}

// ---------------------------------------------------------------------------
// The time limit's detail.

TEST_F(LongRun, TimeLimitDetailNamesTheCaseItsCpusAndHowFar) {
  test_capture cap(ZEL_LEVEL_DEFAULT);
  // A run whose first pass fails (and so ends): the detail in that pass.
  kaltor_longrun_opts.duration_s = 60;
  g_detail_in_pass = 1;
  g_fail = kCases[1];
  EXPECT_NE(run(), 0);
  // A run interrupted in pass 3: the detail in pass 2, when the cases of a
  // pass and its duration are known, and after the end, between cases.
  reset();
  kaltor_longrun_opts.duration_s = 60;
  g_detail_in_pass = 2;
  g_interrupt_in_pass = 3;
  struct sigaction old;
  sigaction(SIGINT, nullptr, &old);
  zel_install_signal_handlers();
  EXPECT_EQ(run(), 0);
  sigaction(SIGINT, &old, nullptr);
  kaltor_longrun_time_limit_detail();  // no case runs now

  std::vector<int> u = test_usable_cpus(2);
  uint64_t mask[KALTOR_CASE_CPU_WORDS] = {};
  for (int i = 0; i < 2; i++) mask[u[i % u.size()] / 64] |= uint64_t{1} << (u[i % u.size()] % 64);
  char list[64];
  kaltor_case_cpu_list(mask, list, sizeof list);
  std::vector<std::string> in_case;
  for (const test_report& r : test_reports(cap.text()))
    if (r.number == MSG_TIME_LIMIT_CASE) in_case.push_back(r.text);
  ASSERT_EQ(in_case.size(), 2u) << cap.text();
  // Pass 1: how far, but no expected duration yet.
  EXPECT_NE(in_case[0].find(std::string("pass 1, case fake case B of Fake method (Fake Class) on CPUs ") + list),
            std::string::npos) << in_case[0];
  EXPECT_NE(in_case[0].find("case 2 of the pass; no pass has ended yet"), std::string::npos) << in_case[0];
  // Pass 2: case k of n and the duration of a whole pass.
  EXPECT_NE(in_case[1].find("pass 2, case fake case B"), std::string::npos) << in_case[1];
  EXPECT_NE(in_case[1].find("case 2 of 2 of the pass; a whole pass took"), std::string::npos) << in_case[1];
  const std::string between = test_report_text(cap.text(), MSG_TIME_LIMIT_BETWEEN);
  EXPECT_NE(between.find("during pass 3, between cases; 1 cases of the pass done"), std::string::npos)
      << between;
}

// ---------------------------------------------------------------------------
// Busy CPUs.

TEST(LongRunBusy, FixtureNamesOnlyTheSelectedBusyCpus) {
  platform_set_cpuload_root(KALTOR_FIXTURES "/cpuload-busy");
  struct row {
    std::vector<int> ids;
    int busy;
    const char* named;  // the list in the notice, null: no notice
  };
  // The fixture's CPUs 0 to 3 are 5, 80, 100 and 20 % busy.
  const row rows[] = {
      {{0, 1, 3}, 1, "1 (busy share over 0.5 s: CPU 1 80 %; 3 tasks runnable)"},
      {{0, 3}, 0, nullptr},
      {{2, 1}, 2, "2,1 (busy share over 0.5 s: CPU 2 100 %, CPU 1 80 %; 3 tasks runnable)"},
      {{0, 7}, 0, nullptr},  // a CPU the file does not have is not busy
  };
  for (const row& r : rows) {
    test_capture cap(ZEL_LEVEL_DEFAULT);
    EXPECT_EQ(kaltor_busy_check(r.ids.data(), static_cast<int>(r.ids.size())), r.busy);
    const std::string out = cap.text();
    if (r.named == nullptr) {
      EXPECT_FALSE(test_has_report(out, MSG_BUSY_CPUS)) << out;
    } else {
      EXPECT_NE(test_report_text(out, MSG_BUSY_CPUS)
                    .find(std::string("Selected CPUs busy with other work: ") + r.named),
                std::string::npos)
          << test_report_text(out, MSG_BUSY_CPUS);
    }
  }
  platform_set_cpuload_root(KALTOR_FIXTURES "/no-such-root");
  int ids[2] = {0, 1};
  EXPECT_EQ(kaltor_busy_check(ids, 2), 0);  // no /proc/stat: no notice, no failure
  platform_set_cpuload_root(nullptr);
}

TEST(LongRunBusy, ASpinningProcessOnASelectedCpuIsNamed) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  test_select_cpus(2);
  pid_t spinner = fork();
  if (spinner == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus[1], &set);
    sched_setaffinity(0, sizeof set, &set);
    volatile unsigned long spins = 0;
    for (;;) spins = spins + 1;
  }
  ASSERT_GT(spinner, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  test_capture cap(ZEL_LEVEL_DEFAULT);
  int found = kaltor_busy_check(cpus.data(), 2);
  kill(spinner, SIGKILL);
  waitpid(spinner, nullptr, 0);
  const std::string notice = test_report_text(cap.text(), MSG_BUSY_CPUS);
  EXPECT_GE(found, 1);
  EXPECT_NE(notice.find("CPU " + std::to_string(cpus[1]) + " "), std::string::npos) << notice;
}

// ---------------------------------------------------------------------------
// Progress.

TEST(LongRunProgress, TicksReportLongCasesAtTheirPace) {
  // Times after the case's start at which a tick reports, per mode.
  struct row {
    kaltor_progress_mode mode;
    std::vector<double> ticks;
    std::vector<double> reported;
  };
  const row rows[] = {
      {KALTOR_PROGRESS_TERMINAL, {1, 9.5, 10.2, 15, 20.1, 20.5, 31}, {10.2, 20.5, 31}},
      {KALTOR_PROGRESS_RECORDS, {1, 10.2, 29, 30.1, 45, 60.2, 61}, {30.1, 60.2}},
      {KALTOR_PROGRESS_NONE, {11, 31, 61}, {}},
  };
  for (const row& r : rows) {
    kaltor_case_reset_for_test();
    test_capture cap(ZEL_LEVEL_DEFAULT);
    zel_set_json(r.mode == KALTOR_PROGRESS_RECORDS);
    int cpus[2] = {0, 1};
    kaltor_case_begin(kClass, kMethod, kCases[0], cpus, 2);
    kaltor_case_record c;
    ASSERT_TRUE(kaltor_case_snapshot(&c));
    kaltor_progress_state st{};
    std::vector<double> got;
    for (double t : r.ticks)
      if (kaltor_progress_tick(&st, &c, c.start_mono + t, r.mode)) got.push_back(t);
    EXPECT_EQ(got, r.reported) << r.mode;
    // The records mode writes progress records that name the case.
    if (r.mode == KALTOR_PROGRESS_RECORDS) {
      const std::string out = cap.text();
      size_t n = 0;
      for (size_t at = out.find("\"record\":\"progress\""); at != std::string::npos;
           at = out.find("\"record\":\"progress\"", at + 1))
        n++;
      EXPECT_EQ(n, 2u) << out;
      EXPECT_NE(out.find("\"pass\":1,\"class\":\"Fake Class\",\"method\":\"Fake method\","
                         "\"case\":\"fake case A\",\"elapsed_s\":30.100,\"done\":null,"
                         "\"total\":null"),
                std::string::npos)
          << out;
    }
    // Another case starts the pace again.
    kaltor_case_end(KALTOR_CASE_PASSED, nullptr);
    zel_set_json(false);
    EXPECT_FALSE(kaltor_progress_tick(&st, nullptr, c.start_mono + 100, r.mode));
  }
  kaltor_case_reset_for_test();
}

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    timeval tv{0, 200000};
    if (select(fd + 1, &rd, nullptr, nullptr, &tv) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

TEST(LongRunProgress, ThreadRewritesOneLineOnATerminalAndClearsIt) {
  zel_reset_for_test();
  kaltor_case_reset_for_test();
  int master = -1, slave = -1;
  // A chroot or container without /dev/pts has no terminal to give.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    GTEST_SKIP() << "no pseudo-terminal here (openpty: " << strerror(errno) << ")";
  int prev = zel_set_output_fd(slave);
  zel_level prev_level = zel_get_level();
  zel_set_level(ZEL_LEVEL_DEFAULT);
  EXPECT_EQ(kaltor_progress_mode_now(), KALTOR_PROGRESS_TERMINAL);
  ASSERT_EQ(kaltor_progress_start(), 0);
  int cpus[2] = {0, 1};
  kaltor_case_begin(kClass, kMethod, kCases[1], cpus, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(11500));
  std::string shown = drain(master);
  kaltor_case_end(KALTOR_CASE_PASSED, nullptr);
  zel_message(0, ZEL_INFO, nullptr, 0, "the next line");
  auto t0 = std::chrono::steady_clock::now();
  kaltor_progress_stop();
  double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string after = drain(master);
  zel_set_output_fd(prev);
  zel_set_level(prev_level);
  close(slave);
  close(master);

  // One status line from 10 s on, begun with a carriage return and without
  // a newline; the next record clears it first.
  EXPECT_EQ(shown.find("\rpass 1, fake case B (Fake method) on CPUs 0-1: 1"), 0u) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
  EXPECT_EQ(after.find("\r\033[K"), 0u) << after;
  EXPECT_NE(after.find("the next line"), std::string::npos) << after;
  EXPECT_LT(stop_s, 1.5);
  EXPECT_FALSE(kaltor_progress_running());
  kaltor_case_reset_for_test();
}

TEST(LongRunProgress, NothingAtQuietOrInAPlainFile) {
  test_capture quiet(ZEL_LEVEL_QUIET);
  EXPECT_EQ(kaltor_progress_mode_now(), KALTOR_PROGRESS_NONE);
  test_capture plain(ZEL_LEVEL_DEFAULT);
  EXPECT_EQ(kaltor_progress_mode_now(), KALTOR_PROGRESS_NONE);
  zel_set_json(true);
  EXPECT_EQ(kaltor_progress_mode_now(), KALTOR_PROGRESS_RECORDS);
  zel_set_json(false);
}

}  // namespace

namespace {

// The final line of any ending comes on a line of its own, after the status
// line is cleared.
TEST(LongRunProgress, TheFinalLineClearsTheStatusLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    zel_reset_for_test();
    zel_set_output_fd(fds[1]);
    zel_set_level(ZEL_LEVEL_DEFAULT);
    zel_status_line("pass 1, a case: 12 s");
    test_exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(out.find("\rpass 1, a case: 12 s\033[K\r\033[K"), 0u) << out;
  EXPECT_NE(out.find("passed, exit status 0"), std::string::npos) << out;
}

}  // namespace

namespace {

// The launchers join any thread thr_create made (thr_join with 0): the
// progress thread is never one of them, or a launch would wait for it.
TEST(LongRunProgress, TheLaunchersJoinNeverWaitsForIt) {
  test_capture cap(ZEL_LEVEL_DEFAULT);
  zel_set_json(true);
  ASSERT_EQ(kaltor_progress_start(), 0);
  ASSERT_TRUE(kaltor_progress_running());
  EXPECT_EQ(thr_join(0, nullptr, nullptr), ESRCH);
  kaltor_progress_stop();
  zel_set_json(false);
}

}  // namespace
