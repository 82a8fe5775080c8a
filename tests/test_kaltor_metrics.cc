// The metrics file of --metrics-file: its text from fixture rows and
// figures (every family with its help and type before its samples, label
// values escaped, the values those of the rows, the hardware reader and the
// map; families left out where nothing was read), its path refused up
// front, the file that replaces what stood at its name and leaves nothing
// beside it, one that cannot be written at the end raising a passing run's
// status to 5, and runs of the built binary that pass, fail, are ended by
// a signal, measure the map alone or are refused, each file saying so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kaltor_msg.h"
#include "run/kaltor_status.h"
#include "run/records/results.h"
#include "run/records/rows.h"
#include "test_kaltor_util.h"
#include "test_results_support.h"

namespace {

// A metrics text as its families and samples: "name{labels}" -> value,
// with the faults of its form (a sample before its family's help and type,
// a family told twice, a line that is neither) in `faults`.
struct parsed {
  std::map<std::string, std::string> samples;
  std::map<std::string, std::string> types;
  std::vector<std::string> faults;
  bool has_family(const std::string& name) const { return types.count(name) != 0; }
  double at(const std::string& series) const {
    auto it = samples.find(series);
    return it == samples.end() ? NAN : strtod(it->second.c_str(), nullptr);
  }
};

parsed parse(const std::string& text) {
  parsed p;
  std::istringstream in(text);
  std::string line, help_of, family;
  std::set<std::string> done;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      help_of = line.substr(7, line.find(' ', 7) - 7);
      if (done.count(help_of)) p.faults.push_back("family told twice: " + help_of);
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream f(line.substr(7));
      std::string name, type;
      f >> name >> type;
      if (name != help_of) p.faults.push_back("TYPE without its HELP: " + line);
      p.types[name] = type;
      done.insert(name);
      family = name;
      continue;
    }
    const size_t space = line.rfind(' ');
    const std::string series = line.substr(0, space);
    const std::string name = series.substr(0, series.find('{'));
    if (space == std::string::npos || name != family)
      p.faults.push_back("sample outside its family: " + line);
    if (p.samples.count(series)) p.faults.push_back("series twice: " + series);
    p.samples[series] = line.substr(space + 1);
  }
  return p;
}

// The hardware as the fixture says it: EDAC with 2 errors, the kernel log
// with none (the machine checks could not be read).
int fixture_hardware(const char** sources, long long* errors, int max) {
  if (max < 2) return 0;
  sources[0] = "edac", errors[0] = 2;
  sources[1] = "kmsg", errors[1] = 0;
  return 2;
}

kr_row row(const char* cls, const char* method, const char* tcase, int passed, int failed,
           int not_run = 0, int interrupted = 0) {
  kr_row r{};
  r.cls = cls;
  r.method = method;
  r.tcase = tcase;
  r.passed = passed;
  r.failed = failed;
  r.not_run = not_run;
  r.interrupted = interrupted;
  r.runs = passed + failed + interrupted;
  return r;
}

struct MetricsText : ::testing::Test {
  void SetUp() override {
    kaltor_results_reset_for_test();
    kr_figures = kr_run_figures{};
  }
  void TearDown() override { kaltor_results_reset_for_test(); }
  std::string text(const kr_row* rows, int n, int passes, int status, double end = 1799000100.25) {
    static char buf[1 << 17];
    const long len = kr_metrics_text(buf, sizeof buf, rows, n, passes, status, end);
    EXPECT_GT(len, 0);
    return len > 0 ? std::string(buf, static_cast<size_t>(len)) : "";
  }
};

TEST_F(MetricsText, FamiliesLabelsAndValuesAreTheRun) {
  const kr_row rows[] = {
      row("ECacheCoherency", "MP E-Cache mpcons test method", "MP Cons1", 3, 1),
      row("ECacheCoherency", "MP E-Cache mpcons test method", "MP Cons2", 4, 0, 1),
      row("SharedMemory", "MP Shared Memory Test Method", "MP Shared Memory Test Case", 2, 0, 0, 1),
      row("Odd", "a \"quoted\" \\ method\nname", "c", 1, 0),
  };
  zel_set_status_word(KALTOR_STATUS_HW_ERRORS, "hardware errors");  // as the hardware check does
  kr_run_start_wall = 1799000000.0;
  kr_figures.busy_percent = 82;
  kr_figures.steal_percent = 7;
  kr_figures.pairs_adjacent = 10;
  kr_figures.pairs_total = 105;
  kaltor_results_set_hardware_reader(fixture_hardware);
  kaltor_results_set_map(105, 104, 1);
  kaltor_results_add_map_band("same L3", 1, 56.2, 19);
  kaltor_results_add_map_band("same L3", 2, 228.4, 85);
  const parsed p = parse(text(rows, 4, 3, KALTOR_STATUS_HW_ERRORS));
  EXPECT_TRUE(p.faults.empty()) << ::testing::PrintToString(p.faults);

  EXPECT_EQ(p.at("kaltor_run_exit_status"), 4);
  EXPECT_EQ(p.at("kaltor_run_passed"), 0);
  EXPECT_EQ(p.samples.count(
                "kaltor_run_info{version=\"1.0.0\",result=\"hardware errors\",injected=\"\"}"),
            1u);
  EXPECT_EQ(p.at("kaltor_passes_total"), 3);
  EXPECT_EQ(p.types.at("kaltor_passes_total"), "counter");
  EXPECT_EQ(p.at("kaltor_run_start_timestamp_seconds"), 1799000000.0);
  EXPECT_EQ(p.at("kaltor_run_end_timestamp_seconds"), 1799000100.25);
  EXPECT_EQ(p.at("kaltor_run_duration_seconds"), 100.25);
  // The cases of a method summed over its rows, 0 where none.
  const std::string ecache = "{class=\"ECacheCoherency\",method=\"MP E-Cache mpcons test method\"}";
  const std::string shm = "{class=\"SharedMemory\",method=\"MP Shared Memory Test Method\"}";
  EXPECT_EQ(p.at("kaltor_cases_passed" + ecache), 7);
  EXPECT_EQ(p.at("kaltor_cases_failed" + ecache), 1);
  EXPECT_EQ(p.at("kaltor_cases_not_run" + ecache), 1);
  EXPECT_EQ(p.at("kaltor_cases_failed" + shm), 0);
  EXPECT_EQ(p.at("kaltor_cases_interrupted" + shm), 1);
  EXPECT_EQ(p.at("kaltor_cases_passed{class=\"Odd\",method=\"a \\\"quoted\\\" \\\\ method\\nname\"}"),
            1);
  EXPECT_EQ(p.at("kaltor_hardware_errors{source=\"edac\"}"), 2);
  EXPECT_EQ(p.at("kaltor_hardware_errors{source=\"kmsg\"}"), 0);
  EXPECT_EQ(p.samples.count("kaltor_hardware_errors{source=\"mce\"}"), 0u);
  EXPECT_EQ(p.at("kaltor_cpu_busy_ratio"), 0.82);
  EXPECT_EQ(p.at("kaltor_cpu_steal_ratio"), 0.07);
  EXPECT_EQ(p.at("kaltor_cpu_pairs_adjacent"), 10);
  EXPECT_EQ(p.at("kaltor_cpu_pairs"), 105);
  EXPECT_EQ(p.at("kaltor_map_pairs_measured"), 104);
  EXPECT_EQ(p.at("kaltor_map_outliers"), 1);
  EXPECT_NEAR(p.at("kaltor_map_band_median_seconds{group=\"same L3\",band=\"1\"}"), 56.2e-9, 1e-13);
  EXPECT_NEAR(p.at("kaltor_map_band_median_seconds{group=\"same L3\",band=\"2\"}"), 228.4e-9, 1e-13);
  EXPECT_EQ(p.at("kaltor_map_band_pairs{group=\"same L3\",band=\"2\"}"), 85);
  for (const auto& [name, type] : p.types) {
    EXPECT_EQ(name.rfind("kaltor_", 0), 0u) << name;
    EXPECT_EQ(type == "counter", name.size() > 6 && name.substr(name.size() - 6) == "_total") << name;
  }
}

// What was not read has no sample: no busy share, no hardware reader, no
// map, no rows (a run withdrawn or refused before any case).
TEST_F(MetricsText, WhatWasNotReadIsLeftOut) {
  kr_figures.busy_percent = kr_figures.steal_percent = -1;
  kaltor_results_set_injected("shm", "a stale shared-memory word");
  const parsed p = parse(text(nullptr, 0, 0, 1));
  EXPECT_TRUE(p.faults.empty()) << ::testing::PrintToString(p.faults);
  for (const char* family : {"kaltor_cpu_busy_ratio", "kaltor_cpu_steal_ratio",
                             "kaltor_hardware_errors", "kaltor_map_pairs",
                             "kaltor_map_band_median_seconds", "kaltor_cases_failed",
                             "kaltor_cpu_pairs", "kaltor_run_start_timestamp_seconds"})
    EXPECT_FALSE(p.has_family(family)) << family;
  EXPECT_EQ(p.at("kaltor_run_injected"), 1);
  EXPECT_EQ(p.samples.count("kaltor_run_info{version=\"1.0.0\",result=\"failed\",injected=\"shm\"}"),
            1u);
  EXPECT_TRUE(p.has_family("kaltor_run_end_timestamp_seconds"));
}

struct MetricsFile : ::testing::Test {
  void SetUp() override {
    test_name = "kaltor";
    kaltor_results_reset_for_test();
  }
  void TearDown() override { kaltor_results_reset_for_test(); }
};

TEST_F(MetricsFile, PathRefusedUpFrontAndANameThatIsNotCollectedSaid) {
  scratch_dir scratch;
  const struct {
    std::string path;
    int result;
    int report;
  } kCases[] = {
      {"", 1, 0},
      {"/nonexistent-kaltor-dir/k.prom", 1, MSG_FILE_OPEN},
      {scratch.path, 1, MSG_FILE_OPEN},
      {"/proc/kaltor.prom", 1, MSG_FILE_OPEN},
      {scratch.path + "/k.txt", 0, MSG_METRICS_NOT_PROM},
      {scratch.path + "/k.prom", 0, 0},
  };
  for (const auto& c : kCases) {
    kaltor_results_reset_for_test();
    test_capture cap(ZEL_LEVEL_DEFAULT);
    EXPECT_EQ(kr_metrics_set_path(c.path.c_str()), c.result) << c.path;
    const std::vector<test_report> reps = test_reports(cap.text());
    if (c.report != 0) {
      EXPECT_EQ(test_count_reports(cap.text(), c.report), 1) << c.path << "\n" << cap.text();
    } else if (c.result == 0) {
      EXPECT_TRUE(reps.empty()) << cap.text();
    }
    EXPECT_TRUE(dir_entries(scratch.path).empty()) << c.path;
  }
}

TEST_F(MetricsFile, ReplacesWhatStoodAtItsNameAndLeavesNothingBeside) {
  scratch_dir scratch;
  const std::string victim = scratch.path + "/victim", path = scratch.path + "/k.prom";
  { std::ofstream(victim) << "not to be written"; }
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  test_capture cap(ZEL_LEVEL_DEFAULT);
  ASSERT_EQ(kr_metrics_set_path(path.c_str()), 0);
  for (int status : {0, 1}) {
    kr_write_metrics(nullptr, 0, 0, status);
    struct stat st{};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the symlink is replaced, not followed";
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "node_exporter runs as its own user";
    EXPECT_EQ(parse(read_file(path)).at("kaltor_run_exit_status"), status);
  }
  EXPECT_EQ(read_file(victim), "not to be written");
  EXPECT_EQ(dir_entries(scratch.path), (std::vector<std::string>{"k.prom", "victim"}));
  EXPECT_EQ(test_count_reports(cap.text(), MSG_METRICS_WRITTEN), 2) << cap.text();
}

// The directory is gone when the run ends: the error at every level, and
// a run that passed ends with status 5 (a child: the raised status stays).
TEST_F(MetricsFile, NotWrittenAtTheEndRaisesAPassingRunsStatus) {
  EXPECT_EXIT(
      {
        zel_reset_for_test();
        char dir[] = "/tmp/kaltor_metrics_goneXXXXXX";
        if (mkdtemp(dir) == nullptr) _exit(2);
        const std::string path = std::string(dir) + "/k.prom";
        test_capture cap(ZEL_LEVEL_QUIET);
        if (kr_metrics_set_path(path.c_str()) != 0) _exit(3);
        rmdir(dir);
        kr_write_metrics(nullptr, 0, 0, 0);
        const std::string said = test_report_text(cap.text(), MSG_METRICS_FAILED);
        const bool ok = zel_ending_raised_status() == KALTOR_STATUS_REPORT_FILE &&
                        said.find("Cannot write the metrics file " + path +
                                  ": cannot create a new file beside it (errno 2)") !=
                            std::string::npos;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The self-test runs kaltor again in its children, inheriting the paths
// (and the JUnit report's body file): each run of kaltor_main forgets them,
// so that a child writes neither the metrics file nor, into the parent's
// body, its cases.
TEST_F(MetricsFile, ALaterRunOfTheProcessForgetsTheReportPaths) {
  scratch_dir scratch;
  const std::string path = scratch.path + "/k.prom", junit = scratch.path + "/r.xml";
  ASSERT_EQ(kr_metrics_set_path(path.c_str()), 0);
  ASSERT_EQ(kaltor_results_set_junit(junit.c_str()), 0);
  kaltor_results_init();
  kr_write_metrics(nullptr, 0, 0, 0);
  kr_write_junit(nullptr, 0, 1);
  EXPECT_TRUE(dir_entries(scratch.path).empty());
}

// ---------------------------------------------------------------------------
// The built binary.

struct metrics_run {
  run_out run;
  parsed metrics;
  std::vector<std::string> left;  // the directory's entries afterwards
};

metrics_run run_with_metrics(std::vector<std::string> args, int signal_after_ms = 0) {
  scratch_dir scratch;
  const std::string path = scratch.path + "/kaltor.prom";
  args.insert(args.begin(), {"--metrics-file", path});
  metrics_run r;
  r.run = run_binary(args, 60, signal_after_ms);
  r.metrics = parse(read_file(path));
  r.left = dir_entries(scratch.path);
  return r;
}

TEST(MetricsRun, PassFailAndSignalEachWriteTheirOutcome) {
  const std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  const std::string sel = test_cpu_item(cpus);
  const std::string io = "{class=\"IOCacheCoherency\",method=\"MP I/O Cache Test Method\"}";
  const std::string shm = "{class=\"SharedMemory\",method=\"MP Shared Memory Test Method\"}";

  // A pass with the map: the figures are the records'.
  {
    const metrics_run r = run_with_metrics({"-j", "--map", "-o", sel + ",method=IOCacheCoherency"});
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    EXPECT_EQ(r.left, std::vector<std::string>{"kaltor.prom"});
    EXPECT_TRUE(r.metrics.faults.empty()) << ::testing::PrintToString(r.metrics.faults);
    const std::vector<test_json> recs = parse_records(r.run.out);
    int passed = 0;
    for (const test_json* c : records_named(recs, "case")) passed += (*c)["result"].text == "passed";
    EXPECT_EQ(r.metrics.at("kaltor_cases_passed" + io), passed);
    EXPECT_EQ(r.metrics.at("kaltor_run_exit_status"), 0);
    EXPECT_EQ(r.metrics.at("kaltor_run_passed"), 1);
    const std::vector<const test_json*> summary = records_named(recs, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(r.metrics.at("kaltor_cpu_pairs_adjacent"), (*summary[0])["pairs_adjacent"].number);
    const std::vector<const test_json*> map = records_named(recs, "map");
    ASSERT_EQ(map.size(), 1u);
    int bands = 0;
    for (const test_json& g : (*map[0])["groups"].items) bands += static_cast<int>(g["bands"].number);
    int band_samples = 0;
    for (const auto& [series, value] : r.metrics.samples)
      band_samples += series.rfind("kaltor_map_band_median_seconds{", 0) == 0;
    EXPECT_EQ(band_samples, bands);
    EXPECT_EQ(r.metrics.at("kaltor_map_pairs_measured"), 1);
    EXPECT_GT(r.metrics.at("kaltor_run_end_timestamp_seconds"),
              r.metrics.at("kaltor_run_start_timestamp_seconds"));
  }
  // A failure kaltor put in itself: failed, and said to be the self-test's.
  {
    const metrics_run r = run_with_metrics({"-o", sel + ",inject=shm"});
    ASSERT_EQ(r.run.status, 1) << r.run.out;
    EXPECT_EQ(r.left, std::vector<std::string>{"kaltor.prom"});
    EXPECT_EQ(r.metrics.at("kaltor_run_passed"), 0);
    EXPECT_EQ(r.metrics.at("kaltor_run_injected"), 1);
    EXPECT_EQ(r.metrics.at("kaltor_cases_failed" + shm), 1);
  }
  // SIGTERM during the 4 s shared-memory case: its status, the case
  // interrupted.
  {
    const metrics_run r = run_with_metrics({"-o", sel + ",method=SharedMemory"}, 1500);
    ASSERT_EQ(r.run.status, 128 + SIGTERM) << r.run.out;
    EXPECT_EQ(r.left, std::vector<std::string>{"kaltor.prom"});
    EXPECT_EQ(r.metrics.at("kaltor_run_exit_status"), 128 + SIGTERM);
    EXPECT_EQ(r.metrics.at("kaltor_cases_interrupted" + shm), 1);
    EXPECT_EQ(r.metrics.at("kaltor_cases_failed" + shm), 0);
  }
}

TEST(MetricsRun, MapAloneRefusedRunAndABadPath) {
  const std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  {
    const metrics_run r = run_with_metrics({"--map", "-o", test_cpu_item(cpus)});
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    EXPECT_EQ(r.metrics.at("kaltor_map_pairs"), 1);
    EXPECT_EQ(r.metrics.at("kaltor_run_passed"), 1);
    EXPECT_FALSE(r.metrics.has_family("kaltor_cases_passed")) << "the map alone runs no case";
  }
  {
    const metrics_run r = run_with_metrics({"-o", test_cpu_item({cpus[0]})});
    ASSERT_EQ(r.run.status, KALTOR_STATUS_FEW_CPUS) << r.run.out;
    EXPECT_EQ(r.metrics.at("kaltor_run_exit_status"), KALTOR_STATUS_FEW_CPUS);
  }
  const run_out bad = run_binary({"--metrics-file", "/nonexistent-kaltor-dir/k.prom", "-o",
                                  test_cpu_item(cpus) + ",method=IOCacheCoherency"});
  EXPECT_EQ(bad.status, 2) << bad.out;
  EXPECT_EQ(test_count_reports(bad.out, MSG_CASE_LINE), 0) << bad.out;
}

}  // namespace
