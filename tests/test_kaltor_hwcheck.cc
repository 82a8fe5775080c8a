// What the hardware reported: the readers of the EDAC counters,
// /proc/interrupts and the kernel log on a fixture tree laid out as / is
// (tests/fixtures/hwerr-basic), and the check between the start and the end
// of a run with errors that appear in between, up to the whole driver
// ending with status 4.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <fstream>
#include <string>
#include <vector>

#include "kaltor_case.h"
#include "run/machine/hwcheck.h"
#include "kaltor_msg.h"
#include "platform_hwerr.h"
#include "test_kaltor_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kEdac = "sys/devices/system/edac/mc/";

// A writable copy of the fixture, removed with the object; the readers'
// root points at it for the object's life.
struct hw_tree {
  std::string dir;
  explicit hw_tree(const char* fixture = "hwerr-basic") {
    char tmpl[] = "/tmp/kaltor_hwtree_XXXXXX";
    dir = mkdtemp(tmpl);
    if (fixture != nullptr)
      fs::copy(std::string(KALTOR_FIXTURES) + "/" + fixture, dir, fs::copy_options::recursive);
    platform_hwerr_set_root(dir.c_str());
  }
  ~hw_tree() {
    platform_hwerr_set_root(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write(const std::string& rel, const std::string& text) const {
    std::ofstream(dir + "/" + rel) << text << "\n";
  }
  void append_kmsg(const std::string& record) const {
    std::ofstream(dir + "/dev/kmsg", std::ios::app) << record << "\n";
  }
  // One /proc/interrupts line of the fixture's three CPUs (0, 1, 3).
  void irq(const char* name, int c0, int c1, int c3) const {
    std::ifstream in(dir + "/proc/interrupts");
    std::string out, line;
    while (std::getline(in, line)) {
      if (line.rfind(std::string(name) + ":", 0) == 0) {
        char buf[160];
        snprintf(buf, sizeof buf, "%s: %10d %10d %10d   %s", name, c0, c1, c3, "(changed)");
        line = buf;
      }
      out += line + "\n";
    }
    std::ofstream(dir + "/proc/interrupts") << out;
  }
};

TEST(PlatformHwerr, ReadsControllersAndTheirDimmsOrRows) {
  hw_tree t;
  platform_edac_state s = platform_edac_read();
  ASSERT_EQ(s.error, 0);
  std::vector<std::string> where;
  for (const platform_edac_counter& c : s.counters) where.push_back(c.where);
  // mc0 has DIMM entries, so its rows are not read; mc1 only has rows.
  EXPECT_EQ(where, (std::vector<std::string>{"mc0", "mc0/dimm0", "mc0/dimm1", "mc1", "mc1/csrow0",
                                             "mc1/csrow1"}));
  EXPECT_TRUE(s.counters[0].controller);
  EXPECT_EQ(s.counters[0].ce, 3u);
  EXPECT_FALSE(s.counters[1].controller);
  EXPECT_EQ(s.counters[1].label, "CPU_SrcID#0_MC#0_Chan#0_DIMM#0");
  EXPECT_EQ(s.counters[4].label, "DIMM_B1");
  EXPECT_EQ(s.counters[5].label, "");

  hw_tree none(nullptr);
  EXPECT_EQ(platform_edac_read().error, ENOENT);
}

TEST(PlatformHwerr, ReadsMachineCheckLinesByCpuColumn) {
  hw_tree t;
  t.irq("MCE", 0, 2, 5);
  platform_irq_state s = platform_irq_read();
  ASSERT_EQ(s.error, 0);
  EXPECT_EQ(s.cpu_ids, (std::vector<int>{0, 1, 3}));  // CPU 2 offline: no column
  const platform_irq_line* mce = platform_irq_find(s, "MCE");
  ASSERT_NE(mce, nullptr);
  EXPECT_EQ(mce->per_cpu, (std::vector<uint64_t>{0, 2, 5}));
  EXPECT_NE(platform_irq_find(s, "MCP"), nullptr);
  EXPECT_EQ(platform_irq_find(s, "LOC"), nullptr);  // not a machine-check line
}

TEST(PlatformHwerr, KernelLogFromTheOpenOnWithoutContinuationLines) {
  hw_tree t;
  platform_kmsg k;
  ASSERT_EQ(platform_kmsg_open_at_end(&k), 0);
  t.append_kmsg("3,4,5000,-;mce: [Hardware Error]: CPU 1: Machine Check: 0 Bank 5: be00000000800400");
  t.append_kmsg(" SUBSYSTEM=machinecheck");
  t.append_kmsg("plain line without a prefix");
  std::vector<platform_kmsg_record> recs;
  bool more = true;
  long lost = 0;
  EXPECT_EQ(platform_kmsg_read_new(&k, &recs, 100, &more, &lost), 0);
  platform_kmsg_close(&k);
  ASSERT_EQ(recs.size(), 2u);  // the fixture's earlier records are not read
  EXPECT_EQ(recs[0].priority, 3);
  EXPECT_EQ(recs[0].text, "mce: [Hardware Error]: CPU 1: Machine Check: 0 Bank 5: be00000000800400");
  EXPECT_EQ(recs[1].priority, -1);
  EXPECT_FALSE(more);
  EXPECT_EQ(lost, 0);
}

TEST(KaltorHwcheck, KernelLogKinds) {
  struct Case {
    const char* line;
    const char* kind;  // null: not a line kaltor reports
    bool fails;
    bool corrected;
  };
  const Case cases[] = {
      {"mce: [Hardware Error]: CPU 3: Machine Check: 0 Bank 5: be00000000800400", "uncorrected error", true, false},
      {"mce: [Hardware Error]: CPU 3: Machine Check: 0 Bank 7: cc00008000010090", "corrected error", true, true},
      {"mce: [Hardware Error]: Machine check events logged", "corrected error", true, true},
      {"Machine check: Processor context corrupt", "machine check", true, false},
      {"EDAC MC0: 1 CE memory read error on DIMM_A1 (channel:0 slot:0)", "corrected error", true, true},
      {"EDAC MC0: 1 UE memory read error on DIMM_A1 (channel:0 slot:0)", "uncorrected error", true, false},
      {"pcieport 0000:00:1c.0: AER: Corrected error received: 0000:00:1c.0", "corrected error", true, true},
      {"pcieport 0000:00:1c.0: PCIe Bus Error: severity=Uncorrected (Fatal)", "uncorrected error", true, false},
      {"{1}[Hardware Error]: event severity: fatal", "uncorrected error", true, false},
      {"watchdog: BUG: soft lockup - CPU#5 stuck for 22s! [kaltor:4242]", "lockup or stall", true, false},
      {"Watchdog detected hard LOCKUP on cpu 7", "lockup or stall", true, false},
      {"rcu: INFO: rcu_sched self-detected stall on CPU", "lockup or stall", true, false},
      {"INFO: task kaltor:4242 blocked for more than 120 seconds.", "hung task", true, false},
      {"mce: CPU2: Core temperature above threshold, cpu clock throttled (total events = 1)", "thermal event", false, false},
      {"EDAC MC: Ver: 3.0.0", nullptr, false, false},
      {"traps: kaltor[4242] trap int3 ip:55d0 sp:7ffd error:0", nullptr, false, false},
      {"usb 1-1: new high-speed USB device number 2", nullptr, false, false},
  };
  for (const Case& c : cases) {
    bool fails = false, corrected = false;
    const char* kind = kaltor_hw_kmsg_kind(c.line, &fails, &corrected);
    if (c.kind == nullptr) {
      EXPECT_EQ(kind, nullptr) << c.line;
      continue;
    }
    ASSERT_NE(kind, nullptr) << c.line;
    EXPECT_STREQ(kind, c.kind) << c.line;
    EXPECT_EQ(fails, c.fails) << c.line;
    EXPECT_EQ(corrected, c.corrected) << c.line;
  }
}

// The selection the check names CPUs against: the fixture's CPUs 0 and 1
// (CPU 3 is not tested).
struct fixture_selection {
  int ids[2] = {0, 1};
  int* saved_ids;
  int saved_n;
  fixture_selection() {
    test_select_cpus(1);
    saved_ids = mp_glbldatap->selected_ids;
    saved_n = mp_glbldatap->num_selected;
    mp_glbldatap->selected_ids = ids;
    mp_glbldatap->num_selected = 2;
  }
  ~fixture_selection() {
    mp_glbldatap->selected_ids = saved_ids;
    mp_glbldatap->num_selected = saved_n;
  }
};

// A report's own text, without its code and name ("[code 4] kaltor: ").
std::string hw_text(const std::string& out, int number) {
  std::string t = test_report_text(out, number);
  size_t p = t.find("kaltor: ");
  return p == std::string::npos ? t : t.substr(p + 8);
}

struct check_result {
  int status;
  std::string out;
};

// One run of the check: the start, what changes in between, the end with
// the methods' status.
template <typename F>
check_result run_check(const hw_tree& t, int method_status, bool allow_corrected, F between,
                       bool json = false) {
  (void)t;
  fixture_selection sel;
  kaltor_hwcheck_reset_for_test();
  kaltor_hw_allow_corrected = allow_corrected;
  test_capture cap(ZEL_LEVEL_DEFAULT);
  zel_set_json(json);
  kaltor_hwcheck_begin();
  between();
  check_result r{kaltor_hwcheck_end(method_status), ""};
  zel_set_json(false);
  r.out = cap.text();
  EXPECT_EQ(kaltor_hwcheck_end(0), r.status) << "a second end decides nothing new";
  kaltor_hwcheck_reset_for_test();
  return r;
}

TEST(KaltorHwcheck, NothingNewPassesAndPollsAreNotErrors) {
  hw_tree t;
  // Counters that already stood high at the start and polls during the run.
  check_result r = run_check(t, 0, false, [&] { t.irq("MCP", 40, 40, 40); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "") << "every source is there and nothing new: not a word";
}

TEST(KaltorHwcheck, EachSourceFailsWithItsReportAndStatus4) {
  struct Case {
    const char* what;
    std::function<void(const hw_tree&)> change;
    std::vector<int> reports;   // besides 8260
    const char* text_of_first;  // the start of the first one's text
  };
  const Case cases[] = {
      {"uncorrected DIMM error",
       [](const hw_tree& t) {
         t.write(kEdac + "mc0/ue_count", "1");
         t.write(kEdac + "mc0/dimm1/dimm_ue_count", "1");
       },
       {MSG_HW_EDAC, MSG_HW_EDAC_DIMM},
       "EDAC mc0: uncorrected errors (ue_count) rose by 1 during the run (from 0 to 1)"},
      {"corrected row error",
       [](const hw_tree& t) {
         t.write(kEdac + "mc1/ce_count", "7");
         t.write(kEdac + "mc1/csrow0/ce_count", "7");
       },
       {MSG_HW_EDAC, MSG_HW_EDAC_DIMM},
       "EDAC mc1: corrected errors (ce_count) rose by 7 during the run (from 0 to 7)"},
      {"machine check on a tested and an untested CPU",
       [](const hw_tree& t) { t.irq("MCE", 0, 1, 2); },
       {MSG_HW_IRQ},
       "/proc/interrupts MCE (machine-check exceptions) rose by 3 during the run: on tested CPUs 1; "
       "on CPUs kaltor did not test 3"},
      {"deferred error",
       [](const hw_tree& t) { t.irq("DFR", 1, 0, 0); },
       {MSG_HW_IRQ},
       "/proc/interrupts DFR (deferred uncorrected errors) rose by 1"},
      {"kernel log line",
       [](const hw_tree& t) { t.append_kmsg("4,9,9000,-;EDAC MC0: 1 UE memory read error on DIMM_A1"); },
       {MSG_HW_KMSG},
       "Kernel log, uncorrected error: EDAC MC0: 1 UE memory read error on DIMM_A1"},
  };
  for (const Case& c : cases) {
    hw_tree t;  // every case from the fixture as it is
    check_result r = run_check(t, 0, false, [&] { c.change(t); });
    EXPECT_EQ(r.status, KALTOR_STATUS_HW_ERRORS) << c.what;
    for (int n : c.reports) EXPECT_TRUE(test_has_report(r.out, n)) << c.what << "\n" << r.out;
    EXPECT_EQ(test_count_reports(r.out, MSG_HW_ERRORS), 1) << c.what;
    EXPECT_EQ(hw_text(r.out, c.reports[0]).find(c.text_of_first), 0u)
        << c.what << "\n" << r.out;
    for (const test_report& rep : test_reports(r.out)) EXPECT_EQ(rep.type, "ERROR") << c.what;
  }
}

// A long run reads the sources at the end of every pass: an error is told
// with the pass it came in, counted once, and still decides the run's end.
TEST(KaltorHwcheck, EachPassIsReadAndTheEndCountsEveryPass) {
  hw_tree t;
  long pass1 = -1, pass2 = -1;
  check_result r = run_check(t, 0, false, [&] {
    t.irq("MCE", 0, 1, 0);
    pass1 = kaltor_hwcheck_pass_end(1);
    pass2 = kaltor_hwcheck_pass_end(2);  // nothing new since pass 1
    t.append_kmsg("3,9,9000,-;mce: [Hardware Error]: Machine check events logged, uncorrected");
  });
  EXPECT_EQ(pass1, 1);
  EXPECT_EQ(pass2, 0);
  EXPECT_EQ(r.status, KALTOR_STATUS_HW_ERRORS);
  EXPECT_EQ(test_count_reports(r.out, MSG_HW_PASS_ERRORS), 1) << r.out;
  EXPECT_EQ(hw_text(r.out, MSG_HW_PASS_ERRORS), "Pass 1: the hardware reported 1 error event(s) (mce)")
      << r.out;
  EXPECT_EQ(test_count_reports(r.out, MSG_HW_IRQ), 1) << "the MCE rise is told once\n" << r.out;
  EXPECT_EQ(hw_text(r.out, MSG_HW_ERRORS),
            "The hardware reported 2 error event(s) during the run (mce, kmsg)")
      << r.out;
}

// What the metrics file gets: each source that could be read, with the
// errors every reading found in it (a pass's and the end's), and no source
// that could not be read.
TEST(KaltorHwcheck, ErrorsBySourceAreWhatTheReadingsFound) {
  for (bool present : {true, false}) {
    hw_tree t(present ? "hwerr-basic" : nullptr);
    fixture_selection sel;
    kaltor_hwcheck_reset_for_test();
    test_capture cap(ZEL_LEVEL_DEFAULT);
    kaltor_hwcheck_begin();
    if (present) {
      t.irq("MCE", 0, 1, 0);
      kaltor_hwcheck_pass_end(1);
      t.write(kEdac + "mc0/ce_count", "5");
      t.append_kmsg("3,9,9000,-;mce: [Hardware Error]: Machine check events logged, uncorrected");
    }
    kaltor_hwcheck_end(0);
    const char* sources[8];
    long long errors[8];
    const int n = kaltor_hwcheck_errors_by_source(sources, errors, 8);
    std::string got;
    for (int k = 0; k < n; k++)
      got += (k ? ", " : "") + std::string(sources[k]) + " " + std::to_string(errors[k]);
    // The fixture's mc0 stands at 3 corrected errors at the start: 2 are new.
    EXPECT_EQ(got, present ? "edac 2, mce 1, kmsg 1" : "") << cap.text();
    kaltor_hwcheck_reset_for_test();
    EXPECT_EQ(kaltor_hwcheck_errors_by_source(sources, errors, 8), 0);
  }
}

TEST(KaltorHwcheck, CorrectedErrorsAllowedAreReportedWithoutFailing) {
  hw_tree t;
  check_result r = run_check(t, 0, true, [&] {
    t.write(kEdac + "mc0/ce_count", "5");
    t.irq("THR", 1, 0, 0);
    t.append_kmsg("4,9,9000,-;EDAC MC0: 2 CE memory read error on DIMM_A1");
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(test_has_report(r.out, MSG_HW_EDAC));
  EXPECT_TRUE(test_has_report(r.out, MSG_HW_IRQ));
  EXPECT_TRUE(test_has_report(r.out, MSG_HW_KMSG));
  EXPECT_EQ(hw_text(r.out, MSG_HW_CORRECTED_OK).find("4 corrected"), 0u) << r.out;
  EXPECT_FALSE(test_has_report(r.out, MSG_HW_ERRORS));
  for (const test_report& rep : test_reports(r.out)) EXPECT_EQ(rep.type, "NOTICE");

  // The same with an uncorrected one among them: that one fails the run.
  hw_tree u;
  r = run_check(u, 0, true, [&] {
    u.write(kEdac + "mc0/ce_count", "5");
    u.write(kEdac + "mc0/ue_count", "1");
  });
  EXPECT_EQ(r.status, KALTOR_STATUS_HW_ERRORS);
  EXPECT_EQ(hw_text(r.out, MSG_HW_ERRORS), "The hardware reported 1 error event(s) during the run (edac)");
}

TEST(KaltorHwcheck, ThermalEventsWarnWithTheirCpus) {
  hw_tree t;
  check_result r = run_check(t, 0, false, [&] { t.irq("TRM", 3, 0, 1); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(hw_text(r.out, MSG_HW_THERMAL),
            "Thermal events (TRM of /proc/interrupts) rose by 4 during the run: on tested CPUs 0; "
            "on CPUs kaltor did not test 3 (a warning, not a failure)");
}

// The machine-check lines are also read around each test case, so that a
// rise is tied to the case that ran while it happened; the verdict stays
// with the end of the run.
TEST(KaltorHwcheck, ARiseIsTiedToTheCaseThatRan) {
  hw_tree t;
  kaltor_case_reset_for_test();
  check_result r = run_check(t, 0, false, [&] {
    const int cpus[2] = {0, 1};
    kaltor_case_begin("class", "method", "first case", cpus, 2);
    kaltor_case_end(KALTOR_CASE_PASSED, nullptr);
    kaltor_case_begin("class", "method", "second case", cpus, 2);
    t.irq("MCE", 0, 0, 1);
    t.irq("TRM", 2, 0, 0);
    kaltor_case_end(KALTOR_CASE_PASSED, nullptr);
    t.irq("MCE", 0, 1, 1);  // between cases: the end of the run still counts it
  });
  kaltor_case_reset_for_test();
  EXPECT_EQ(r.status, KALTOR_STATUS_HW_ERRORS);
  std::vector<std::string> during;
  for (const test_report& rep : test_reports(r.out))
    if (rep.number == MSG_HW_IRQ_CASE) during.push_back(rep.text.substr(rep.text.find("During")));
  EXPECT_EQ(during, (std::vector<std::string>{
                        "During test case second case: /proc/interrupts MCE rose by 1 on tested CPUs "
                        "none; on CPUs kaltor did not test 3",
                        "During test case second case: /proc/interrupts TRM rose by 2 on tested CPUs "
                        "0; on CPUs kaltor did not test none"}))
      << r.out;
  EXPECT_EQ(hw_text(r.out, MSG_HW_IRQ).find("/proc/interrupts MCE (machine-check exceptions) rose by 2"), 0u)
      << r.out;
}

TEST(KaltorHwcheck, AFailedMethodKeepsItsStatusAndTheFindingsAreReported) {
  hw_tree t;
  check_result r = run_check(t, 1, false, [&] { t.irq("MCE", 1, 0, 0); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(kaltor_hwcheck_status(), 0);
  EXPECT_TRUE(test_has_report(r.out, MSG_HW_IRQ));
  EXPECT_NE(r.out.find("[code 1]"), std::string::npos) << r.out;
}

TEST(KaltorHwcheck, MissingSourcesAreSaidOnceAndNeverFail) {
  hw_tree empty(nullptr);
  check_result r = run_check(empty, 0, false, [] {});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(test_count_reports(r.out, MSG_HW_NOT_CHECKED), 1) << r.out;
  const std::string text = hw_text(r.out, MSG_HW_NOT_CHECKED);
  for (const char* what : {"EDAC", "/proc/interrupts", "kernel log"})
    EXPECT_NE(text.find(what), std::string::npos) << what << ": " << text;
  EXPECT_EQ(test_reports(r.out).size(), 1u) << r.out;
}

TEST(KaltorHwcheck, KernelLogFloodShowsTwentyLinesAndCountsTheRest) {
  hw_tree t;
  check_result r = run_check(t, 0, false, [&] {
    for (int i = 0; i < 25; ++i)
      t.append_kmsg("4," + std::to_string(10 + i) + ",0,-;EDAC MC0: 1 CE memory read error");
  });
  EXPECT_EQ(test_count_reports(r.out, MSG_HW_KMSG), 20);
  EXPECT_EQ(hw_text(r.out, MSG_HW_KMSG_MORE), "Kernel log: 5 more such lines not shown");
  EXPECT_EQ(hw_text(r.out, MSG_HW_ERRORS),
            "The hardware reported 25 error event(s) during the run (kmsg)");
}

// The -j records: one `hardware` object per source that reported, parsed
// by field (a small reader of this flat shape).
std::string json_field(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  size_t p = line.find(k);
  if (p == std::string::npos) return "<none>";
  p += k.size();
  if (line[p] == '"') {
    std::string v;
    for (size_t i = p + 1; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\') ++i;
      v += line[i];
    }
    return v;
  }
  size_t e = line.find_first_of(",}", p);
  return line.substr(p, e - p);
}

TEST(KaltorHwcheck, JsonHasAHardwareRecordPerSourceThatReported) {
  hw_tree t;
  check_result r = run_check(
      t, 0, false,
      [&] {
        t.write(kEdac + "mc0/ce_count", "4");
        t.append_kmsg("3,9,9000,-;mce: [Hardware Error]: \"quoted\" Machine check events logged");
      },
      true);
  EXPECT_EQ(r.status, KALTOR_STATUS_HW_ERRORS);
  std::vector<std::string> records;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    ASSERT_EQ(line.front(), '{');
    ASSERT_EQ(line.back(), '}');
    if (json_field(line, "record") == "hardware") records.push_back(line);
  }
  ASSERT_EQ(records.size(), 2u) << r.out;
  EXPECT_EQ(json_field(records[0], "source"), "edac");
  EXPECT_EQ(json_field(records[0], "errors"), "1");
  EXPECT_EQ(json_field(records[0], "schema"), "1");
  EXPECT_EQ(json_field(records[0], "detail"), "mc0 ce_count +1");
  EXPECT_EQ(json_field(records[1], "source"), "kmsg");
  EXPECT_NE(json_field(records[1], "detail").find("\"quoted\""), std::string::npos) << records[1];
  EXPECT_NE(json_field(records[1], "pid"), "<none>");
  EXPECT_NE(json_field(records[1], "time"), "<none>");
}

// The whole driver on two CPUs with the fixture tree: a kernel log line and
// a corrected EDAC error appear while the method runs (when its workers are
// created); the methods pass, the run ends with status 4 after its
// cleanups, and the final line is the last.
// A death-test child builds its own copy of the tree and ends with _exit,
// so no destructor removes it: the last exit hook to run (the first one
// registered) does.
std::string g_child_tree;
void remove_child_tree() {
  std::error_code ec;
  fs::remove_all(g_child_tree, ec);
}
void remove_tree_at_the_ending(const std::string& dir) {
  g_child_tree = dir;
  zel_add_exit_hook(remove_child_tree);
}

std::string g_tree_dir;
int errors_appear(int slot) {
  if (slot == 0) {
    std::ofstream(g_tree_dir + "/" + kEdac + "mc0/ce_count") << "9\n";
    std::ofstream(g_tree_dir + "/dev/kmsg", std::ios::app)
        << "3,20,20000,-;mce: [Hardware Error]: CPU 1: Machine Check: 0 Bank 5: be00000000800400\n";
  }
  return 0;
}
void driver_with_errors(const std::string& dir, bool allow) {
  char a0[] = "kaltor", a1[] = "-o", a2[96], a3[] = "--allow-corrected-errors";
  snprintf(a2, sizeof a2, "method=SharedMemory,%s", test_two_cpus_item().c_str());
  char* argv[] = {a0, a1, a2, a3, nullptr};
  zel_reset_for_test();
  remove_tree_at_the_ending(dir);
  kaltor_hwcheck_reset_for_test();
  dup2(2, 1);
  platform_hwerr_set_root(dir.c_str());
  g_tree_dir = dir;
  mp_launch_create_hook = errors_appear;  // a child of the death test: nothing to restore
  kaltor_main(allow ? 4 : 3, argv);
}

TEST(KaltorHwcheckDeathTest, DriverEndsWithStatus4AfterItsCleanups) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (test_usable_cpus(2).size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  {
    // Each tree in its own block: the death-test child of the second run
    // goes through the first block too, and leaves its tree behind unless
    // the block ends.
    hw_tree t;
    EXPECT_EXIT(driver_with_errors(t.dir, false), ::testing::ExitedWithCode(4),
                "ERROR +8261 \\[code 4\\] kaltor: EDAC mc0: corrected errors \\(ce_count\\) rose by 6"
                ".*ERROR +8265 \\[code 4\\] kaltor: Kernel log, uncorrected error: mce:"
                ".*ERROR +8260 \\[code 4\\] kaltor: The hardware reported 7 error event\\(s\\) during the "
                "run \\(edac, kmsg\\)\n.*INFO +0 kaltor over\n.*RESULT +0 kaltor: hardware errors, exit status 4");
  }
  {
    // Corrected allowed: the uncorrected machine check alone still fails it.
    hw_tree u;
    EXPECT_EXIT(driver_with_errors(u.dir, true), ::testing::ExitedWithCode(4),
                "NOTICE +8261 kaltor: EDAC mc0: corrected.*NOTICE +8269 kaltor: 6 corrected.*ERROR +8260 \\[code 4\\] kaltor: The "
                "hardware reported 1 error event\\(s\\) during the run \\(kmsg\\)");
  }
}

}  // namespace

namespace {

// A run that ends another way (a memory-consistency worker ending the
// process, a report after which the run ends) still says what the hardware
// reported, before its final line and with its own status.
void begin_then_exit(const std::string& dir) {
  zel_reset_for_test();
  remove_tree_at_the_ending(dir);
  kaltor_hwcheck_reset_for_test();
  dup2(2, 1);
  platform_hwerr_set_root(dir.c_str());
  test_select_cpus(2);
  kaltor_hwcheck_begin();
  std::ofstream(dir + "/" + kEdac + "mc0/ue_count") << "2\n";
  test_exit(1);
}

TEST(KaltorHwcheckDeathTest, AnotherEndingStillReportsWithItsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  hw_tree t;
  EXPECT_EXIT(begin_then_exit(t.dir), ::testing::ExitedWithCode(1),
              "ERROR +8261 \\[code 1\\] kaltor: EDAC mc0: uncorrected errors \\(ue_count\\) rose by 2"
              ".*ERROR +8260 \\[code 1\\].*RESULT +0 kaltor: failed, exit status 1");
}

}  // namespace
