// The reference side of the command line: the compact CPU lists, the
// listing of the matrix (-l) against the matrix that runs, the expected
// times of the methods, and the built binary's --version, --help, -l, usage
// and rejections.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "run/kaltor_list.h"
#include "kaltor_msg.h"
#include "run/kaltor_version.h"
#include "test_kaltor_util.h"

namespace {

// A fake machine whose online CPUs are 0, 1, 4 and 5.
class KaltorListing : public ::testing::Test {
 protected:
  void SetUp() override {
    kaltor_init();
    driver_install_tree({0, 1, 2, 4, 5}, {0, 1, 4, 5});
  }
  void TearDown() override { driver_use_real_tree(); }
};

TEST(KaltorCpuList, CompactInSelectionOrder) {
  const struct {
    std::vector<int> ids;
    int size;
    const char* text;
  } cases[] = {
      {{}, 64, ""},
      {{7}, 64, "7"},
      {{0, 1, 2, 3}, 64, "0-3"},
      {{0, 1, 2, 5, 7, 8}, 64, "0-2,5,7-8"},
      {{3, 2}, 64, "3,2"},  // ordinals kept: CPU 3 is ordinal 0
      {{4, 5, 0, 1}, 64, "4-5,0-1"},
      {{0, 2, 4, 6, 8, 10}, 10, "0,2,4..."},  // cut where it does not fit
  };
  for (const auto& c : cases) {
    char out[64];
    memset(out, 'x', sizeof out);
    EXPECT_STREQ(kaltor_cpu_list_text(c.ids.data(), static_cast<int>(c.ids.size()), out, c.size),
                 c.text);
  }
  std::vector<int> big;
  for (int i = 0; i < 64; i++) big.push_back(i);
  for (int i = 128; i < 192; i++) big.push_back(i);
  char out[64];
  EXPECT_STREQ(kaltor_cpu_list_text(big.data(), static_cast<int>(big.size()), out, sizeof out),
               "0-63,128-191");
}

// The listing is the matrix that runs: every class, method and case of
// mp_tstmatrix, in order, each method with its needs and its selection.
TEST_F(KaltorListing, NamesEveryNodeOfTheMatrixWithItsNeeds) {
  std::string s = "M=4+5+0,method=CPUXCall+SharedMemory";
  ASSERT_EQ(kaltor_process_args(s.data()), 1);
  test_capture cap(ZEL_LEVEL_QUIET);  // shown at every level, as the usage is
  kaltor_list_matrix();
  const std::string out = cap.text();
  EXPECT_NE(out.find("on 3 selected CPUs (4-5,0)"), std::string::npos) << out;
  size_t pos = 0;
  for (int k = 0; k < mp_tstmatrix.nchildren; k++) {
    const mp_node& cls = mp_classes[k];
    pos = out.find(std::string("Class ") + std::to_string(k) + ": " + cls.name + " (method=" +
                       mp_class_keyword(k) + ")",
                   pos);
    ASSERT_NE(pos, std::string::npos) << cls.name << "\n" << out;
    for (int i = 0; i < cls.nchildren; i++) {
      const mp_node& m = cls.children.nodes[i];
      SCOPED_TRACE(m.name);
      // Every method of the matrix has its needs in the table.
      const kaltor_method_needs* needs = kaltor_method_needs_of(m.name);
      ASSERT_NE(needs, nullptr);
      EXPECT_GE(needs->min_cpus, 2);
      const bool selected = k == 0 || k == 3;
      pos = out.find(std::string("Method ") + std::to_string(i) + ": " + m.name +
                         (selected ? " [selected]" : " [not selected]"),
                     pos);
      ASSERT_NE(pos, std::string::npos) << out;
      for (const char* what : {"    CPUs: at least ", "    root: ", "    time: "}) {
        size_t p = out.find(what, pos);
        ASSERT_NE(p, std::string::npos) << what;
        pos = p;
      }
      for (int c = 0; c < m.nchildren; c++) {
        pos = out.find(std::string("Case: ") + m.children.cases[c].name, pos);
        ASSERT_NE(pos, std::string::npos) << m.children.cases[c].name;
      }
    }
  }
  // 3 CPUs: the signal method plays 2 x 3 stages; munmap 240 s; shm 4 s.
  EXPECT_NE(out.find("Selected: 3 methods; expected time about 259 s"), std::string::npos)
      << out;
  // Every line is reference text (type 6): nothing ran, nothing failed.
  for (const test_report& r : test_reports(out)) EXPECT_EQ(r.type, "USAGE") << r.text;
}

TEST(KaltorListTimes, ExpectedSecondsOnASelection) {
  const struct {
    const char* method;
    int n;
    double seconds;
  } cases[] = {
      {"MP Xcall Inter-LWP Signal Method", 2, 5},     // 2 stages
      {"MP Xcall Inter-LWP Signal Method", 3, 15},    // rounded up to 4: 6 stages
      {"MP Xcall Inter-LWP Signal Method", 15, 75},   // 30 stages
      {"MP Xcall munmap Method", 2, 240},
      {"MP Xcall munmap Method", 384, 240},
      {"no such method", 4, -1},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(kaltor_expected_seconds(c.method, c.n), c.seconds) << c.method << " " << c.n;
}

// ---------------------------------------------------------------------------
// The built binary: --version, --help, -l, the usage, rejections.

struct bin_result {
  int status = -1;
  std::string out;
};

// Runs kaltor with args (stdout and stderr together) within the CPU set
// cpus when given; a run that lasts over 60 s is killed (status 137).
bin_result run_binary(const std::vector<std::string>& args, const std::vector<int>& cpus = {}) {
  bin_result res;
  char path[] = "/tmp/kaltor_test_binXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return res;
  unlink(path);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    test_exec_kaltor(args, fd, cpus);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  char buf[8192];
  ssize_t n;
  off_t off = 0;
  while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
    res.out.append(buf, n);
    off += n;
  }
  close(fd);
  return res;
}

TEST(KaltorBinary, VersionHelpAndUsage) {
  // --version: one line, the version, nothing else (no time stamp, no
  // final line), at every level and form.
  const std::string version = std::string("kaltor ") + KALTOR_VERSION + "\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"-q", "--version"}, {"--version", "-o", "M=x"},
        {"-j", "--version"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    bin_result r = run_binary(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, version);
  }

  // --help is -h: the same plain lines, status 0, no final line; the
  // synopsis names every flag the usage describes, and the usage carries
  // the version, the long options and the exit statuses, 4 included.
  bin_result h = run_binary({"-h"});
  bin_result help = run_binary({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, h.out);
  EXPECT_TRUE(test_reports(h.out).empty()) << h.out;
  std::vector<std::string> lines;
  {
    std::istringstream in(h.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  ASSERT_FALSE(lines.empty());
  std::string synopsis;
  size_t k = 0;
  for (; k < lines.size() && (k == 0 || lines[k].rfind("              [", 0) == 0); k++)
    synopsis += lines[k] + " ";
  EXPECT_EQ(synopsis.rfind("Usage: kaltor ", 0), 0u) << h.out;
  int described = 0;
  for (; k < lines.size() && lines[k] != "Sub-options:"; k++) {
    std::istringstream words(lines[k]);
    std::string first, second;
    words >> first;
    if (first.size() < 2 || first[0] != '-') continue;
    if (first.back() == ',') {  // "-l, --list"
      first.pop_back();
      words >> second;
    }
    for (const std::string& flag : {first, second}) {
      if (flag.empty()) continue;
      described++;
      EXPECT_NE(synopsis.find(flag), std::string::npos) << flag << " not in the synopsis: " << synopsis;
    }
  }
  EXPECT_GE(described, 15) << h.out;
  for (const char* flag : {"--selftest", "-l", "--duration", "--retest", "--junit",
                           "--state-file", "--keep-going", "--allow-corrected-errors"})
    EXPECT_NE(synopsis.find(flag), std::string::npos) << flag;
  for (const char* e : {"kaltor 1.0.0, a multiprocessor hardware validation test",
                        "  --version ", "  --help ", "  -l, --list ",
                        "Exit statuses:", "  0        every selected method",
                        "  2        the command line", "  3        fewer than two",
                        "  4        the methods passed but the hardware reported",
                        "  5        every method passed, but a report file",
                        "  124      the -t time limit", "  128+n    ended by signal",
                        "  other    the low 8 bits", "M=0-63+128-191",
                        "count=(accepted, no effect)"}) {
    bool found = false;
    for (const std::string& t : lines) found = found || t.find(e) != std::string::npos;
    EXPECT_TRUE(found) << e << "\n" << h.out;
  }
  // --help after a bad flag is still a rejection: the reason and a line
  // that points to --help, not the usage.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help", "-x"}, {"--version=1"}, {"--nonesuch"}, {"-q", "-Z"}}) {
    bin_result r = run_binary(args);
    EXPECT_EQ(r.status, 2) << r.out;
    std::vector<test_report> reps = test_reports(r.out);
    ASSERT_EQ(reps.size(), 3u) << r.out;
    EXPECT_EQ(reps[0].number, MSG_CMDLINE_REJECTED);
    EXPECT_EQ(reps[1].text, "kaltor --help shows the usage");
    EXPECT_EQ(reps[2].type, "RESULT");
  }
}

TEST(KaltorBinary, ListRunsNothingAndFollowsTheSelection) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  char list[64];
  const std::string item = test_cpu_item(cpus);
  for (const char* flag : {"-l", "--list"}) {
    SCOPED_TRACE(flag);
    bin_result r = run_binary({flag, "-o", item + ",method=SharedMemory"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Starting kaltor"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Begin class"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("on 2 selected CPUs (") +
                         kaltor_cpu_list_text(cpus.data(), 2, list, sizeof list) + ")"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Method 0: MP Shared Memory Test Method [selected]"), std::string::npos);
    EXPECT_NE(r.out.find("Method 0: MP Sync Primitives Method [not selected]"),
              std::string::npos);
    EXPECT_NE(r.out.find("Case: MP Cons17"), std::string::npos);
    EXPECT_EQ(test_reports(r.out).back().type, "RESULT");
  }
  // Times: a figure that follows the selection says "on this selection",
  // one measured on another machine says which and that it is not scaled.
  bin_result all = run_binary({"-l", "-o", item + ",method=SharedMemory+CPUXCall"});
  EXPECT_EQ(all.status, 0) << all.out;
  int scaled = 0, measured = 0;
  for (const test_report& rep : test_reports(all.out)) {
    if (rep.text.find("time: ") != 0) continue;
    const bool here = rep.text.find(" on this selection") != std::string::npos;
    const bool there = rep.text.find(" as measured on 15 CPUs (not scaled to this selection)") !=
                       std::string::npos;
    EXPECT_NE(here, there) << rep.text;
    scaled += here;
    measured += there;
  }
  EXPECT_EQ(scaled, 2) << all.out;    // the two cross-call methods
  EXPECT_GE(measured, 6) << all.out;  // the E-cache, I/O-cache, shared-memory and lock methods
  EXPECT_NE(all.out.find("The expected time adds figures measured on a 15-CPU machine"),
            std::string::npos)
      << all.out;
  // A rejected sub-option string is rejected with -l as without.
  bin_result bad = run_binary({"-l", "-o", "method=Nothing"});
  EXPECT_EQ(bad.status, 2) << bad.out;
  EXPECT_EQ(test_count_reports(bad.out, MSG_SUBOPT_BAD_NAME), 1) << bad.out;
  EXPECT_EQ(bad.out.find("Class 0:"), std::string::npos) << bad.out;
}

// A range that reaches a CPU outside the CPU set names it with 8016, as a
// single id does.
TEST(KaltorBinary, RangeIntoACpuOutsideTheSet) {
  std::vector<int> cpus = test_usable_cpus();
  int c = -1;
  for (size_t i = 0; i + 1 < cpus.size() && c < 0; i++)
    if (cpus[i + 1] == cpus[i] + 1) c = cpus[i];
  if (c < 0) GTEST_SKIP() << "needs two usable CPUs with consecutive ids";
  const std::string range = "M=" + std::to_string(c) + "-" + std::to_string(c + 1);
  bin_result r = run_binary({"-o", range}, {c});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(test_count_reports(r.out, 8016), 1) << r.out;
  EXPECT_NE(test_report_text(r.out, 8016).find("CPU " + std::to_string(c + 1) + " is online"),
            std::string::npos)
      << r.out;
  // Several CPUs of one range outside the set: all of them named, in one
  // report.
  std::vector<int> gap;
  for (size_t i = 0; i + 3 < cpus.size() && gap.empty(); i++)
    if (cpus[i + 3] == cpus[i] + 3) gap = {cpus[i], cpus[i] + 1, cpus[i] + 2, cpus[i] + 3};
  if (!gap.empty()) {
    const std::string wide = "M=" + std::to_string(gap[0]) + "-" + std::to_string(gap[3]);
    bin_result w = run_binary({"-o", wide}, {gap[0], gap[2]});
    EXPECT_EQ(w.status, 2) << w.out;
    EXPECT_EQ(test_count_reports(w.out, 8016), 0) << w.out;
    ASSERT_EQ(test_count_reports(w.out, MSG_CPUS_OUTSIDE_SET), 1) << w.out;
    EXPECT_NE(test_report_text(w.out, MSG_CPUS_OUTSIDE_SET)
                  .find(wide + ": CPUs " + std::to_string(gap[1]) + "," + std::to_string(gap[3]) +
                        " are online but outside the CPU set"),
              std::string::npos)
        << w.out;
  }
  // Within the set the same range is accepted: -l shows the selection.
  bin_result ok = run_binary({"-l", "-o", range}, {c, c + 1});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("on 2 selected CPUs (" + std::to_string(c) + "-" +
                        std::to_string(c + 1) + ")"),
            std::string::npos)
      << ok.out;
}

}  // namespace
