// What a person reads first cannot mislead: the summary line of a run says
// how many cases failed, the first report of a failure is on a line whose
// type is an error, in the text as in the -j records, and a fault kaltor
// injected itself is named as such.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kaltor_msg.h"
#include "run/records/rows.h"
#include "test_json.h"
#include "test_kaltor_util.h"

namespace {

kr_row row(const char* tcase, int passed, int failed, int interrupted, int not_run = 0) {
  kr_row r{};
  r.cls = "SharedMemory";
  r.method = "MP Shared Memory Test Method";
  r.tcase = tcase;
  r.runs = passed + failed + interrupted + not_run;
  r.passed = passed;
  r.failed = failed;
  r.interrupted = interrupted;
  r.not_run = not_run;
  return r;
}

// Runs the built kaltor with args; its output and exit status.
std::string run_kaltor(const std::vector<std::string>& args, int* status) {
  char path[] = "/tmp/kaltor_output_testXXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  const pid_t pid = fork();
  if (pid == 0) test_exec_kaltor(args, fd);
  int st = 0;
  waitpid(pid, &st, 0);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::string out;
  char buf[4096];
  off_t off = 0;
  for (ssize_t r; (r = pread(fd, buf, sizeof buf, off)) > 0; off += r) out.append(buf, r);
  close(fd);
  return out;
}

}  // namespace

// The first line of the summary names the failed and interrupted cases; a
// run where none failed says so.
TEST(OutputSummary, FirstLineSaysHowManyCasesFailed) {
  struct example {
    std::vector<kr_row> rows;
    int passes;
    const char* line;
  };
  const example examples[] = {
      {{row("a", 0, 1, 0)}, 1, "Summary: 1 case selected, 1 pass: 1 case failed"},
      {{row("a", 2, 1, 0), row("b", 0, 3, 0), row("c", 3, 0, 0)},
       3,
       "Summary: 3 cases selected, 3 passes: 2 cases failed"},
      {{row("a", 1, 0, 1), row("b", 2, 0, 0)}, 2, "Summary: 2 cases selected, 2 passes: 1 case interrupted"},
      {{row("a", 0, 1, 1), row("b", 1, 0, 1), row("c", 0, 0, 1)},
       2,
       "Summary: 3 cases selected, 2 passes: 1 case failed, 2 cases interrupted"},
      {{row("a", 2, 0, 0), row("b", 0, 0, 0, 2)}, 2, "Summary: 2 cases selected, 2 passes: no case failed"},
  };
  for (const example& e : examples) {
    test_capture cap(ZEL_LEVEL_DEFAULT);
    kr_totals totals{};
    kr_write_summary_table(e.rows.data(), static_cast<int>(e.rows.size()), e.passes, totals);
    const std::string first = test_report_text(cap.text(), MSG_SUMMARY_LINE);
    EXPECT_TRUE(first.ends_with(e.line)) << first;
  }
}

// Each data check's mismatch (2002) is the first report of its failure: an
// ERROR line in the text and type 1 in the records, so that a search for
// errors finds it, and the line after it, with the detail, agrees. These
// runs inject the fault, so their records and summary say so too.
TEST(OutputFirstReport, DataMismatchIsAnErrorAndTheInjectionIsNamed) {
  const std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  for (const char* inject : {"iocache", "datapat", "shm"}) {
    const std::string item = test_cpu_item(cpus) + ",inject=" + inject;
    int status = 0;
    const std::string text = run_kaltor({"-o", item}, &status);
    EXPECT_EQ(status, 1) << inject << "\n" << text;
    bool seen = false;
    for (const test_report& r : test_reports(text))
      if (r.number == MSG_DATA_MISMATCH) {
        EXPECT_EQ(r.type, "ERROR") << inject << ": " << r.text;
        seen = true;
      }
    EXPECT_TRUE(seen) << inject << "\n" << text;

    const std::string json = run_kaltor({"-j", "-o", item}, &status);
    EXPECT_EQ(status, 1) << inject;
    int mismatches = 0, injected_records = 0, injected_lines = 0;
    size_t from = 0;
    while (from < json.size()) {
      size_t nl = json.find('\n', from);
      if (nl == std::string::npos) nl = json.size();
      test_json line;
      const bool parsed = test_json_parse(json.substr(from, nl - from), line);
      from = nl + 1;
      if (!parsed) continue;
      // The fault is kaltor's own: the run and summary records and a line
      // of the summary say which, so that no reader takes it for hardware.
      const std::string kind = line["record"].text;
      if (kind == "run" || kind == "summary") {
        EXPECT_EQ(line["injected"].text, inject) << kind;
        injected_records++;
      }
      if (line["number"].number == MSG_SUMMARY_INJECTED) {
        EXPECT_EQ(line["text"].text.rfind(std::string("Injected fault: ") + inject + " (", 0), 0u)
            << line["text"].text;
        injected_lines++;
      }
      if (!line.has("number") || line["number"].number != MSG_DATA_MISMATCH) continue;
      EXPECT_EQ(line["type"].number, 1) << inject;
      mismatches++;
    }
    EXPECT_GT(mismatches, 0) << inject << "\n" << json;
    EXPECT_EQ(injected_records, 2) << inject << "\n" << json;
    EXPECT_EQ(injected_lines, 1) << inject << "\n" << json;
  }
}
