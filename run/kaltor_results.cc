// The results of a run: case lines, the summary, the run, case and summary
// records of -j, and the JUnit report. See kaltor_results.h.
//
// The ending may come from a signal handler on any thread, so what the
// ending writes is built here with a small formatter of our own (no stdio,
// no allocation) and the reporters' state is guarded by a flag that a
// signal handler only tries for a while: a handler that interrupted the
// holder itself gives up and the run ends without the summary.
#include "kaltor_results.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kaltor.h"
#include "kaltor_msg.h"
#include "kaltor_version.h"
#include "platform_sysinfo.h"
#include "zeltest.h"

namespace {

// ---------------------------------------------------------------------------
// A text built in a caller's buffer; bytes that do not fit are dropped.
// Async-signal-safe.
struct kr_text {
  char* p;
  size_t size;
  size_t n = 0;
  bool cut = false;
  kr_text(char* buf, size_t sz) : p(buf), size(sz) {
    if (size > 0) p[0] = 0;
  }
  void ch(char c) {
    if (n + 1 < size) {
      p[n++] = c;
      p[n] = 0;
    } else {
      cut = true;
    }
  }
  void str(const char* s) {
    if (s == nullptr) s = "";
    while (*s != 0) ch(*s++);
  }
  void uint(unsigned long long v, int width = 0) {
    char tmp[24];
    int k = 0;
    do {
      tmp[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (k < width) tmp[k++] = '0';
    while (k > 0) ch(tmp[--k]);
  }
  void num(long long v) {
    if (v < 0) {
      ch('-');
      uint(0ULL - static_cast<unsigned long long>(v));
    } else {
      uint(static_cast<unsigned long long>(v));
    }
  }
  // Seconds with three decimals.
  void secs(double s) {
    long long ms = s > 0 ? static_cast<long long>(s * 1000.0 + 0.5) : 0;
    uint(static_cast<unsigned long long>(ms / 1000));
    ch('.');
    uint(static_cast<unsigned long long>(ms % 1000), 3);
  }
  void pad(size_t col) {
    while (n < col && n + 1 < size) ch(' ');
  }
  // A JSON string, whole or not at all.
  void json(const char* s) {
    if (s == nullptr) {
      str("null");
      return;
    }
    if (!zel_json_quote(p, size, &n, s)) cut = true;
  }
  // Text for XML attributes and content: the five escapes; control
  // characters other than tab and newline, and bytes beyond ASCII, become
  // '?', so that the document is well-formed whatever a report printed.
  void xml(const char* s) {
    if (s == nullptr) return;
    for (; *s != 0; ++s) {
      unsigned char c = static_cast<unsigned char>(*s);
      switch (c) {
        case '&': str("&amp;"); break;
        case '<': str("&lt;"); break;
        case '>': str("&gt;"); break;
        case '"': str("&quot;"); break;
        case '\'': str("&apos;"); break;
        default:
          if ((c < 0x20 && c != '\t' && c != '\n') || c >= 0x7f)
            ch('?');
          else
            ch(static_cast<char>(c));
      }
    }
  }
};

// The CPU ids of a mask as "0-7,12".
void put_cpu_list(kr_text& t, const uint64_t* cpus) {
  const int bits = 64 * KALTOR_CASE_CPU_WORDS;
  auto has = [cpus](int id) { return ((cpus[id / 64] >> (id % 64)) & 1) != 0; };
  bool first = true;
  for (int id = 0; id < bits; id++) {
    if (!has(id)) continue;
    int last = id;
    while (last + 1 < bits && has(last + 1)) last++;
    if (!first) t.ch(',');
    first = false;
    t.uint(static_cast<unsigned>(id));
    if (last != id) {
      t.ch('-');
      t.uint(static_cast<unsigned>(last));
    }
    id = last;
  }
}

// The same ids as a JSON array.
void put_cpu_array(kr_text& t, const uint64_t* cpus) {
  t.ch('[');
  bool first = true;
  for (int id = 0; id < 64 * KALTOR_CASE_CPU_WORDS; id++) {
    if (((cpus[id / 64] >> (id % 64)) & 1) == 0) continue;
    if (!first) t.ch(',');
    first = false;
    t.uint(static_cast<unsigned>(id));
  }
  t.ch(']');
}

void mask_of(const int* ids, int n, uint64_t* cpus) {
  for (int w = 0; w < KALTOR_CASE_CPU_WORDS; w++) cpus[w] = 0;
  for (int i = 0; i < n; i++)
    if (ids[i] >= 0 && ids[i] < 64 * KALTOR_CASE_CPU_WORDS)
      cpus[ids[i] / 64] |= uint64_t{1} << (ids[i] % 64);
}

double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Local time as ISO 8601 with milliseconds and the UTC offset.
void iso_time(double wall, char* out, size_t size) {
  time_t sec = static_cast<time_t>(wall);
  int ms = static_cast<int>((wall - static_cast<double>(sec)) * 1000.0);
  if (ms < 0) ms = 0;
  if (ms > 999) ms = 999;
  tm local{};
  localtime_r(&sec, &local);
  long off = local.tm_gmtoff;
  long a = off < 0 ? -off : off;
  snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
           (local.tm_year + 1900) % 10000, (local.tm_mon + 1) % 100, local.tm_mday % 100,
           local.tm_hour % 100, local.tm_min % 100, local.tm_sec % 100, ms, off < 0 ? '-' : '+',
           static_cast<int>(a / 3600 % 100), static_cast<int>(a / 60 % 60));
}

const char* result_word(int result) {
  switch (result) {
    case KALTOR_CASE_PASSED: return "passed";
    case KALTOR_CASE_FAILED: return "failed";
    case KALTOR_CASE_NOT_RUN: return "not run";
    default: return "running";
  }
}

// ---------------------------------------------------------------------------
// State.

constexpr int kNotesMax = 4;       // report texts kept per case, for JUnit
constexpr int kNoteText = 240;
constexpr int kRowsMax = 128;      // distinct cases of a run
struct kr_note {
  int number;
  char text[kNoteText];
};

// The running case as the reporters know it: its record at the beginning
// (what an ending by signal reports), its start time, the reports raised.
struct kr_running {
  bool active;
  kaltor_case_record rec;
  char start_iso[64];
  int numbers[KALTOR_CASE_REPORTS_MAX];
  int nnumbers;
  kr_note notes[kNotesMax];
  int nnotes;
};

// One row of the summary: a case over every pass and try.
struct kr_row {
  const char* cls;
  const char* method;
  const char* tcase;
  int runs, passed, failed, not_run;
  double duration_s;
  bool has_count;
  unsigned long long count;
  const char* count_name;
  const char* reason;  // unreached rows only (static text)
};

std::atomic_flag g_busy = ATOMIC_FLAG_INIT;
kr_running g_run;
kr_row g_rows[kRowsMax];
int g_nrows = 0;
int g_max_pass = 0;
std::atomic<bool> g_finished{false};
std::atomic<bool> g_started{false};  // the run began (its run record): -h and rejections have no summary
bool g_registered = false;

// The run record's long-run fields.
double g_duration_s = -1;
bool g_keep_going = false;
int g_retest = 0;
char g_host[256];
char g_run_start_iso[64];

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
int g_junit_tests = 0, g_junit_failures = 0, g_junit_skipped = 0;
double g_junit_time = 0;

// Takes the state. In a signal handler the holder may be the interrupted
// thread itself: the wait is bounded there (false: not taken).
bool lock_state() {
  const bool in_signal = zel_ending_by_signal();
  const timespec step{0, 1000000};
  for (int i = 0; g_busy.test_and_set(std::memory_order_acquire); i++) {
    if (in_signal) {
      if (i >= 200) return false;
      nanosleep(&step, nullptr);
    } else {
      sched_yield();
    }
  }
  return true;
}
void unlock_state() { g_busy.clear(std::memory_order_release); }

// A child made by fork has only the forking thread: a flag another thread
// held at the fork would stay held there for ever.
void clear_state_in_child() { g_busy.clear(std::memory_order_relaxed); }

kr_row* row_for(const char* cls, const char* method, const char* tcase) {
  for (int i = 0; i < g_nrows; i++)
    if (strcmp(g_rows[i].method, method) == 0 && strcmp(g_rows[i].tcase, tcase) == 0)
      return &g_rows[i];
  if (g_nrows >= kRowsMax) return nullptr;
  kr_row* r = &g_rows[g_nrows++];
  *r = kr_row{};
  r->cls = cls;
  r->method = method;
  r->tcase = tcase;
  return r;
}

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

// One JUnit test case.
void junit_case(const char* cls, const char* method, const char* tcase, int pass, int try_no,
                double duration, int result, const char* reason, const kr_note* notes, int nnotes,
                const int* numbers, int nnumbers) {
  if (!g_junit) return;
  char buf[8192];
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
  // Built so that a cut still closes the element: the texts are the part
  // that may be shortened.
  if (result == KALTOR_CASE_FAILED) {
    t.str(">\n      <failure type=\"failed\" message=\"");
    if (nnumbers > 0) {
      t.str("reports ");
      for (int i = 0; i < nnumbers; i++) {
        if (i > 0) t.str(", ");
        t.num(numbers[i]);
      }
    } else {
      t.str("failed");
    }
    if (reason != nullptr && *reason != 0) {
      t.str(": ");
      t.xml(reason);
    }
    t.str("\">");
    // At most kNotesMax texts of kNoteText bytes, six bytes an escape:
    // they always fit the buffer.
    for (int i = 0; i < nnotes; i++) {
      char line[kNoteText + 16];
      kr_text l(line, sizeof line);
      l.num(notes[i].number);
      l.str(": ");
      l.str(notes[i].text);
      l.ch('\n');
      t.xml(line);
    }
    t.str("</failure>\n    </testcase>\n");
  } else if (result == KALTOR_CASE_NOT_RUN) {
    t.str(">\n      <skipped message=\"");
    t.xml(reason);
    t.str("\"/>\n    </testcase>\n");
  } else {
    t.str("/>\n");
  }
  if (t.cut) return;  // a case element is whole or absent
  body_append(buf, t.n);
  g_junit_tests++;
  if (result == KALTOR_CASE_FAILED) g_junit_failures++;
  if (result == KALTOR_CASE_NOT_RUN) g_junit_skipped++;
  g_junit_time += duration;
}

// ---------------------------------------------------------------------------
// A case that ended: its line, its record, its row and its JUnit entry.
// Called with the state held; writes nothing to the output (the caller does,
// after the state is let go).
struct kr_ended {
  kaltor_case_record rec;
  char start_iso[64];
  int numbers[KALTOR_CASE_REPORTS_MAX];
  int nnumbers;
};

void account_end(const kaltor_case_record& c, kr_ended* out) {
  out->rec = c;
  memcpy(out->start_iso, g_run.start_iso, sizeof out->start_iso);
  out->nnumbers = 0;
  auto add = [out](int number) {
    for (int i = 0; i < out->nnumbers; i++)
      if (out->numbers[i] == number) return;
    if (out->nnumbers < KALTOR_CASE_REPORTS_MAX) out->numbers[out->nnumbers++] = number;
  };
  for (int i = 0; i < c.nreports; i++) add(c.reports[i]);
  for (int i = 0; i < g_run.nnumbers; i++) add(g_run.numbers[i]);

  if (c.pass > g_max_pass) g_max_pass = c.pass;
  kr_row* r = row_for(c.cls, c.method, c.tcase);
  if (r != nullptr) {
    r->runs++;
    if (c.result == KALTOR_CASE_PASSED) r->passed++;
    else if (c.result == KALTOR_CASE_NOT_RUN) r->not_run++;
    else r->failed++;
    r->duration_s += c.duration_s;
    if (c.has_count) {
      r->has_count = true;
      r->count += c.count;
      r->count_name = c.count_name;
    }
  }
  junit_case(c.cls, c.method, c.tcase, c.pass, c.try_no, c.duration_s, c.result, c.reason,
             g_run.notes, g_run.nnotes, out->numbers, out->nnumbers);
  g_run.active = false;
}

void write_ended(const kr_ended& e) {
  const kaltor_case_record& c = e.rec;
  char line[1024];
  kr_text t(line, sizeof line);
  if (c.pass > 1 || c.try_no > 1 || g_duration_s >= 0) {
    t.str("Pass ");
    t.uint(static_cast<unsigned>(c.pass));
    if (c.try_no > 1) {
      t.str(" try ");
      t.uint(static_cast<unsigned>(c.try_no));
    }
    t.str(": case ");
  } else {
    t.str("Case ");
  }
  t.str(result_word(c.result));
  t.str(": ");
  t.str(c.cls);
  t.str(" / ");
  t.str(c.method);
  t.str(" / ");
  t.str(c.tcase);
  t.str(" on CPUs ");
  put_cpu_list(t, c.cpus);
  t.str(", ");
  t.secs(c.duration_s);
  t.str(" s");
  if (c.has_count) {
    t.str(", ");
    t.uint(c.count);
    t.ch(' ');
    t.str(c.count_name);
  }
  if (c.result == KALTOR_CASE_NOT_RUN || (c.reason[0] != 0)) {
    t.str(" (");
    t.str(c.reason[0] != 0 ? c.reason : "no reason given");
    t.ch(')');
  }
  if (e.nnumbers > 0) {
    t.str(", reports ");
    for (int i = 0; i < e.nnumbers; i++) {
      if (i > 0) t.str(", ");
      t.num(e.numbers[i]);
    }
  }
  zel_message_text(0, ZEL_INFO, test_name, MSG_CASE_LINE, line);

  if (!zel_json_output()) return;
  char cpus[8192];
  kr_text ct(cpus, sizeof cpus);
  put_cpu_array(ct, c.cpus);
  char reports[256];
  kr_text rt(reports, sizeof reports);
  rt.ch('[');
  for (int i = 0; i < e.nnumbers; i++) {
    if (i > 0) rt.ch(',');
    rt.num(e.numbers[i]);
  }
  rt.ch(']');
  const zel_field f[] = {
      {"pass", ZEL_FIELD_INT, nullptr, c.pass, 0},
      {"try", ZEL_FIELD_INT, nullptr, c.try_no > 0 ? c.try_no : 1, 0},
      {"class", ZEL_FIELD_STRING, c.cls, 0, 0},
      {"method", ZEL_FIELD_STRING, c.method, 0, 0},
      {"case", ZEL_FIELD_STRING, c.tcase, 0, 0},
      {"cpus", ZEL_FIELD_JSON, ct.cut ? "[]" : cpus, 0, 0},
      {"start", ZEL_FIELD_STRING, e.start_iso, 0, 0},
      {"duration_s", ZEL_FIELD_SECONDS, nullptr, 0, c.duration_s},
      {"result", ZEL_FIELD_STRING, result_word(c.result), 0, 0},
      {"reason", ZEL_FIELD_STRING, c.reason[0] != 0 ? c.reason : nullptr, 0, 0},
      {"count", c.has_count ? ZEL_FIELD_INT : ZEL_FIELD_NULL, nullptr,
       static_cast<long long>(c.count), 0},
      {"count_name", ZEL_FIELD_STRING, c.has_count ? c.count_name : nullptr, 0, 0},
      {"reports", ZEL_FIELD_JSON, reports, 0, 0},
  };
  zel_write_fields("case", f, static_cast<int>(sizeof f / sizeof f[0]));
}

// ---------------------------------------------------------------------------
// Observers and hooks.

void on_begin(const kaltor_case_record* c) {
  kr_running r{};
  r.active = true;
  r.rec = *c;
  iso_time(c->start_wall, r.start_iso, sizeof r.start_iso);
  if (!lock_state()) return;
  g_run = r;
  unlock_state();
}

void on_end(const kaltor_case_record* c) {
  kr_ended e;
  if (!lock_state()) return;
  account_end(*c, &e);
  unlock_state();
  write_ended(e);
}

const kaltor_case_observer kObserver = {on_begin, on_end};

void on_report(int /*type*/, int number, const char* text) {
  if (!lock_state()) return;
  if (g_run.active) {
    bool known = false;
    for (int i = 0; i < g_run.nnumbers; i++) known = known || g_run.numbers[i] == number;
    if (!known && number != 0 && g_run.nnumbers < KALTOR_CASE_REPORTS_MAX)
      g_run.numbers[g_run.nnumbers++] = number;
    if (g_run.nnotes < kNotesMax) {
      kr_note& n = g_run.notes[g_run.nnotes++];
      n.number = number;
      kr_text t(n.text, sizeof n.text);
      t.str(text);
    }
  }
  unlock_state();
  if (number != 0) kaltor_case_note_report(number);
}

void on_exit_hook() { kaltor_results_finish(); }

int set_junit_option(const char* value) { return kaltor_results_set_junit(value); }

const zel_long_option kOptions[] = {
    {"junit", 0, "FILE",
     "write a JUnit XML report of the test cases to FILE at the end of the run (also of a "
     "failed one)",
     set_junit_option},
};

// ---------------------------------------------------------------------------
// The end of the run.

const char* const kClassKeys[5] = {KALTOR_CLASS_XCALL, KALTOR_CLASS_ECACHE, KALTOR_CLASS_IOCACHE,
                                   KALTOR_CLASS_SHM, KALTOR_CLASS_SYNC};

// The rows of the summary, in the order of the matrix: every selected case,
// with those that never came up as not run, then any other case that ran.
int summary_rows(const kr_row* rows, int nrows, kr_row* out, int max, const char* unreached) {
  int k = 0;
  bool used[kRowsMax] = {};
  for (int c = 0; c < mp_tstmatrix.nchildren && c < 5; c++) {
    const mp_node* cls = &mp_tstmatrix.children.nodes[c];
    const unsigned char* enable = mp_test_enable[c];
    if (cls->children.nodes == nullptr || enable == nullptr) continue;
    for (int m = 0; m < cls->nchildren; m++) {
      if (enable[m] == 0) continue;
      const mp_node* mtd = &cls->children.nodes[m];
      if (mtd->name == nullptr || mtd->children.cases == nullptr) continue;
      for (int t = 0; t < mtd->nchildren && k < max; t++) {
        const char* tcase = mtd->children.cases[t].name;
        if (tcase == nullptr || !kaltor_case_selected(mtd->name, tcase)) continue;
        int found = -1;
        for (int i = 0; i < nrows && found < 0; i++)
          if (!used[i] && strcmp(rows[i].method, mtd->name) == 0 && strcmp(rows[i].tcase, tcase) == 0)
            found = i;
        if (found >= 0) {
          used[found] = true;
          out[k++] = rows[found];
        } else {
          kr_row r{};
          r.cls = kClassKeys[c];
          r.method = mtd->name;
          r.tcase = tcase;
          r.not_run = 1;
          r.reason = unreached;
          out[k++] = r;
        }
      }
    }
  }
  for (int i = 0; i < nrows && k < max; i++)
    if (!used[i]) out[k++] = rows[i];
  return k;
}

const char* row_result(const kr_row& r) {
  if (r.failed > 0) return "failed";
  if (r.passed > 0) return "passed";
  return "not run";
}

void write_summary(const kr_row* rows, int n, int passes, int status) {
  int passed = 0, failed = 0, not_run = 0;
  double total_s = 0;
  for (int i = 0; i < n; i++) {
    passed += rows[i].passed;
    failed += rows[i].failed;
    not_run += rows[i].not_run;
    total_s += rows[i].duration_s;
  }
  char line[1024];
  {
    kr_text t(line, sizeof line);
    t.str("Summary: ");
    t.uint(static_cast<unsigned>(n));
    t.str(n == 1 ? " case" : " cases");
    t.str(" selected, ");
    t.uint(static_cast<unsigned>(passes));
    t.str(passes == 1 ? " pass" : " passes");
    zel_message_text(0, ZEL_INFO, test_name, MSG_SUMMARY_LINE, line);
  }
  {
    kr_text t(line, sizeof line);
    t.str("  result   runs passed failed not-run   time (s)  count");
    t.pad(78);
    t.str("class / method / case");
    zel_message_text(0, ZEL_INFO, test_name, MSG_SUMMARY_LINE, line);
  }
  for (int i = 0; i < n; i++) {
    const kr_row& r = rows[i];
    kr_text t(line, sizeof line);
    t.str("  ");
    t.str(row_result(r));
    t.pad(9);
    auto col = [&t](int v, size_t end) {
      char b[16];
      kr_text x(b, sizeof b);
      x.num(v);
      t.pad(end - x.n);
      t.str(b);
    };
    col(r.runs, 15);
    col(r.passed, 22);
    col(r.failed, 29);
    col(r.not_run, 37);
    char s[24];
    kr_text x(s, sizeof s);
    x.secs(r.duration_s);
    t.pad(48 - x.n);
    t.str(s);
    t.str("  ");
    if (r.has_count) {
      t.uint(r.count);
      t.ch(' ');
      t.str(r.count_name);
    } else {
      t.ch('-');
    }
    t.pad(78);
    t.str(r.cls);
    t.str(" / ");
    t.str(r.method);
    t.str(" / ");
    t.str(r.tcase);
    if (r.reason != nullptr) {
      t.str(" (");
      t.str(r.reason);
      t.ch(')');
    }
    zel_message_text(0, ZEL_INFO, test_name, MSG_SUMMARY_LINE, line);
  }
  {
    kr_text t(line, sizeof line);
    t.str("Totals: ");
    t.uint(static_cast<unsigned>(passed));
    t.str(" passed, ");
    t.uint(static_cast<unsigned>(failed));
    t.str(" failed, ");
    t.uint(static_cast<unsigned>(not_run));
    t.str(" not run; ");
    t.secs(total_s);
    t.str(" s in test cases");
    zel_message_text(0, ZEL_INFO, test_name, MSG_SUMMARY_TOTALS, line);
  }

  if (!zel_json_output()) return;
  static char cases[24576];
  kr_text c(cases, sizeof cases);
  c.ch('[');
  for (int i = 0; i < n; i++) {
    const kr_row& r = rows[i];
    char one[1024];
    kr_text o(one, sizeof one);
    if (i > 0) o.ch(',');
    o.str("{\"class\":");
    o.json(r.cls);
    o.str(",\"method\":");
    o.json(r.method);
    o.str(",\"case\":");
    o.json(r.tcase);
    o.str(",\"runs\":");
    o.num(r.runs);
    o.str(",\"passed\":");
    o.num(r.passed);
    o.str(",\"failed\":");
    o.num(r.failed);
    o.str(",\"not_run\":");
    o.num(r.not_run);
    o.str(",\"duration_s\":");
    o.secs(r.duration_s);
    o.str(",\"count\":");
    if (r.has_count)
      o.uint(r.count);
    else
      o.str("null");
    o.ch('}');
    // A case object goes in whole; the array always closes.
    if (!o.cut && c.n + o.n + 2 < sizeof cases) c.str(one);
  }
  c.ch(']');
  char totals[128];
  kr_text tt(totals, sizeof totals);
  tt.str("{\"passed\":");
  tt.num(passed);
  tt.str(",\"failed\":");
  tt.num(failed);
  tt.str(",\"not_run\":");
  tt.num(not_run);
  tt.ch('}');
  const zel_field f[] = {
      {"passes", ZEL_FIELD_INT, nullptr, passes, 0},
      {"cases", ZEL_FIELD_JSON, cases, 0, 0},
      {"totals", ZEL_FIELD_JSON, totals, 0, 0},
      {"result", ZEL_FIELD_STRING, status >= 0 && status <= 255 ? zel_status_word(status) : "failed", 0, 0},
      {"status", ZEL_FIELD_INT, nullptr, status, 0},
  };
  zel_write_fields("summary", f, static_cast<int>(sizeof f / sizeof f[0]));
}

void say_junit_failure(const char* what, int err) {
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
  zel_message_text(0, ZEL_NOTICE, test_name, MSG_JUNIT_FAILED, line);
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

// The report: a new file beside the path, filled and renamed over it, so
// that the path holds either the earlier file or the whole new report.
void write_junit(const kr_row* rows, int n, int status) {
  if (!g_junit) return;
  // The cases that never came up go in as skipped.
  for (int i = 0; i < n; i++)
    if (rows[i].runs == 0 && rows[i].reason != nullptr)
      junit_case(rows[i].cls, rows[i].method, rows[i].tcase, 1, 1, 0, KALTOR_CASE_NOT_RUN,
                 rows[i].reason, nullptr, 0, nullptr, 0);

  // A run that failed with every case passed (the hardware reported
  // errors, the selection was refused, a cleanup failed) must not read as
  // passed: its verdict is a failed test case of its own.
  if (status != 0 && g_junit_failures == 0) {
    char why[96];
    kr_text w(why, sizeof why);
    w.str("the run ended with exit status ");
    w.num(status);
    junit_case("kaltor", "run", "verdict", 1, 1, 0, KALTOR_CASE_FAILED, why, nullptr, 0, nullptr, 0);
  }

  char tmp[4200];
  kr_text p(tmp, sizeof tmp);
  p.str(g_junit_path);
  p.ch('.');
  p.uint(static_cast<unsigned>(getpid()));
  p.str(".tmp");
  if (p.cut) {
    say_junit_failure("the path is too long", 0);
    return;
  }
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    say_junit_failure("cannot create the file beside it", errno);
    return;
  }
  char head[2048];
  kr_text h(head, sizeof head);
  auto counts = [&h]() {
    h.str(" tests=\"");
    h.num(g_junit_tests);
    h.str("\" failures=\"");
    h.num(g_junit_failures);
    h.str("\" errors=\"0\" skipped=\"");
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
  h.xml(g_run_start_iso);
  h.str("\" hostname=\"");
  h.xml(g_host);
  h.str("\">\n    <properties>\n      <property name=\"version\" value=\"" KALTOR_VERSION
        "\"/>\n      <property name=\"status\" value=\"");
  h.num(status);
  h.str("\"/>\n      <property name=\"suboptions\" value=\"");
  h.xml(zel_suboptions());
  h.str("\"/>\n");
  if (g_body_cut) h.str("      <property name=\"cut\" value=\"test cases left out: no room\"/>\n");
  h.str("    </properties>\n");
  bool ok = !h.cut && write_all(fd, head, h.n);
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

// The reason a running case is ended with at the end of the run.
void ending_reason(int status, bool by_signal, char* out, size_t size) {
  kr_text t(out, size);
  if (status == 124) {
    t.str("the time limit ended the run during the case");
  } else if (by_signal) {
    t.str("signal ");
    t.num(status > 128 ? status - 128 : status);
    t.str(" ended the run during the case");
  } else {
    t.str("the run ended during the case (exit status ");
    t.num(status);
    t.ch(')');
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void kaltor_results_init() {
  kaltor_case_observe(&kObserver);
  zel_set_report_hook(on_report);
  zel_add_exit_hook(on_exit_hook);
  if (g_registered) return;  // the option table once per process
  g_registered = true;
  pthread_atfork(nullptr, nullptr, clear_state_in_child);
  zel_add_long_options(kOptions, static_cast<int>(sizeof kOptions / sizeof kOptions[0]));
}

void kaltor_results_withdraw() { g_started.store(false); }

void kaltor_results_set_run_fields(double duration_s, bool keep_going, int retest) {
  g_duration_s = duration_s;
  g_keep_going = keep_going;
  g_retest = retest;
}

void kaltor_results_start() {
  g_started.store(true);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  iso_time(static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9, g_run_start_iso,
           sizeof g_run_start_iso);
  platform_host_name(g_host, sizeof g_host);
  // The seed the random lists use, fixed now so the record can say it.
  if (mp_glblopt.rand_seed == 0) {
    mp_glblopt.rand_seed = static_cast<int>(static_cast<uint32_t>(time(nullptr)));
    mpcons_opt_data.rand_seed = mp_glblopt.rand_seed;
  }
  if (!zel_json_output()) return;
  char kernel[256], model[256];
  platform_kernel_release(kernel, sizeof kernel);
  platform_cpu_model(model, sizeof model);
  const int n = mp_glbldatap != nullptr ? mp_glbldatap->num_selected : 0;
  uint64_t mask[KALTOR_CASE_CPU_WORDS];
  mask_of(n > 0 ? mp_glbldatap->selected_ids : nullptr, n, mask);
  // The selection in its own order (M=3 2 selects CPU 3 first).
  static char cpus[8192];
  kr_text a(cpus, sizeof cpus);
  a.ch('[');
  for (int i = 0; i < n; i++) {
    if (i > 0) a.ch(',');
    a.num(mp_glbldatap->selected_ids[i]);
  }
  a.ch(']');
  static char selection[8192];
  kr_text s(selection, sizeof selection);
  put_cpu_list(s, mask);
  const zel_field f[] = {
      {"version", ZEL_FIELD_STRING, KALTOR_VERSION, 0, 0},
      {"host", ZEL_FIELD_STRING, g_host, 0, 0},
      {"kernel", ZEL_FIELD_STRING, kernel, 0, 0},
      {"cpu_model", ZEL_FIELD_STRING, model[0] != 0 ? model : nullptr, 0, 0},
      {"cpus", ZEL_FIELD_JSON, a.cut ? "[]" : cpus, 0, 0},
      {"selection", ZEL_FIELD_STRING, selection, 0, 0},
      {"suboptions", ZEL_FIELD_STRING, zel_suboptions(), 0, 0},
      {"seed", ZEL_FIELD_INT, nullptr, static_cast<long long>(static_cast<uint32_t>(mp_glblopt.rand_seed)), 0},
      {"duration_s", g_duration_s >= 0 ? ZEL_FIELD_SECONDS : ZEL_FIELD_NULL, nullptr, 0,
       g_duration_s},
      {"keep_going", ZEL_FIELD_BOOL, nullptr, g_keep_going ? 1 : 0, 0},
      {"retest", ZEL_FIELD_INT, nullptr, g_retest, 0},
  };
  zel_write_fields("run", f, static_cast<int>(sizeof f / sizeof f[0]));
}

void kaltor_results_finish() {
  if (!g_started.load() || g_finished.exchange(true)) return;
  int status = zel_ending_exit_status();
  if (status < 0) status = 0;
  const bool by_signal = zel_ending_by_signal();
  char reason[160];
  ending_reason(status, by_signal, reason, sizeof reason);

  if (!by_signal) {
    kaltor_case_record running;
    if (kaltor_case_snapshot(&running)) kaltor_case_end(KALTOR_CASE_FAILED, reason);
  }

  static kr_row rows[kRowsMax];
  static kr_row out[kRowsMax];
  if (!lock_state()) return;  // a signal on the thread that holds the state: no summary
  kr_ended ended;
  bool was_running = false;
  if (by_signal && g_run.active) {
    // The case a signal cut: reported from what its beginning said.
    kaltor_case_record c = g_run.rec;
    c.duration_s = monotonic_seconds() - c.start_mono;
    c.result = KALTOR_CASE_FAILED;
    kr_text t(c.reason, sizeof c.reason);
    t.str(reason);
    account_end(c, &ended);
    was_running = true;
  }
  const int nrows = g_nrows;
  memcpy(rows, g_rows, sizeof(kr_row) * static_cast<size_t>(nrows));
  const int passes = g_max_pass;
  unlock_state();
  if (was_running) write_ended(ended);

  const char* unreached =
      status == 0 ? "not run by its method" : "not reached: the run stopped before it";
  const int n = summary_rows(rows, nrows, out, kRowsMax, unreached);
  // The report first, so that the summary ends right before the final line.
  if (lock_state()) {
    write_junit(out, n, status);
    unlock_state();
  }
  write_summary(out, n, passes, status);
}

int kaltor_results_set_junit(const char* path) {
  if (path == nullptr || *path == 0) {
    zel_printf(2, ZEL_ERROR, nullptr, "--junit needs the path of the report file");
    return 1;
  }
  if (strlen(path) >= sizeof g_junit_path - 32) {
    zel_printf(2, ZEL_ERROR, nullptr, "--junit %.80s...: the path is too long", path);
    return 1;
  }
  struct stat st{};
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_FILE_OPEN, path, "it is a directory");
    return 1;
  }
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
  g_junit_tests = g_junit_failures = g_junit_skipped = 0;
  g_junit_time = 0;
  return 0;
}

void kaltor_results_reset_for_test() {
  g_busy.clear();
  g_run = kr_running{};
  g_nrows = 0;
  g_max_pass = 0;
  g_finished.store(false);
  g_started.store(false);
  g_duration_s = -1;
  g_keep_going = false;
  g_retest = 0;
  g_junit = false;
  if (g_body_fd >= 0) close(g_body_fd);
  g_body_fd = -1;
  g_body_len = 0;
  g_body_cut = false;
  g_junit_tests = g_junit_failures = g_junit_skipped = 0;
  g_junit_time = 0;
}

const char* kaltor_results_cpu_text(const int* ids, int n, char* out, int size) {
  uint64_t mask[KALTOR_CASE_CPU_WORDS];
  mask_of(ids, n, mask);
  kr_text t(out, static_cast<size_t>(size));
  put_cpu_list(t, mask);
  return out;
}
