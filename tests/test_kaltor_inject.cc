// Fault injections: the inject= sub-option (names, the method it needs or
// selects), and runs of the driver with one injection, which must end failed
// with the report of the injection's detector. The self-test itself runs in
// tests/selftest.cmake.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness/zel_catalogue.h"
#include "run/kaltor_inject.h"
#include "kaltor_msg.h"
#include "mp_sync_class.h"
#include "test_kaltor_util.h"

namespace {

std::string enables() {
  std::string s;
  for (int k = 0; k < 5; ++k) {
    const int n[5] = {2, 3, 1, 1, 1};
    for (int i = 0; i < n[k]; ++i) s += static_cast<char>('0' + (mp_test_enable[k][i] & 1));
    s += k < 4 ? "." : "";
  }
  return s;
}

// Every injection has its detector's report (and confirmations), all in
// the catalogue, and a method the matrix has.
TEST(InjectTable, EveryInjectionHasReportsInTheCatalogue) {
  int n = 0;
  const kaltor_injection* table = kaltor_injections(&n);
  ASSERT_GE(n, 10);
  kaltor_init();
  for (int k = 0; k < n; ++k) {
    const kaltor_injection& in = table[k];
    SCOPED_TRACE(in.name);
    EXPECT_EQ(kaltor_injection_find(in.name), &in);
    EXPECT_NE(zel_catalogue_find(in.report), nullptr) << in.report;
    for (int r : in.confirm)
      if (r != 0) EXPECT_NE(zel_catalogue_find(r), nullptr) << r;
    ASSERT_GE(in.cls, 0);
    ASSERT_LT(in.cls, 5);
    EXPECT_LT(in.method, mp_classes[in.cls].nchildren);
  }
  for (const char* name : {"lock", "release", "trace", "order", "drop", "neighbour", "barrier",
                           "shm", "iocache", "datapat", "token"})
    EXPECT_NE(kaltor_injection_find(name), nullptr) << name;
}

// A row is caught by its own detector's report only: the lock's take by the
// exclusion check, not by the release order check, the final count or the
// trace; a missed value not by a time-out; the barrier only when its
// time-out also names the thread as lost or gone past.
TEST(InjectTable, OnlyTheDetectorsOwnReportCatchesTheFault) {
  struct Case {
    const char* name;
    std::vector<int> raised;
    bool caught;
  };
  const Case cases[] = {
      {"lock", {6013, 6012, 6000, 8103}, false}, {"lock", {2116, 6010, 8103}, true},
      {"release", {6010, 6013}, false},          {"release", {6012}, true},
      {"drop", {6124}, false},                   {"drop", {6123}, true},
      {"barrier", {6140}, false},                {"barrier", {6140, 6141}, false},
      {"barrier", {6142, 6143}, false},          {"barrier", {6140, 6141, 6142}, true},
      {"barrier", {6140, 6143}, true},           {"neighbour", {6123}, false},
  };
  for (const Case& c : cases) {
    const kaltor_injection* in = kaltor_injection_find(c.name);
    ASSERT_NE(in, nullptr) << c.name;
    EXPECT_EQ(kaltor_injection_caught(in, c.raised.data(), int(c.raised.size())), c.caught)
        << c.name << " with " << c.raised.size() << " reports, the first " << c.raised[0];
  }
}

class InjectOption : public ::testing::Test {
 protected:
  void SetUp() override { kaltor_init(); }
  void TearDown() override {
    kaltor_inject_reset_for_test();
    kaltor_reset_options_for_test();
  }
};

// Enable digits: xcall (2) . ecache (token, mpcons, datapat) . iocache .
// shm . sync.
TEST_F(InjectOption, SelectsOrRequiresItsMethod) {
  struct Case {
    const char* s;
    int accepted;
    const char* enables;  // null: not checked (rejected)
    int report;           // expected report, 0: none
  };
  const Case cases[] = {
      {"inject=lock", 1, "00.000.0.0.1", MSG_INJECT_ACTIVE},
      {"inject=release", 1, "00.000.0.0.1", MSG_INJECT_ACTIVE},
      {"inject=datapat", 1, "00.001.0.0.0", MSG_INJECT_ACTIVE},
      {"inject=token", 1, "00.100.0.0.0", MSG_INJECT_ACTIVE},
      {"inject=iocache", 1, "00.000.1.0.0", MSG_INJECT_ACTIVE},
      {"method=ECacheCoherency,inject=datapat", 1, "00.111.0.0.0", MSG_INJECT_ACTIVE},
      {"inject=shm,method=SharedMemory+SynchronizationPrimitives", 1, "00.000.0.1.1",
       MSG_INJECT_ACTIVE},
      {"method=SharedMemory,inject=lock", 0, nullptr, MSG_INJECT_METHOD},
      {"inject=lock,method=ECacheCoherency", 0, nullptr, MSG_INJECT_METHOD},
      {"inject=nope", 0, nullptr, MSG_INJECT_UNKNOWN},
      {"inject", 0, nullptr, MSG_INJECT_UNKNOWN},
      {"inject=lock,inject=shm", 0, nullptr, MSG_INJECT_TWICE},
      {"inject=lock,inject=lock", 1, "00.000.0.0.1", MSG_INJECT_ACTIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    kaltor_inject_reset_for_test();
    kaltor_reset_options_for_test();
    std::string s = c.s;
    test_capture cap(ZEL_LEVEL_DEFAULT);
    EXPECT_EQ(kaltor_process_args(s.data()), c.accepted);
    const std::string out = cap.text();
    if (c.enables != nullptr) {
      EXPECT_EQ(enables(), c.enables);
    }
    if (c.report != 0) {
      EXPECT_EQ(test_count_reports(out, c.report), 1) << out;
    }
  }
  // The unknown name is answered with every valid one, at the default level.
  kaltor_inject_reset_for_test();
  kaltor_reset_options_for_test();
  std::string s = "inject=locks";
  test_capture cap(ZEL_LEVEL_DEFAULT);
  EXPECT_EQ(kaltor_process_args(s.data()), 0);
  const std::string text = test_report_text(cap.text(), MSG_INJECT_UNKNOWN);
  int n = 0;
  const kaltor_injection* table = kaltor_injections(&n);
  for (int k = 0; k < n; ++k) EXPECT_NE(text.find(table[k].name), std::string::npos) << text;
  EXPECT_EQ(kaltor_inject_current(), nullptr);
}

// Without an injection the seams keep their defaults.
TEST_F(InjectOption, NoInjectionSwapsNothing) {
  std::string s = "method=SynchronizationPrimitives";
  ASSERT_EQ(kaltor_process_args(s.data()), 1);
  EXPECT_EQ(kaltor_inject_current(), nullptr);
  EXPECT_EQ(mp_sync_take_hook, nullptr);
  EXPECT_EQ(mp_sync_leave_hook, nullptr);
  s = "inject=lock";
  kaltor_reset_options_for_test();
  test_capture cap;
  ASSERT_EQ(kaltor_process_args(s.data()), 1);
  EXPECT_NE(mp_sync_take_hook, nullptr);
  EXPECT_EQ(mp_sync_leave_hook, nullptr);
  s = "inject=release";
  kaltor_inject_reset_for_test();
  kaltor_reset_options_for_test();
  ASSERT_EQ(kaltor_process_args(s.data()), 1);
  EXPECT_EQ(mp_sync_take_hook, nullptr);
  EXPECT_NE(mp_sync_leave_hook, nullptr);
}

// The whole driver with one injection on two CPUs, in a death-test child:
// it must end with status 1 and one of the injection's reports.
[[noreturn]] void driver_with(const char* name) {
  static char a0[] = "kaltor", a1[] = "-o", a2[160];
  snprintf(a2, sizeof a2, "%s,inject=%s", test_two_cpus_item().c_str(), name);
  char* argv[] = {a0, a1, a2, nullptr};
  zel_reset_for_test();
  dup2(2, 1);
  kaltor_main(3, argv);
  _exit(99);
}

std::string report_pattern(const kaltor_injection* in) {
  return " " + std::to_string(in->report) + " .*RESULT +0 kaltor: failed, exit status 1,";
}

// The lock injections through the method: two CPUs must meet at the lock
// within nanoseconds, which nearly every run here shows, and the row's own
// detector must be the one that reports (a take fault's double entry seen
// first on the trace ends the case before the holder record's check in
// about one case of twenty), so the method is run up to the self-test's
// tries, as the self-test does.
TEST(InjectLock, TheMethodFailsWithTheLockChecksReport) {
  test_select_cpus(2);
  for (const char* name : {"lock", "release", "trace"}) {
    SCOPED_TRACE(name);
    const kaltor_injection* in = kaltor_injection_find(name);
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(in->swap());
    mp_sync_start_delay_ms = 20;
    int r = 0;
    std::string out;
    bool caught = false;
    for (int attempt = 0; attempt < kaltor_selftest_tries && !caught; ++attempt) {
      test_capture cap;
      r = mp_sync_atomic_method_run(1, 5, 10);
      out = cap.text();
      mp_sync_atomic_method_cleanup(-1);
      clean_mplock();
      std::vector<int> numbers;
      for (const test_report& rep : test_reports(out)) numbers.push_back(rep.number);
      caught = r != 0 && kaltor_injection_caught(in, numbers.data(), int(numbers.size()));
    }
    kaltor_inject_reset_for_test();
    mp_sync_start_delay_ms = 5000;
    EXPECT_NE(r, 0);
    EXPECT_TRUE(caught) << out;
    EXPECT_TRUE(test_has_report(out, 8103)) << out;
  }
}

TEST(InjectDeathTest, ARunWithAnInjectionFailsWithItsDetectorsReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (test_usable_cpus(2).size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  for (const char* name : {"datapat", "iocache", "shm"}) {
    SCOPED_TRACE(name);
    const kaltor_injection* in = kaltor_injection_find(name);
    ASSERT_NE(in, nullptr);
    EXPECT_EXIT(driver_with(name), ::testing::ExitedWithCode(1), report_pattern(in));
  }
}

// The driver with a command line of its own, in a death-test child.
[[noreturn]] void driver_args(std::vector<std::string> args) {
  static std::vector<std::string> keep;
  keep = std::move(args);
  keep.insert(keep.begin(), "kaltor");
  static std::vector<char*> argv;
  for (std::string& a : keep) argv.push_back(a.data());
  argv.push_back(nullptr);
  zel_reset_for_test();
  dup2(2, 1);
  kaltor_main(static_cast<int>(keep.size()), argv.data());
  _exit(99);
}

TEST(InjectDeathTest, RejectedCommandLinesEndWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(driver_args({"-o", "inject=nope"}), ::testing::ExitedWithCode(2),
              " 8280 .*inject=nope: the injections are lock, release, trace, order, drop");
  EXPECT_EXIT(driver_args({"-o", "method=CPUXCall,inject=token"}), ::testing::ExitedWithCode(2),
              " 8282 .* 9004 ");
  if (test_usable_cpus(2).size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  EXPECT_EXIT(driver_args({"--selftest", "-o", test_two_cpus_item() + ",inject=lock"}),
              ::testing::ExitedWithCode(2), " 8288 ");
}

// A run that misses its row's deadline is killed and counts as not caught,
// with no second run once the row's time is up: with one second a row, the
// token ring (2.5 s to its stall report) is not caught and the self-test
// fails after the whole table, naming the row and what its run did.
TEST(InjectDeathTest, SelfTestKillsARunAtItsDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (test_usable_cpus(2).size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  kaltor_selftest_run_seconds = 1;  // in the death-test child only
  EXPECT_EXIT(driver_args({"--selftest", "-o", test_two_cpus_item()}),
              ::testing::ExitedWithCode(1),
              "token +.* - +NO \\(time\\) .* 8287 .*not caught: [^\n]*token \\(1 run, the last "
              "killed at the deadline");
}

}  // namespace
