// The records of a run made in a child of the test: kaltor_main with a
// test hook (a thread creation that fails, a barrier arrival skipped), threads
// that report while the run ends inside a case, and the writers fed with
// cases of known figures; the CPU lists they print.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/zel_harness.h"
#include "run/kaltor.h"
#include "kaltor_case.h"
#include "kaltor_msg.h"
#include "run/records/results.h"
#include "mpcons_cases.h"
#include "mpcons_inject.h"
#include "mpcons_util.h"
#include "mputil.h"
#include "platform_cpuload.h"
#include "test_results_support.h"
#include "test_support.h"
#include "zeltest.h"

namespace {

TEST(ResultsCpuText, CompactRangesInIdOrder) {
  struct Case {
    std::vector<int> ids;
    const char* text;
  };
  const Case cases[] = {
      {{0, 1, 2, 3, 5, 7, 8}, "0-3,5,7-8"},
      {{}, ""},
      {{12}, "12"},
      {{3, 1, 2}, "1-3"},
      {{0, 2, 4}, "0,2,4"},
      {{1022, 1023, 0}, "0,1022-1023"},
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_STREQ(kaltor_results_cpu_text(c.ids.data(), static_cast<int>(c.ids.size()), out,
                                         sizeof out),
                 c.text);
  }
}

// A failing run (a worker that cannot be created): the case is failed with
// its reports, the cases the run did not reach are in the summary and the
// report as not run, and the verdict is the final line's.
int fail_every_creation(int) { return EAGAIN; }

TEST(ResultsRun, FailingRunRecordsTheFailureAndWhatWasNotReached) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  scratch_dir scratch;
  const std::string& dir = scratch.path;
  const std::string junit = dir + "/r.xml";
  const std::string sel = test_cpu_item(cpus);
  run_out r = run_child(
      [&]() {
        mp_launch_create_hook = fail_every_creation;
        child_main({"-j", "--junit", junit, "-o", sel + ",method=SharedMemory+SynchronizationPrimitives"});
      },
      60);
  ASSERT_EQ(r.status, 1) << r.out;
  std::vector<test_json> recs = parse_records(r.out);
  ASSERT_FALSE(recs.empty());
  ASSERT_TRUE(is_final(recs.back()));
  EXPECT_EQ(recs.back()["result"].text, "failed");
  for (const test_json& v : recs)
    if (v.has("record")) expect_schema(v);

  auto cases = records_named(recs, "case");
  ASSERT_EQ(cases.size(), 1u);  // the sync class is never reached
  const test_json& c = *cases[0];
  EXPECT_EQ(c["case"].text, "MP Shared Memory Test Case");
  EXPECT_EQ(c["result"].text, "failed");
  std::vector<int> reports = ints_of(c["reports"]);
  EXPECT_NE(std::find(reports.begin(), reports.end(), MSG_CASE_FAILED), reports.end());
  EXPECT_NE(std::find(reports.begin(), reports.end(), MSG_CALL_FAILED), reports.end());
  // The reports of the method and class that follow the case are not its.
  EXPECT_EQ(std::find(reports.begin(), reports.end(), MSG_METHOD_FAILED), reports.end());

  auto sums = records_named(recs, "summary");
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_EQ(sums[0], &recs[recs.size() - 2]);
  const test_json& sum = *sums[0];
  EXPECT_EQ(sum["result"].text, "failed");
  EXPECT_EQ(sum["status"].number, 1);
  ASSERT_EQ(sum["cases"].items.size(), 3u);
  EXPECT_EQ(sum["cases"].items[0]["failed"].number, 1);
  for (int k = 1; k < 3; k++) {
    EXPECT_EQ(sum["cases"].items[k]["class"].text, "SynchronizationPrimitives");
    EXPECT_EQ(sum["cases"].items[k]["runs"].number, 0);
    EXPECT_EQ(sum["cases"].items[k]["not_run"].number, 1);
  }
  EXPECT_EQ(sum["totals"]["passed"].number, 0);
  EXPECT_EQ(sum["totals"]["failed"].number, 1);
  EXPECT_EQ(sum["totals"]["not_run"].number, 2);

  std::vector<xml_elem> x = junit_of(junit);
  auto tcs = elems_named(x, "testcase");
  ASSERT_EQ(tcs.size(), 3u);
  auto failures = elems_named(x, "failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0]->attrs.at("message").find("8103"), std::string::npos);
  EXPECT_NE(failures[0]->text.find("8103: Test case MP Shared Memory Test Case failed"),
            std::string::npos)
      << failures[0]->text;
  auto skipped = elems_named(x, "skipped");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_NE(skipped[0]->attrs.at("message").find("not reached"), std::string::npos);
  EXPECT_EQ(elems_named(x, "testsuite").at(0)->attrs.at("failures"), "1");
  EXPECT_EQ(elems_named(x, "testsuite").at(0)->attrs.at("skipped"), "2");
  EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"r.xml"});
}

// A worker thread that ends the process during a case (a thread of the
// first memory-consistency case that waits at a barrier no second thread
// reaches, outside a case's frame, where a time-out ends the process): the
// running case is failed with the report in its record, the summary, and
// the final line last. (A ring thread's detection ends its case instead.)
int launch_lone_barrier(const mpcons_case&, const tstdata*, int) {
  std::thread t([] {
    mpcons_ring_id = 1;
    barrier(4, 2);
  });
  t.join();
  return 0;
}

TEST(ResultsRun, WorkerEndingFailsTheRunningCase) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  scratch_dir scratch;
  const std::string& dir = scratch.path;
  const std::string junit = dir + "/r.xml";
  const std::string sel = test_cpu_item(cpus);
  run_out r = run_child(
      [&]() {
        cons_barrier_seconds_per_thread = 1;
        mpcons_launch_hook = launch_lone_barrier;
        child_main({"-j", "--junit", junit, "-o", sel + ",method=ECacheCoherency"});
      },
      120);
  ASSERT_EQ(r.status, 1) << r.out;
  std::vector<test_json> recs = parse_records(r.out);
  ASSERT_TRUE(is_final(recs.back()));
  auto cases = records_named(recs, "case");
  ASSERT_FALSE(cases.empty());
  const test_json& last = *cases.back();
  EXPECT_EQ(last["method"].text, "MP E-Cache mpcons test method");
  EXPECT_EQ(last["result"].text, "failed");
  EXPECT_EQ(last["reason"].text, "the run ended during the case (exit status 1)");
  std::vector<int> reports = ints_of(last["reports"]);
  EXPECT_NE(std::find(reports.begin(), reports.end(), MSG_BARRIER_TIMEOUT), reports.end());
  auto sums = records_named(recs, "summary");
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_EQ((*sums[0])["totals"]["failed"].number, 1);
  EXPECT_GT((*sums[0])["totals"]["not_run"].number, 0);  // later cases, the data-pattern method
  bool failed_row = false;
  for (const test_json& row : (*sums[0])["cases"].items)
    failed_row = failed_row || (row["case"].text == last["case"].text && row["failed"].number == 1);
  EXPECT_TRUE(failed_row);
  // The case record, and the summary, before the final line.
  EXPECT_EQ(sums[0], &recs[recs.size() - 2]);
  std::vector<xml_elem> x = junit_of(junit);
  ASSERT_EQ(elems_named(x, "failure").size(), 1u);
  EXPECT_NE(elems_named(x, "failure")[0]->text.find("6140: "), std::string::npos);
}

// Several threads reporting errors while one of them ends the run inside a
// case: every line stays whole, the failed case and the summary come before
// the final line, and the final line is last.
TEST(ResultsRun, FinalLineLastWhileThreadsReport) {
  std::vector<int> cpus = test_usable_cpus(4);
  for (int round = 0; round < 3; round++) {
    run_out r = run_child(
        [&]() {
          zel_reset_for_test();
          kaltor_case_reset_for_test();
          kaltor_results_reset_for_test();
          test_name = "kaltor";
          zel_set_json(true);
          zel_set_level(ZEL_LEVEL_DEFAULT);
          kaltor_results_init();
          kaltor_results_start();
          kaltor_case_begin("Fixture", "Reporting method", "Reporting case", cpus.data(),
                            static_cast<int>(cpus.size()));
          std::atomic<bool> go{false};
          std::vector<std::thread> ts;
          for (int t = 0; t < 4; t++)
            ts.emplace_back([t, &go]() {
              while (!go.load()) {
              }
              for (int i = 0;; i++) {
                zel_message(1, ZEL_ERROR, nullptr, MSG_CALL_FAILED, "fixture", "still reporting");
                if (t == 0 && i == 200) test_exit(1);
              }
            });
          go.store(true);
          for (auto& t : ts) t.join();
        },
        60);
    ASSERT_EQ(r.status, 1) << r.out.substr(0, 2000);
    std::vector<test_json> recs = parse_records(r.out);
    ASSERT_GE(recs.size(), 3u);
    ASSERT_TRUE(is_final(recs.back())) << lines_of(r.out).back();
    // A report of another thread that was being written when the run
    // ended may still come between the summary and the final line; no
    // record does.
    size_t summary_at = recs.size(), case_at = recs.size();
    for (size_t i = 0; i < recs.size(); i++) {
      if (recs[i]["record"].text == "summary") summary_at = i;
      if (recs[i]["record"].text == "case") case_at = i;
    }
    ASSERT_LT(summary_at, recs.size() - 1);
    EXPECT_LT(case_at, summary_at);
    for (size_t i = summary_at + 1; i + 1 < recs.size(); i++)
      EXPECT_EQ(recs[i]["number"].number, MSG_CALL_FAILED) << "after the summary: " << lines_of(r.out)[i];
    auto cases = records_named(recs, "case");
    ASSERT_EQ(cases.size(), 1u);
    EXPECT_EQ(cases[0]->operator[]("result").text, "failed");
    EXPECT_EQ(ints_of(cases[0]->operator[]("reports")), std::vector<int>{MSG_CALL_FAILED});
    EXPECT_EQ(ints_of(cases[0]->operator[]("cpus")).size(), cpus.size());
  }
}

// ---------------------------------------------------------------------------
// The writers fed with cases of known figures, in a child: five CPUs whose
// /proc/stat is a fixture that moves on between the start and the end.

void write_stat(const std::string& dir, const std::vector<int>& ids, unsigned busy, unsigned idle) {
  mkdir((dir + "/proc").c_str(), 0700);
  std::ofstream f(dir + "/proc/stat");
  f << "cpu  1 2 3 4 5 6 7 8 9 10\n";
  // busy ticks as user time, and an intr line longer than any cpu line.
  for (int id : ids) f << "cpu" << id << " " << busy << " 0 0 " << idle << " 0 0 0 0 0 0\n";
  f << "intr 1";
  for (int i = 0; i < 400; i++) f << " 0";
  f << "\nprocs_running 1\n";
}

const char* const kRing = "MP E-Cache Single Line";
const char* const kSig = "MP Xcall Inter-LWP Signal";
const char* const kRead = "MP Xcall munmap read";

// The ring orders of the five CPUs 4 to 8: pass 1 the ordinal order, pass 2
// cycle 2 of the pass orders (the zigzag from 1, closed through the hub 8).
const std::vector<int> kCycle1 = {4, 5, 6, 7, 8};
const std::vector<int> kCycle2 = {5, 7, 4, 6, 8};

void feed_cases(const std::string& dir, const std::vector<int>& ids) {
  kaltor_results_start();
  const int n = static_cast<int>(ids.size());
  // Pass 1 in the ordinal order, pass 2 in cycle 2, each seen so by its
  // workers.
  for (int pass = 1; pass <= 2; pass++) {
    const std::vector<int>& cpus = pass == 1 ? kCycle1 : kCycle2;
    kaltor_case_set_pass(pass);
    kaltor_case_set_cycle(pass);
    kaltor_case_begin(KALTOR_CLASS_ECACHE, "MP E-Cache kaltor method", kRing, cpus.data(), n);
    kaltor_case_set_ring();
    kaltor_case_set_ring_seen(cpus.data(), n);
    kaltor_case_set_repeats(7);
    kaltor_case_set_count(4294967296ull, "hand-offs");
    kaltor_case_end(KALTOR_CASE_PASSED, nullptr);
  }
  kaltor_case_begin(KALTOR_CLASS_XCALL, "MP Xcall Inter-LWP Signal Method", kSig, ids.data(), n);
  kaltor_case_set_signals(1000002, 617385);
  kaltor_case_set_count(617385, "signals received");
  kaltor_case_set_interrupts(8, 123, false);
  kaltor_case_end(KALTOR_CASE_PASSED, nullptr);
  kaltor_case_begin(KALTOR_CLASS_XCALL, "MP Xcall munmap Method", kRead, ids.data(), n);
  kaltor_case_set_count(2378844, "unmaps");
  kaltor_case_set_interrupts(2353064, 57, true);
  kaltor_case_end(KALTOR_CASE_PASSED, nullptr);
  // 930 of the 1000 ticks of each CPU busy since the start.
  write_stat(dir, ids, 1000 + 930, 5000 + 70);
  kaltor_results_finish();
}

run_out writers_run(bool json, const std::vector<int>& ids) {
  const std::string dir = temp_dir();
  run_out r = run_child(
      [&]() {
        zel_reset_for_test();
        zel_set_json(json);
        static int sel[5];
        for (size_t i = 0; i < ids.size(); i++) sel[i] = ids[i];
        mp_glbldata.selected_ids = sel;
        mp_glbldata.num_selected = static_cast<int>(ids.size());
        write_stat(dir, ids, 1000, 5000);
        platform_set_cpuload_root(dir.c_str());
        kaltor_results_reset_for_test();
        kaltor_case_reset_for_test();
        kaltor_results_init();
        feed_cases(dir, ids);
        _exit(0);
      },
      30);
  remove_dir(dir);
  return r;
}

TEST(ResultsWriters, MeasuredLoadsRoundsRingOrderPairsAndBusyShareInText) {
  const std::vector<int> ids = {4, 5, 6, 7, 8};
  run_out r = writers_run(false, ids);
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<test_report> reps = test_reports(r.out);
  std::vector<std::string> lines;
  for (const test_report& e : reps)
    if (e.number == MSG_CASE_LINE) lines.push_back(e.text);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  // Pass 1: the ordinal order is not named; pass 2 names its order.
  EXPECT_EQ(lines[0].find("ring order"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("on CPUs 4-8 in ring order 5,7,4,6,8, "), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find(", 7 rounds, 4294967296 hand-offs"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(", 617385 signals received (1000002 sent), 8 TLB shootdowns, 123 "
                          "rescheduling interrupts"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find(", 2378844 unmaps, 2353064 TLB shootdowns (0.99 per unmap), 57 "
                          "rescheduling interrupts"),
            std::string::npos)
      << lines[3];

  // The summary: a ten-digit count keeps the case column in its place.
  std::vector<std::string> rows;
  for (const test_report& e : reps)
    if (e.number == MSG_SUMMARY_LINE) rows.push_back(e.text);
  ASSERT_EQ(rows.size(), 5u) << r.out;
  const size_t column = rows[1].find("class / method / case");
  ASSERT_NE(column, std::string::npos);
  for (size_t i = 2; i < rows.size(); i++)
    EXPECT_TRUE(rows[i].substr(column).starts_with(i == 2 ? "ECacheCoherency / " : "CPUXCall / "))
        << rows[i];
  // Two runs of the ring case: ten digits, ending under the column's name.
  EXPECT_EQ(rows[2].find("8589934592 hand-offs"), rows[1].find("count") + 5 - 10) << rows[2];
  ASSERT_EQ(test_count_reports(r.out, MSG_SUMMARY_PAIRS), 1) << r.out;
  EXPECT_TRUE(test_report_text(r.out, MSG_SUMMARY_PAIRS).ends_with("CPU pairs handed on directly: 10 of 10"))
      << r.out;
  EXPECT_TRUE(test_report_text(r.out, MSG_SUMMARY_BUSY).ends_with("CPUs busy 93 % of the run"))
      << r.out;
}

TEST(ResultsWriters, MeasuredLoadsRoundsRingOrderPairsAndBusyShareInRecords) {
  const std::vector<int> ids = {4, 5, 6, 7, 8};
  run_out r = writers_run(true, ids);
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<test_json> recs = parse_records(r.out);
  for (const test_json& v : recs)
    if (v.has("record")) expect_schema(v);
  std::vector<const test_json*> cases = records_named(recs, "case");
  ASSERT_EQ(cases.size(), 4u) << r.out;
  EXPECT_EQ(ints_of((*cases[0])["ring_order"]), ids);
  EXPECT_EQ(ints_of((*cases[1])["ring_order"]), kCycle2);
  EXPECT_EQ(ints_of((*cases[1])["ring_seen"]), kCycle2);
  EXPECT_EQ((*cases[2])["ring_seen"].kind, test_json::NUL);
  EXPECT_EQ((*cases[1])["rounds"].number, 7);
  EXPECT_EQ((*cases[2])["signals_sent"].number, 1000002);
  EXPECT_EQ((*cases[2])["signals_received"].number, 617385);
  EXPECT_EQ((*cases[2])["ipis"].number, 123);
  EXPECT_EQ((*cases[2])["shootdowns_per_unmap"].kind, test_json::NUL);
  EXPECT_EQ((*cases[3])["tlb_shootdowns"].number, 2353064);
  EXPECT_NEAR((*cases[3])["shootdowns_per_unmap"].number, 0.989, 0.0005);
  EXPECT_EQ((*cases[3])["signals_sent"].kind, test_json::NUL);
  std::vector<const test_json*> sum = records_named(recs, "summary");
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ((*sum[0])["pairs_adjacent"].number, 10);
  EXPECT_EQ((*sum[0])["pairs_total"].number, 10);
  EXPECT_EQ((*sum[0])["cpu_busy_percent"].number, 93);
}

}  // namespace
