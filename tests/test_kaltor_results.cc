// The records of a run, end to end through the built kaltor: the case
// lines, the summary before the final line, the run, case and summary
// records of -j and the JUnit report, compared with what ran, for passing
// runs, failing ones, a signal and the time limit, and report files that
// are refused or cannot be written.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run/kaltor.h"
#include "kaltor_msg.h"
#include "run/records/results.h"
#include "test_results_support.h"
#include "test_support.h"

namespace {

// A passing run: the run record first after "Starting kaltor", a case record
// for each case that ran with the CPUs selected, the summary of the same
// cases right before the final line, and a JUnit report of them.
TEST(ResultsE2E, PassingRunRecordsWhatRan) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  scratch_dir scratch;
  const std::string& dir = scratch.path;
  const std::string junit = dir + "/report.xml";
  const std::string sel = test_cpu_item(cpus);
  run_out r = run_binary(
      {"-j", "--junit", junit, "-o", sel + ",method=IOCacheCoherency+SharedMemory"}, 120);
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<test_json> recs = parse_records(r.out);
  ASSERT_GE(recs.size(), 5u);
  for (const test_json& v : recs)
    if (v.has("record")) expect_schema(v);

  // Order: "Starting kaltor", then run; summary, then the final line, last.
  size_t start = 0;
  while (start < recs.size() && recs[start]["text"].text != "Starting kaltor") start++;
  ASSERT_LT(start + 1, recs.size());
  EXPECT_EQ(recs[start + 1]["record"].text, "run");
  ASSERT_TRUE(is_final(recs.back()));
  EXPECT_EQ(recs.back()["status"].number, 0);
  size_t summary_at = recs.size();
  for (size_t i = 0; i < recs.size(); i++)
    if (recs[i]["record"].text == "summary") summary_at = i;
  ASSERT_LT(summary_at, recs.size());
  for (size_t i = summary_at + 1; i + 1 < recs.size(); i++)
    EXPECT_FALSE(recs[i].has("record")) << "record after the summary";

  const test_json& run = *records_named(recs, "run").at(0);
  EXPECT_EQ(ints_of(run["cpus"]), cpus);
  EXPECT_EQ(run["suboptions"].text, sel + ",method=IOCacheCoherency+SharedMemory");
  EXPECT_EQ(run["duration_s"].kind, test_json::NUL);
  EXPECT_FALSE(run["keep_going"].b);
  EXPECT_EQ(run["retest"].number, 0);
  EXPECT_GT(run["seed"].number, 0);  // fixed at the start when not given

  auto cases = records_named(recs, "case");
  ASSERT_EQ(cases.size(), 2u);
  // Each case is announced when it begins, so that a host cut off during
  // it is named by its last case_start: same pass, try, names, CPUs, start.
  auto starts = records_named(recs, "case_start");
  ASSERT_EQ(starts.size(), 2u);
  for (int k = 0; k < 2; k++) {
    EXPECT_LT(starts[k], cases[k]);
    if (k > 0) {
      EXPECT_GT(starts[k], cases[k - 1]);
    }
    for (const char* f : {"class", "method", "case", "start"})
      EXPECT_EQ((*starts[k])[f].text, (*cases[k])[f].text) << f;
    EXPECT_EQ(ints_of((*starts[k])["cpus"]), cpus);
    EXPECT_EQ((*starts[k])["pass"].number, 1);
    EXPECT_EQ((*starts[k])["try"].number, 1);
  }
  const char* want[2][3] = {
      {"IOCacheCoherency", "MP I/O Cache Test Method", "MP I/O Cache Test Case"},
      {"SharedMemory", "MP Shared Memory Test Method", "MP Shared Memory Test Case"}};
  for (int k = 0; k < 2; k++) {
    const test_json& c = *cases[k];
    EXPECT_EQ(c["class"].text, want[k][0]);
    EXPECT_EQ(c["method"].text, want[k][1]);
    EXPECT_EQ(c["case"].text, want[k][2]);
    EXPECT_EQ(c["result"].text, "passed");
    EXPECT_EQ(c["reason"].kind, test_json::NUL);
    EXPECT_EQ(ints_of(c["cpus"]), cpus);
    EXPECT_TRUE(c["reports"].items.empty());
    EXPECT_TRUE(c["reporters"].items.empty());
    EXPECT_TRUE(c["report_texts"].items.empty());
    EXPECT_EQ(c["pass"].number, 1);
    EXPECT_EQ(c["try"].number, 1);
  }
  EXPECT_GT(cases[0]->operator[]("count").number, 0);  // slots handed on
  EXPECT_GE(cases[1]->operator[]("duration_s").number, 3.0);  // the workers sleep 2 s twice

  const test_json& sum = *records_named(recs, "summary").at(0);
  EXPECT_EQ(sum["passes"].number, 1);
  EXPECT_EQ(sum["result"].text, "passed");
  EXPECT_EQ(sum["status"].number, 0);
  ASSERT_EQ(sum["cases"].items.size(), 2u);
  for (int k = 0; k < 2; k++) {
    const test_json& row = sum["cases"].items[k];
    EXPECT_EQ(row["case"].text, want[k][2]);
    EXPECT_EQ(row["runs"].number, 1);
    EXPECT_EQ(row["passed"].number, 1);
    EXPECT_EQ(row["failed"].number, 0);
    EXPECT_EQ(row["not_run"].number, 0);
    EXPECT_NEAR(row["duration_s"].number, cases[k]->operator[]("duration_s").number, 0.0005);
    EXPECT_EQ(row["count"].kind, cases[k]->operator[]("count").kind);
  }
  EXPECT_EQ(sum["totals"]["passed"].number, 2);
  EXPECT_EQ(sum["totals"]["failed"].number, 0);
  EXPECT_EQ(sum["totals"]["not_run"].number, 0);

  std::vector<xml_elem> x = junit_of(junit);
  auto tcs = elems_named(x, "testcase");
  ASSERT_EQ(tcs.size(), 2u);
  EXPECT_EQ(tcs[0]->attrs.at("classname"), std::string(want[0][0]) + "." + want[0][1]);
  EXPECT_EQ(tcs[1]->attrs.at("name"), want[1][2]);
  EXPECT_TRUE(elems_named(x, "failure").empty());
  auto suites = elems_named(x, "testsuite");
  ASSERT_EQ(suites.size(), 1u);
  EXPECT_EQ(suites[0]->attrs.at("name"), "kaltor");
  EXPECT_EQ(suites[0]->attrs.at("tests"), "2");
  EXPECT_EQ(suites[0]->attrs.at("failures"), "0");
  EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"report.xml"});
}

// The text form: a line per case at the default level, the summary table
// and the totals, then the final line; -q shows none of them.
TEST(ResultsE2E, CaseLinesAndSummaryInText) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  const std::string sel = test_cpu_item(cpus);
  run_out r = run_binary({"-o", sel + ",method=IOCacheCoherency"}, 60);
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<test_report> reps = test_reports(r.out);
  ASSERT_FALSE(reps.empty());
  EXPECT_EQ(reps.back().type, "RESULT");
  ASSERT_EQ(test_count_reports(r.out, MSG_CASE_LINE), 1);
  const std::string line = test_report_text(r.out, MSG_CASE_LINE);
  char list[32];
  kaltor_results_cpu_text(cpus.data(), 2, list, sizeof list);
  for (const std::string& part :
       {std::string("Case passed: IOCacheCoherency / MP I/O Cache Test Method / MP I/O Cache Test Case"),
        std::string(" on CPUs ") + list + ", ", std::string(" s, "),
        std::string(" slots handed on")})
    EXPECT_NE(line.find(part), std::string::npos) << part << " not in " << line;
  // A single pass that passed: each case once (its line), then the totals,
  // the pairs of the ring (one pair of two CPUs) and the busy share just
  // before the final line, and no table.
  EXPECT_EQ(test_count_reports(r.out, MSG_SUMMARY_LINE), 0) << r.out;
  ASSERT_GE(reps.size(), 4u);
  EXPECT_EQ(reps[reps.size() - 4].number, MSG_SUMMARY_TOTALS);
  EXPECT_NE(reps[reps.size() - 4].text.find("1 passed, 0 failed, 0 not run"), std::string::npos);
  EXPECT_EQ(reps[reps.size() - 3].number, MSG_SUMMARY_PAIRS);
  EXPECT_TRUE(reps[reps.size() - 3].text.ends_with("CPU pairs handed on directly: 1 of 1"))
      << reps[reps.size() - 3].text;
  EXPECT_EQ(reps[reps.size() - 2].number, MSG_SUMMARY_BUSY);
  EXPECT_NE(reps[reps.size() - 2].text.find("CPUs busy "), std::string::npos)
      << reps[reps.size() - 2].text;
  EXPECT_NE(reps[reps.size() - 2].text.find(" % of the run"), std::string::npos)
      << reps[reps.size() - 2].text;

  // A case that failed brings the table: heading, column line, its row.
  run_out f = run_binary({"-o", sel + ",method=IOCacheCoherency,inject=iocache"}, 60);
  ASSERT_EQ(f.status, 1) << f.out;
  EXPECT_EQ(test_count_reports(f.out, MSG_SUMMARY_LINE), 3) << f.out;
  bool row = false;
  for (const test_report& rep : test_reports(f.out))
    row = row || (rep.number == MSG_SUMMARY_LINE &&
                  rep.text.find("failed      1      0      1       0") != std::string::npos &&
                  rep.text.find("MP I/O Cache Test Case") != std::string::npos);
  EXPECT_TRUE(row) << f.out;

  run_out q = run_binary({"-q", "-o", sel + ",method=IOCacheCoherency"}, 60);
  ASSERT_EQ(q.status, 0) << q.out;
  EXPECT_EQ(test_reports(q.out).size(), 1u) << q.out;
}

// Endings from outside: SIGTERM and the time limit end the running case as
// failed with their reason and still give the summary before the final line.
TEST(ResultsE2E, SignalAndTimeLimitStillSummarise) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  const std::string sel = test_cpu_item(cpus) + ",method=SharedMemory";  // a 4 s case
  struct Case {
    std::vector<std::string> args;
    int signal_after_ms;
    int status;
    const char* reason;
  };
  const Case cases[] = {
      {{"-j", "-o", sel}, 1500, 128 + SIGTERM, "signal 15 ended the run during the case"},
      {{"-j", "-t", "1", "-o", sel}, 0, 124, "the time limit ended the run during the case"},
  };
  // A signal cuts the case short: interrupted, an error in JUnit; the time
  // limit is a hang the run diagnoses: failed, a failure.
  for (const Case& c : cases) {
    scratch_dir scratch;
    const std::string& dir = scratch.path;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--junit", dir + "/r.xml"});
    run_out r = run_binary(args, 60, c.signal_after_ms);
    ASSERT_EQ(r.status, c.status) << r.out;
    std::vector<test_json> recs = parse_records(r.out);
    ASSERT_TRUE(is_final(recs.back()));
    auto cases_ = records_named(recs, "case");
    ASSERT_EQ(cases_.size(), 1u) << r.out;
    const bool by_signal = c.signal_after_ms > 0;
    EXPECT_EQ(cases_[0]->operator[]("result").text, by_signal ? "interrupted" : "failed");
    EXPECT_EQ(cases_[0]->operator[]("reason").text, c.reason);
    ASSERT_EQ(recs[recs.size() - 2]["record"].text, "summary");
    const test_json& sum = recs[recs.size() - 2];
    EXPECT_EQ(sum["status"].number, c.status);
    EXPECT_EQ(sum["totals"]["interrupted"].number, by_signal ? 1 : 0);
    EXPECT_EQ(sum["totals"]["failed"].number, by_signal ? 0 : 1);
    EXPECT_EQ(sum["cases"].items.at(0)["interrupted"].number, by_signal ? 1 : 0);
    std::vector<xml_elem> x = junit_of(dir + "/r.xml");
    EXPECT_EQ(elems_named(x, "failure").size(), by_signal ? 0u : 1u);
    EXPECT_EQ(elems_named(x, "error").size(), by_signal ? 1u : 0u);
    EXPECT_EQ(elems_named(x, "testsuite").at(0)->attrs.at("errors"), by_signal ? "1" : "0");
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"r.xml"});
  }
}

// A report path that cannot be written is refused before anything runs.
TEST(ResultsE2E, JunitPathRefusedUpFront) {
  scratch_dir scratch;
  const std::string& dir = scratch.path;
  struct Case {
    std::string path;
  };
  // /proc takes no new file although root may write into it; the state
  // file is checked as the report is.
  const Case cases[] = {{"/nonexistent-kaltor-dir/r.xml"}, {dir}, {""}, {"/proc/kaltor-x.xml"}};
  for (const Case& c : cases) {
    for (const char* option : {"--junit", "--state-file"}) {
      run_out r = run_binary({option, c.path, "-o", "method=IOCacheCoherency"}, 30);
      EXPECT_EQ(r.status, 2) << option << " " << c.path << "\n" << r.out;
      EXPECT_EQ(test_count_reports(r.out, MSG_CASE_LINE), 0) << r.out;
      if (!c.path.empty() && c.path != dir) {
        EXPECT_NE(test_report_text(r.out, MSG_FILE_OPEN).find("No such file or directory"),
                  std::string::npos)
            << r.out;
      }
    }
  }
  for (const Case& c : cases) {
    run_out r = run_binary({"--junit", c.path, "-o", "method=IOCacheCoherency"}, 30);
    EXPECT_EQ(r.status, 2) << c.path << "\n" << r.out;
    EXPECT_EQ(test_count_reports(r.out, MSG_CASE_LINE), 0) << r.out;
    // A run that never started has no summary.
    EXPECT_EQ(test_count_reports(r.out, MSG_SUMMARY_LINE), 0) << r.out;
  }
  run_out h = run_binary({"-h"}, 30);
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(test_count_reports(h.out, MSG_SUMMARY_LINE), 0) << h.out;
  EXPECT_TRUE(dir_entries(dir).empty());
}

// A run that ends before any case (one CPU selected, status 3): the summary
// record still comes before the final line, and the report fails on the
// run's verdict, so that a CI system does not read it as passed.
TEST(ResultsE2E, RunEndedBeforeAnyCaseFailsItsReport) {
  std::vector<int> cpus = test_usable_cpus(1);
  ASSERT_FALSE(cpus.empty());
  scratch_dir scratch;
  const std::string& dir = scratch.path;
  run_out r = run_binary({"-j", "--junit", dir + "/r.xml", "-o", test_cpu_item(cpus)}, 30);
  ASSERT_EQ(r.status, KALTOR_STATUS_FEW_CPUS) << r.out;
  std::vector<test_json> recs = parse_records(r.out);
  ASSERT_GE(recs.size(), 3u);
  ASSERT_TRUE(is_final(recs.back()));
  const test_json& sum = recs[recs.size() - 2];
  ASSERT_EQ(sum["record"].text, "summary");
  EXPECT_EQ(sum["result"].text, "failed");
  EXPECT_EQ(sum["status"].number, KALTOR_STATUS_FEW_CPUS);
  EXPECT_TRUE(records_named(recs, "case").empty());
  std::vector<xml_elem> x = junit_of(dir + "/r.xml");
  auto failures = elems_named(x, "failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0]->attrs.at("message").find("exit status 3"), std::string::npos);
  // In text, a refused run lists no rows of the cases it never meant to
  // run: its refusal, then the final line.
  run_out t = run_binary({"-o", test_cpu_item(cpus)}, 30);
  ASSERT_EQ(t.status, KALTOR_STATUS_FEW_CPUS) << t.out;
  EXPECT_EQ(test_count_reports(t.out, MSG_SUMMARY_LINE), 0) << t.out;
  EXPECT_EQ(test_count_reports(t.out, MSG_SUMMARY_TOTALS), 0) << t.out;
  std::vector<test_report> reps = test_reports(t.out);
  ASSERT_GE(reps.size(), 2u) << t.out;
  EXPECT_EQ(reps[reps.size() - 2].number, MSG_ONE_CPU_SELECTED) << t.out;
}

// Every report a case raised is in its record and in its JUnit failure,
// with its text, whatever its type: the data mismatch of the shared-memory
// check (2002) is an information line, hidden by -q, and still the
// detector's report.
TEST(ResultsE2E, EveryReportOfACaseIsInItsRecordAndItsFailure) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  scratch_dir scratch;
  const std::string junit = scratch.path + "/r.xml";
  run_out r = run_binary({"-q", "-j", "--junit", junit, "-o", test_cpu_item(cpus) + ",inject=shm"}, 60);
  ASSERT_EQ(r.status, 1) << r.out;
  std::vector<test_json> recs = parse_records(r.out);
  auto cases = records_named(recs, "case");
  ASSERT_EQ(cases.size(), 1u) << r.out;
  const test_json& c = *cases[0];
  expect_schema(c);
  std::vector<int> reports = ints_of(c["reports"]);
  EXPECT_NE(std::find(reports.begin(), reports.end(), MSG_DATA_MISMATCH), reports.end()) << r.out;
  EXPECT_NE(std::find(reports.begin(), reports.end(), MSG_CASE_FAILED), reports.end()) << r.out;
  // The workers that saw the mismatch: CPUs of the case.
  std::vector<int> by = ints_of(c["reporters"]);
  EXPECT_FALSE(by.empty());
  for (int cpu : by) EXPECT_NE(std::find(cpus.begin(), cpus.end(), cpu), cpus.end()) << cpu;
  bool text = false;
  for (const test_json& t : c["report_texts"].items)
    text = text || t.text.rfind("2002: Data mismatch in shmem_test : read_shmem on CPU ", 0) == 0;
  EXPECT_TRUE(text) << r.out;
  std::vector<xml_elem> x = junit_of(junit);
  auto failures = elems_named(x, "failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0]->attrs.at("message").find("2002"), std::string::npos);
  EXPECT_NE(failures[0]->text.find("2002: Data mismatch in shmem_test"), std::string::npos)
      << failures[0]->text;
}

// No buffer limits what a record holds: a sub-option string of several KB
// (a long explicit CPU list on a big machine) is in the run record and the
// JUnit report whole.
TEST(ResultsE2E, LongSubOptionStringIsInTheRecordsWhole) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  scratch_dir scratch;
  const std::string junit = scratch.path + "/r.xml";
  const std::string subopts = "M=" + std::to_string(cpus[0]) + std::string(3000, ' ') +
                              std::to_string(cpus[1]) + ",method=IOCacheCoherency";
  run_out r = run_binary({"-j", "--junit", junit, "-o", subopts}, 60);
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
  std::vector<test_json> recs = parse_records(r.out);
  auto runs = records_named(recs, "run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ((*runs[0])["suboptions"].text, subopts);
  EXPECT_FALSE(runs[0]->has("cut"));
  std::vector<xml_elem> x = junit_of(junit);
  std::string given;
  for (const xml_elem* p : elems_named(x, "property"))
    if (p->attrs.at("name") == "suboptions") given = p->attrs.at("value");
  EXPECT_EQ(given, subopts);
  EXPECT_EQ(elems_named(x, "testcase").size(), 1u);
}

// A report file that was asked for and could not be written at the end
// (its directory went away) fails a run that passed: status 5, with the
// reason at the default level and with -q.
TEST(ResultsE2E, ReportThatCannotBeWrittenFailsThePassingRun) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  for (const char* level : {"-v", "-q"}) {
    SCOPED_TRACE(level);
    char dir[] = "/tmp/kaltor_results_goneXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string junit = std::string(dir) + "/r.xml";
    std::vector<std::string> args = {level, "--junit", junit, "-o",
                                     test_cpu_item(cpus) + ",method=SharedMemory"};
    run_out r = run_child(
        [&args, &dir]() {
          pid_t pid = fork();
          if (pid == 0) {
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(KALTOR_BINARY));
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(KALTOR_BINARY, argv.data());
            _exit(127);
          }
          // The case takes 4 s: the directory (empty, the cases are kept
          // in an unnamed file) goes before the report is written.
          sleep(1);
          rmdir(dir);
          int st = 0;
          waitpid(pid, &st, 0);
          _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        },
        60);
    EXPECT_EQ(r.status, KALTOR_STATUS_REPORT_FILE) << r.out;
    EXPECT_EQ(test_count_reports(r.out, MSG_JUNIT_FAILED), 1) << r.out;
    EXPECT_NE(test_report_text(r.out, MSG_JUNIT_FAILED).find("Cannot write the JUnit report " + junit),
              std::string::npos)
        << r.out;
    std::vector<test_report> reps = test_reports(r.out);
    ASSERT_FALSE(reps.empty());
    EXPECT_EQ(reps.back().type, "RESULT");
    EXPECT_NE(reps.back().text.find("report file not written, exit status 5"), std::string::npos)
        << r.out;
    rmdir(dir);
  }
}

}  // namespace
