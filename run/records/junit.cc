// The JUnit report of --junit: one test case per case that ended, kept in an
// unnamed file beside the report (or in memory) while the run goes on, and
// the whole file written at the end of the run, beside the path and renamed
// over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kaltor_msg.h"
#include "platform_longrun.h"
#include "run/kaltor_status.h"
#include "run/kaltor_version.h"
#include "run/records/rows.h"
#include "zeltest.h"

namespace {

// The JUnit report: its path, and the test cases written so far, kept in
// an unnamed file in the report's directory (so that nothing is left behind
// by any ending) or, where that cannot be had, in memory.
char g_junit_path[4096];
bool g_junit = false;
int g_body_fd = -1;
constexpr size_t kBodyMemMax = 1 << 20;
char g_body_mem[kBodyMemMax];
size_t g_body_len = 0;
bool g_body_cut = false;
int g_junit_tests = 0, g_junit_failures = 0, g_junit_errors = 0, g_junit_skipped = 0;
double g_junit_time = 0;

void body_append(const char* s, size_t n) {
  if (g_body_fd >= 0) {
    while (n > 0) {
      ssize_t w = write(g_body_fd, s, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        g_body_cut = true;
        return;
      }
      s += w;
      n -= static_cast<size_t>(w);
    }
    return;
  }
  if (g_body_len + n > kBodyMemMax) {
    g_body_cut = true;
    return;
  }
  memcpy(g_body_mem + g_body_len, s, n);
  g_body_len += n;
}

// A report that was asked for and not written fails a run that passed
// (status 5), with its reason at every output level.
void say_junit_failure(const char* what, int err) {
  zel_ending_raise_status(KALTOR_STATUS_REPORT_FILE);
  char line[4400];
  kr_text t(line, sizeof line);
  t.str("Cannot write the JUnit report ");
  t.str(g_junit_path);
  t.str(": ");
  t.str(what);
  if (err != 0) {
    t.str(" (errno ");
    t.num(err);
    t.ch(')');
  }
  zel_message_text(KALTOR_STATUS_REPORT_FILE, ZEL_ERROR, test_name, MSG_JUNIT_FAILED, line);
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The file's head is written in parts as it is built, so that no text of
// any length (the sub-option string of a long CPU list, a host name) is
// limited by a buffer: each part is flushed before the next is added.
struct head_writer {
  int fd;
  bool ok = true;
  char buf[4096];
  kr_text t{buf, sizeof buf};
  explicit head_writer(int f) : fd(f) {}
  void flush() {
    ok = ok && write_all(fd, buf, t.n);
    t = kr_text(buf, sizeof buf);
  }
  void str(const char* s) {
    for (; s != nullptr && *s != 0; ++s) {
      if (t.n + 8 >= sizeof buf) flush();
      t.ch(*s);
    }
  }
  void num(long long v) {
    if (t.n + 32 >= sizeof buf) flush();
    t.num(v);
  }
  void secs(double v) {
    if (t.n + 32 >= sizeof buf) flush();
    t.secs(v);
  }
  // XML text, escaped a character at a time (six bytes at most each).
  void xml(const char* s) {
    char one[2] = {0, 0};
    for (; s != nullptr && *s != 0; ++s) {
      if (t.n + 8 >= sizeof buf) flush();
      one[0] = *s;
      t.xml(one);
    }
  }
};

}  // namespace

// The report: a new file beside the path, filled and renamed over it, so
// that the path holds either the earlier file or the whole new report.
void kr_write_junit(const kr_row* rows, int n, int status) {
  if (!g_junit) return;
  // The cases that never came up go in as skipped.
  // So do the cases of a pass that stopped before them.
  for (int i = 0; i < n; i++)
    if ((rows[i].runs == 0 || rows[i].cut_pass > 0) && rows[i].reason != nullptr)
      kr_junit_case(rows[i].cls, rows[i].method, rows[i].tcase,
                    rows[i].cut_pass > 0 ? rows[i].cut_pass : 1, 1, 0, KALTOR_CASE_NOT_RUN,
                    rows[i].reason, nullptr, 0, nullptr, 0);

  // A run that failed with every case passed (the hardware reported
  // errors, the selection was refused, a cleanup failed) must not read as
  // passed: its verdict is a failed test case of its own.
  if (status != 0 && g_junit_failures == 0 && g_junit_errors == 0) {
    char why[96];
    kr_text w(why, sizeof why);
    w.str("the run ended with exit status ");
    w.num(status);
    // A run that a signal or an interrupt ended is an error, not a failure.
    const bool interrupted = zel_ending_by_signal() || kr_interrupted;
    kr_junit_case("kaltor", "run", "verdict", 1, 1, 0,
                  interrupted ? KALTOR_CASE_INTERRUPTED : KALTOR_CASE_FAILED, why, nullptr, 0,
                  nullptr, 0);
  }

  char tmp[4200];
  kr_text p(tmp, sizeof tmp);
  p.str(g_junit_path);
  p.ch('.');
  p.uint(static_cast<unsigned>(getpid()));
  p.str(".tmp");
  if (p.cut()) {
    say_junit_failure("the path is too long", 0);
    return;
  }
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    say_junit_failure("cannot create the file beside it", errno);
    return;
  }
  head_writer h(fd);
  auto counts = [&h]() {
    h.str(" tests=\"");
    h.num(g_junit_tests);
    h.str("\" failures=\"");
    h.num(g_junit_failures);
    h.str("\" errors=\"");
    h.num(g_junit_errors);
    h.str("\" skipped=\"");
    h.num(g_junit_skipped);
    h.str("\" time=\"");
    h.secs(g_junit_time);
    h.str("\"");
  };
  h.str("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"kaltor\"");
  counts();
  h.str(">\n  <testsuite name=\"kaltor\"");
  counts();
  h.str(" timestamp=\"");
  h.xml(kr_run_start_iso);
  h.str("\" hostname=\"");
  h.xml(kr_host);
  h.str("\">\n    <properties>\n      <property name=\"version\" value=\"" KALTOR_VERSION
        "\"/>\n      <property name=\"status\" value=\"");
  h.num(status);
  h.str("\"/>\n      <property name=\"suboptions\" value=\"");
  h.xml(zel_suboptions());
  h.str("\"/>\n");
  if (g_body_cut) h.str("      <property name=\"cut\" value=\"test cases left out: no room\"/>\n");
  h.str("    </properties>\n");
  h.flush();
  bool ok = h.ok;
  if (g_body_fd >= 0) {
    char chunk[8192];
    off_t at = 0;
    for (;;) {
      ssize_t r = pread(g_body_fd, chunk, sizeof chunk, at);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ok = ok && r == 0;
        break;
      }
      ok = ok && write_all(fd, chunk, static_cast<size_t>(r));
      at += r;
    }
  } else {
    ok = ok && write_all(fd, g_body_mem, g_body_len);
  }
  static const char tail[] = "  </testsuite>\n</testsuites>\n";
  ok = ok && write_all(fd, tail, sizeof tail - 1);
  ok = ok && fdatasync(fd) == 0;
  int err = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(tmp);
    say_junit_failure("writing failed", err);
    return;
  }
  if (rename(tmp, g_junit_path) != 0) {
    err = errno;
    unlink(tmp);
    say_junit_failure("cannot rename the new file to it", err);
    return;
  }
  char line[4400];
  kr_text t(line, sizeof line);
  t.str("JUnit report written to ");
  t.str(g_junit_path);
  t.str(" (");
  t.num(g_junit_tests);
  t.str(" test cases)");
  zel_message_text(0, ZEL_INFO, test_name, MSG_JUNIT_WRITTEN, line);
}


// One JUnit test case, appended in parts: its element, its failure or
// error with every report's text, and its end, each part in a buffer sized
// for what it holds. A part that does not fit is cut, never the case.
void kr_junit_case(const char* cls, const char* method, const char* tcase, int pass, int try_no,
                double duration, int result, const char* reason, const kr_note* notes, int nnotes,
                const int* numbers, int nnumbers) {
  if (!g_junit) return;
  {
    char buf[1024];
    kr_text t(buf, sizeof buf);
    t.str("    <testcase classname=\"");
    t.xml(cls);
    t.ch('.');
    t.xml(method);
    t.str("\" name=\"");
    t.xml(tcase);
    if (pass > 1) {
      t.str(" (pass ");
      t.uint(static_cast<unsigned>(pass));
      t.ch(')');
    }
    if (try_no > 1) {
      t.str(" (try ");
      t.uint(static_cast<unsigned>(try_no));
      t.ch(')');
    }
    t.str("\" time=\"");
    t.secs(duration);
    t.str("\"");
    if (result == KALTOR_CASE_PASSED) t.str("/>\n");
    body_append(buf, t.n);
  }
  if (result == KALTOR_CASE_FAILED || result == KALTOR_CASE_INTERRUPTED) {
    // An interrupted case is an error of the run, not a failure of the
    // hardware.
    const bool failed = result == KALTOR_CASE_FAILED;
    // 192 bytes of reason at six bytes an escape, and the numbers.
    char buf[2048];
    kr_text t(buf, sizeof buf);
    t.str(failed ? ">\n      <failure type=\"failed\" message=\""
                 : ">\n      <error type=\"interrupted\" message=\"");
    if (nnumbers > 0) {
      t.str("reports ");
      for (int i = 0; i < nnumbers; i++) {
        if (i > 0) t.str(", ");
        t.num(numbers[i]);
      }
    } else {
      t.str(failed ? "failed" : "interrupted");
    }
    if (reason != nullptr && *reason != 0) {
      t.str(": ");
      t.xml(reason);
    }
    t.str("\">");
    body_append(buf, t.n);
    for (int i = 0; i < nnotes; i++) {
      char line[kNoteText + 16];
      kr_text l(line, sizeof line);
      if (notes[i].number != 0) {
        l.num(notes[i].number);
        l.str(": ");
      }
      l.str(notes[i].text);
      l.ch('\n');
      char esc[6 * sizeof line];
      kr_text e(esc, sizeof esc);
      e.xml(line);
      body_append(esc, e.n);
    }
    const char* end = failed ? "</failure>\n    </testcase>\n" : "</error>\n    </testcase>\n";
    body_append(end, strlen(end));
  } else if (result == KALTOR_CASE_NOT_RUN) {
    char buf[1280];
    kr_text t(buf, sizeof buf);
    t.str(">\n      <skipped message=\"");
    t.xml(reason);
    t.str("\"/>\n    </testcase>\n");
    body_append(buf, t.n);
  }
  g_junit_tests++;
  if (result == KALTOR_CASE_FAILED) g_junit_failures++;
  if (result == KALTOR_CASE_INTERRUPTED) g_junit_errors++;
  if (result == KALTOR_CASE_NOT_RUN) g_junit_skipped++;
  g_junit_time += duration;
}

int kr_junit_set_path(const char* path) {
  if (kr_check_report_path("--junit", "report file", path, sizeof g_junit_path - 32) != 0) return 1;
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", path);
  char* slash = strrchr(dir, '/');
  if (slash == nullptr)
    snprintf(dir, sizeof dir, ".");
  else if (slash == dir)
    dir[1] = 0;
  else
    *slash = 0;
  if (g_body_fd >= 0) close(g_body_fd);
  g_body_fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (g_body_fd < 0) {
    const int e = errno;
    // A file system without unnamed files: the cases are kept in memory.
    // Any other error means the directory does not take the report.
    if (e != EOPNOTSUPP && e != EISDIR && e != EINVAL) {
      zel_message(2, ZEL_ERROR, nullptr, MSG_FILE_OPEN, path, strerror(e));
      return 1;
    }
    if (access(dir, W_OK | X_OK) != 0) {
      zel_message(2, ZEL_ERROR, nullptr, MSG_FILE_OPEN, path, strerror(errno));
      return 1;
    }
  }
  snprintf(g_junit_path, sizeof g_junit_path, "%s", path);
  g_junit = true;
  g_body_len = 0;
  g_body_cut = false;
  g_junit_tests = g_junit_failures = g_junit_errors = g_junit_skipped = 0;
  g_junit_time = 0;
  return 0;
}

void kr_junit_reset() {
  g_junit = false;
  if (g_body_fd >= 0) close(g_body_fd);
  g_body_fd = -1;
  g_body_len = 0;
  g_body_cut = false;
  g_junit_tests = g_junit_failures = g_junit_errors = g_junit_skipped = 0;
  g_junit_time = 0;
}
