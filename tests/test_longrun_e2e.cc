// End to end, long: a --duration run of several passes on two CPUs with its
// state file, the interrupt that ends a long run after its running pass,
// the time limit's report of how far the run got, and the rejected values
// of the long-run options. Long: they run when KALTOR_LONG is set.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "harness/zel_harness.h"
#include "run/kaltor.h"
#include "kaltor_msg.h"
#include "mpcons_util.h"
#include "test_json.h"
#include "test_support.h"

namespace {

bool long_enabled() { return getenv("KALTOR_LONG") != nullptr; }

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  bool timed_out = false;
  std::string out;
  double seconds = 0;
  std::vector<std::string> seen;  // what each action read in the state file
};

// Something to do while kaltor runs: at `at` seconds after the start, send
// sig (0: none) and read the file `read` (empty: none); with `seen`, not
// before the output holds that text.
struct action {
  double at;
  int sig;
  std::string read;
  std::string seen = "";
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the built kaltor with args; with seams, the child sets them (test
// hooks no option reaches, as the self-test's children do) and runs
// kaltor_main itself instead.
run_result run_kaltor(const std::vector<std::string>& args, int timeout_s,
                      std::vector<action> actions = {},
                      const std::function<void()>& seams = nullptr) {
  run_result res;
  int fds[2];
  if (pipe(fds) != 0) return res;
  const double start = now_s();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (seams) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[1]);
      seams();
      zel_reset_for_test();
      std::vector<char*> argv;
      static char name[] = "kaltor";
      argv.push_back(name);
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      _exit(kaltor_main(static_cast<int>(argv.size()) - 1, argv.data()));
    }
    test_exec_kaltor(args, fds[1]);
  }
  close(fds[1]);
  size_t next = 0;
  char buf[8192];
  for (;;) {
    const double t = now_s() - start;
    if (t > timeout_s) {
      kill(pid, SIGKILL);
      res.timed_out = true;
      break;
    }
    while (next < actions.size() && actions[next].at <= t &&
           (actions[next].seen.empty() || res.out.find(actions[next].seen) != std::string::npos)) {
      if (actions[next].sig != 0) kill(pid, actions[next].sig);
      if (!actions[next].read.empty()) res.seen.push_back(read_file(actions[next].read));
      next++;
    }
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fds[0], &rd);
    timeval tv{0, 100000};
    int r = select(fds[0] + 1, &rd, nullptr, nullptr, &tv);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    res.out.append(buf, n);
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  res.seconds = now_s() - start;
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

// The last line of the output (the final line of every run).
std::string last_line(const std::string& out) {
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

std::string sync_selection() { return test_two_cpus_item() + ",method=SynchronizationPrimitives"; }

// Passes of the I/O-cache case repeating its work for a second (about a
// second a pass) for 3 s: several passes, the state file of the running one.
TEST(LongRunE2E, DurationRunsSeveralPassesWithItsStateFile) {
  if (!long_enabled()) GTEST_SKIP() << "long end-to-end run: set KALTOR_LONG=1";
  if (test_two_cpus_item().empty()) GTEST_SKIP() << "needs two CPUs";
  char dir[] = "/tmp/kaltor_longrun_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string state = std::string(dir) + "/state";
  const double duration = 3;
  run_result r = run_kaltor({"--duration", "3", "--case-time", "1", "--state-file", state, "-o",
                             test_two_cpus_item() + ",method=IOCacheCoherency"},
                            120, {{0, 0, state, "Pass 1, "}});
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  const int passes = test_count_reports(r.out, MSG_PASS_START);
  EXPECT_GE(passes, 2) << r.out;
  // The passes are numbered from 1 and the last one started before 3 s.
  int k = 0;
  for (const test_report& rep : test_reports(r.out)) {
    if (rep.number != MSG_PASS_START) continue;
    k++;
    EXPECT_EQ(rep.text.find("kaltor: Pass " + std::to_string(k) + ", "), 0u) << rep.text;
    const double at = atof(rep.text.c_str() + rep.text.find(", ") + 2);
    EXPECT_LT(at, duration) << rep.text;
  }
  EXPECT_EQ(test_report_text(r.out, MSG_PASSES_DONE).find("kaltor: " + std::to_string(passes) + " passes"), 0u)
      << r.out;
  EXPECT_GE(r.seconds, duration);
  EXPECT_NE(last_line(r.out).find("passed, exit status 0"), std::string::npos) << r.out;
  // As pass 1 began the state file held the running pass; at the end it
  // says the run passed.
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_NE(r.seen[0].find("\"state\":\"running\""), std::string::npos) << r.seen[0];
  EXPECT_NE(r.seen[0].find("\"pass\":1"), std::string::npos) << r.seen[0];
  const std::string end = read_file(state);
  EXPECT_NE(end.find("\"state\":\"ended\",\"how\":\"passed\""), std::string::npos) << end;
  EXPECT_EQ(access((state + ".tmp").c_str(), F_OK), -1);
  unlink(state.c_str());
  rmdir(dir);
}

TEST(LongRunE2E, InterruptEndsTheRunAfterItsPassAndASecondAtOnce) {
  if (!long_enabled()) GTEST_SKIP() << "long end-to-end run: set KALTOR_LONG=1";
  if (test_two_cpus_item().empty()) GTEST_SKIP() << "needs two CPUs";
  char dir[] = "/tmp/kaltor_longrun_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string state = std::string(dir) + "/state";
  // One interrupt: the running pass ends, then the run, with 130.
  run_result one = run_kaltor({"--duration", "120", "--state-file", state, "-o", sync_selection()},
                              100, {{2, SIGINT, ""}});
  ASSERT_FALSE(one.timed_out) << one.out;
  EXPECT_EQ(one.status, 130) << one.out;
  EXPECT_EQ(test_count_reports(one.out, MSG_INTERRUPT_DEFERRED), 1) << one.out;
  EXPECT_TRUE(test_has_report(one.out, MSG_INTERRUPTED)) << one.out;
  EXPECT_TRUE(test_has_report(one.out, MSG_PASSES_DONE)) << one.out;
  EXPECT_FALSE(test_has_report(one.out, MSG_SIGNAL)) << one.out;
  EXPECT_EQ(test_count_reports(one.out, MSG_PASS_START), 1) << one.out;
  EXPECT_NE(last_line(one.out).find("failed, exit status 130"), std::string::npos) << one.out;
  EXPECT_LT(one.seconds, 90.0);
  EXPECT_NE(read_file(state).find("\"state\":\"ended\",\"how\":\"interrupted\""),
            std::string::npos)
      << read_file(state);

  // Two interrupts: the second ends the run at once, as without --duration.
  run_result two = run_kaltor({"--duration", "120", "--state-file", state, "-o", sync_selection()},
                              100, {{2, SIGINT, ""}, {3, SIGINT, ""}});
  ASSERT_FALSE(two.timed_out) << two.out;
  EXPECT_EQ(two.status, 130) << two.out;
  EXPECT_TRUE(test_has_report(two.out, MSG_SIGNAL)) << two.out;
  EXPECT_LT(two.seconds, 8.0) << two.out;
  EXPECT_NE(last_line(two.out).find("exit status 130"), std::string::npos) << two.out;
  // The ending's hook said so in the state file.
  EXPECT_NE(read_file(state).find("\"state\":\"ended\",\"how\":\"ended by a signal or the time limit"),
            std::string::npos)
      << read_file(state);
  unlink(state.c_str());
  rmdir(dir);
}

TEST(LongRunE2E, TimeLimitSaysHowFarTheRunGot) {
  if (!long_enabled()) GTEST_SKIP() << "long end-to-end run: set KALTOR_LONG=1";
  if (test_two_cpus_item().empty()) GTEST_SKIP() << "needs two CPUs";
  run_result r = run_kaltor({"-t", "4", "--duration", "120", "-o", sync_selection()}, 60);
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.status, 124) << r.out;
  EXPECT_TRUE(test_has_report(r.out, MSG_TIME_LIMIT)) << r.out;
  // In a case (when the method's cases say when they run) or between them.
  std::string detail = test_report_text(r.out, MSG_TIME_LIMIT_CASE);
  if (detail == "<none>") detail = test_report_text(r.out, MSG_TIME_LIMIT_BETWEEN);
  EXPECT_NE(detail.find("during pass 1, "), std::string::npos) << r.out;
  EXPECT_NE(detail.find("no pass has ended yet"), std::string::npos) << r.out;
}

// The JSON records of an output, one object a line; other lines are left out.
std::vector<test_json> records_of(const std::string& out, const char* name) {
  std::vector<test_json> recs;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    test_json v;
    if (test_json_parse(l, v) && v.kind == test_json::OBJECT && v["record"].text == name)
      recs.push_back(v);
  }
  return recs;
}

// A --retest run of a memory-consistency detection (its workers end the
// method's process): every try of the case is a case record with the
// detector's reports and the CPUs that raised them, and a JUnit test case;
// the report's counts, and the summary's runs, count every try. The
// detecting worker ends the process at once, as in the self-test, instead
// of pausing 20 s for the others' reports (three times here).
TEST(LongRunE2E, RetestGivesEveryTryItsRecordAndTestCase) {
  if (!long_enabled()) GTEST_SKIP() << "long end-to-end run: set KALTOR_LONG=1";
  if (test_two_cpus_item().empty()) GTEST_SKIP() << "needs two CPUs";
  char dir[] = "/tmp/kaltor_longrun_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string junit = std::string(dir) + "/r.xml";
  run_result r = run_kaltor(
      {"-j", "--retest", "2", "--junit", junit, "-o", test_two_cpus_item() + ",inject=order"}, 120, {},
      [] { cons_fail_pause_seconds = 0; });
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.status, 1) << r.out;
  std::vector<test_json> cases = records_of(r.out, "case");
  std::vector<test_json> tries;
  for (const test_json& c : cases)
    if (c["result"].text == "failed") tries.push_back(c);
  ASSERT_EQ(tries.size(), 3u) << r.out;
  for (size_t k = 0; k < tries.size(); k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(tries[k]["try"].number, static_cast<double>(k + 1));
    EXPECT_EQ(tries[k]["case"].text, tries[0]["case"].text);
    std::vector<int> reports;
    for (const test_json& n : tries[k]["reports"].items) reports.push_back(static_cast<int>(n.number));
    EXPECT_NE(std::find(reports.begin(), reports.end(), MSG_MISSED_VALUE), reports.end()) << r.out;
    EXPECT_FALSE(tries[k]["reporters"].items.empty()) << r.out;
  }
  // The retest lines say where, from the replayed case.
  for (const test_report& rep : test_reports(r.out))
    if (rep.number == MSG_RETEST_TRY) {
      EXPECT_EQ(rep.text.find("(not known)"), std::string::npos) << rep.text;
    }
  std::vector<test_json> sums = records_of(r.out, "summary");
  ASSERT_EQ(sums.size(), 1u);
  int runs = 0, failed = 0, never = 0;
  for (const test_json& row : sums[0]["cases"].items) {
    runs += static_cast<int>(row["runs"].number);
    failed += static_cast<int>(row["failed"].number);
    never += row["runs"].number == 0 ? 1 : 0;
  }
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(sums[0]["totals"]["failed"].number, 3);
  // The JUnit file: one test case a try, and its counts are its own.
  const std::string xml = read_file(junit);
  auto count = [&xml](const std::string& what) {
    int n = 0;
    for (size_t at = xml.find(what); at != std::string::npos; at = xml.find(what, at + 1)) n++;
    return n;
  };
  const int testcases = count("<testcase ");
  EXPECT_EQ(count("<failure "), 3) << xml;
  EXPECT_EQ(count(" (try 2)\""), 1) << xml;
  EXPECT_EQ(count(" (try 3)\""), 1) << xml;
  EXPECT_NE(xml.find(" tests=\"" + std::to_string(testcases) + "\" failures=\"3\""), std::string::npos)
      << xml.substr(0, 400);
  // A test case for every case that ran, every try of it, and one for each
  // case never reached.
  EXPECT_EQ(testcases, runs + never) << xml.substr(0, 400);
  unlink(junit.c_str());
  rmdir(dir);
}

// An interrupt during a later pass: the cases of that pass that did not
// run are listed as not run, in the summary, its record and the JUnit file.
TEST(LongRunE2E, InterruptedPassListsTheCasesItDidNotRun) {
  if (!long_enabled()) GTEST_SKIP() << "long end-to-end run: set KALTOR_LONG=1";
  if (test_two_cpus_item().empty()) GTEST_SKIP() << "needs two CPUs";
  char dir[] = "/tmp/kaltor_longrun_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string junit = std::string(dir) + "/r.xml";
  // Pass 2 begins with the I/O-cache case (about a second with cases of
  // 1 s); the interrupt comes as it begins, so the shared-memory case of
  // pass 2 never runs.
  run_result r = run_kaltor({"-j", "--duration", "120", "--case-time", "1", "--junit", junit, "-o",
                             test_two_cpus_item() + ",method=IOCacheCoherency+SharedMemory"},
                            100, {{0, SIGINT, "", "Pass 2, "}});
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.status, 130) << r.out;
  std::vector<test_json> sums = records_of(r.out, "summary");
  ASSERT_EQ(sums.size(), 1u) << r.out;
  const test_json& sum = sums[0];
  EXPECT_EQ(sum["passes"].number, 2);
  EXPECT_EQ(sum["totals"]["not_run"].number, 1) << r.out;
  bool shm_cut = false;
  for (const test_json& row : sum["cases"].items)
    if (row["case"].text == "MP Shared Memory Test Case")
      shm_cut = row["runs"].number == 1 && row["passed"].number == 1 && row["not_run"].number == 1;
  EXPECT_TRUE(shm_cut) << r.out;
  // The text summary says so too, with the pass that stopped before it.
  bool row = false;
  for (std::istringstream in(r.out); !in.eof();) {
    std::string l;
    std::getline(in, l);
    row = row || (l.find("\"number\":8201") != std::string::npos &&
                  l.find("MP Shared Memory Test Case (not reached in pass 2") != std::string::npos);
  }
  EXPECT_TRUE(row) << r.out;
  const std::string xml = read_file(junit);
  EXPECT_NE(xml.find("name=\"MP Shared Memory Test Case (pass 2)\" time=\"0.000\">\n      <skipped "),
            std::string::npos)
      << xml;
  unlink(junit.c_str());
  rmdir(dir);
}

// Five CPUs, passes of one ring case (the I/O cache, about a second with
// --case-time 1): pass 1 in the ordinal order, pass 2 in the second
// Hamiltonian cycle; between them all 10 pairs of CPUs were neighbours in
// a ring, and the summary says so. Each case record carries its order.
TEST(LongRunE2E, TwoPassesOnFiveCpusHandOnBetweenEveryPair) {
  if (!long_enabled()) GTEST_SKIP() << "long end-to-end run: set KALTOR_LONG=1";
  const std::vector<int> cpus = test_usable_cpus(5);
  if (cpus.size() < 5) GTEST_SKIP() << "needs five CPUs";
  run_result r = run_kaltor({"-j", "--duration", "1.5", "--case-time", "1", "-o",
                             test_cpu_item(cpus) + ",method=IOCacheCoherency"},
                            120);
  ASSERT_FALSE(r.timed_out) << r.out;
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> orders;
  std::string summary, pairs_line, busy_line;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    if (l.find("\"record\":\"case\"") != std::string::npos) {
      const size_t at = l.find("\"ring_order\":[");
      ASSERT_NE(at, std::string::npos) << l;
      orders.push_back(l.substr(at + 13, l.find(']', at) - at - 12));
      EXPECT_NE(l.find("\"result\":\"passed\""), std::string::npos) << l;
      EXPECT_EQ(l.find("\"rounds\":1,"), std::string::npos) << l;  // repeated for a second
    }
    if (l.find("\"record\":\"summary\"") != std::string::npos) summary = l;
    if (l.find("\"number\":8300") != std::string::npos) pairs_line = l;
    if (l.find("\"number\":8301") != std::string::npos) busy_line = l;
  }
  ASSERT_EQ(orders.size(), 2u) << r.out;
  std::string given;
  for (int c : cpus) given += (given.empty() ? "[" : ",") + std::to_string(c);
  EXPECT_EQ(orders[0], given + "]");
  // Cycle 2 of five: places 1, 3, 0, 2 of the circle, then the hub.
  const std::string second = "[" + std::to_string(cpus[1]) + "," + std::to_string(cpus[3]) + "," +
                             std::to_string(cpus[0]) + "," + std::to_string(cpus[2]) + "," +
                             std::to_string(cpus[4]) + "]";
  EXPECT_EQ(orders[1], second);
  EXPECT_NE(summary.find("\"pairs_adjacent\":10,\"pairs_total\":10"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"cpu_busy_percent\":"), std::string::npos) << summary;
  EXPECT_NE(pairs_line.find("CPU pairs handed on directly: 10 of 10"), std::string::npos) << r.out;
  EXPECT_NE(busy_line.find(" % of the run"), std::string::npos) << r.out;
}

TEST(LongRunE2E, RejectedOptionValuesEndWithTwo) {
  if (!long_enabled()) GTEST_SKIP() << "long end-to-end run: set KALTOR_LONG=1";
  const std::vector<std::vector<std::string>> rows = {
      {"--duration", "0"},      {"--duration", "-5"},   {"--duration", "ten"},
      {"--duration", "1e9"},    {"--retest", "-1"},     {"--retest", "2x"},
      {"--retest", "100000"},   {"--state-file="},      {"--duration"},
      {"--case-time", "-1"},    {"--case-time", "1d"},  {"--case-time", "90000"},
  };
  for (const auto& args : rows) {
    run_result r = run_kaltor(args, 30);
    EXPECT_EQ(r.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "") << "\n" << r.out;
    EXPECT_FALSE(test_has_report(r.out, MSG_PASS_START));
  }
}

}  // namespace
