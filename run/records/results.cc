// The results of a run: the case rows and their accounting, the observers
// of the case record and of the reports, and the ending that writes the
// summary. The writers are text.cc (case lines, summary table), json.cc
// (records) and junit.cc, sharing rows.h. See results.h.
//
// The ending may come from a signal handler on any thread, so what the
// ending writes is built with the text buffer of kr_text.h (no stdio, no
// allocation) and the reporters' state is guarded by a flag that a
// signal handler only tries for a while: a handler that interrupted the
// holder itself gives up and the run ends without the summary.
#include "run/records/results.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mp_testmatrix.h"
#include "mputil.h"
#include "run/kaltor_status.h"
#include "run/records/rows.h"
#include "platform_cpuload.h"
#include "platform_sysinfo.h"
#include "zeltest.h"

namespace {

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

std::atomic_flag g_busy = ATOMIC_FLAG_INIT;
kr_running g_run;
kr_row g_rows[kRowsMax];
int g_nrows = 0;
int g_max_pass = 0;
std::atomic<bool> g_finished{false};
std::atomic<bool> g_started{false};  // the run began (its run record): -h and rejections have no summary
std::atomic<bool> g_began{false};    // the same, and stays set when the run is withdrawn
bool g_registered = false;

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

// Pairs of CPU ids that were neighbours in a ring that passed, one bit a
// pair {a, b} (a > b) at a(a - 1)/2 + b. Written with the state held.
constexpr int kPairIds = 64 * KALTOR_CASE_CPU_WORDS;
uint64_t g_pairs[(kPairIds * (kPairIds - 1) / 2 + 63) / 64];
bool g_rings = false;

void mark_pair(int a, int b) {
  if (a == b || a < 0 || b < 0 || a >= kPairIds || b >= kPairIds) return;
  if (a < b) {
    const int t = a;
    a = b;
    b = t;
  }
  const long bit = static_cast<long>(a) * (a - 1) / 2 + b;
  g_pairs[bit / 64] |= uint64_t{1} << (bit % 64);
}

// A ring case that passed handed a line on between every two neighbours of
// the ring as its workers saw it, the last back to the first. A ring whose
// workers did not say what they saw hands on nothing that can be counted.
void account_ring(const kaltor_case_record& c) {
  if (!c.ring || c.result != KALTOR_CASE_PASSED) return;
  g_rings = true;
  const int n = c.ring_seen_n;
  if (n < 2) return;
  for (int k = 0; k < n; k++) mark_pair(c.ring_seen[k], c.ring_seen[(k + 1) % n]);
}

long long pairs_marked() {
  long long n = 0;
  for (uint64_t w : g_pairs) n += __builtin_popcountll(w);
  return n;
}

// The ticks of the selected CPUs when the run started (/proc/stat).
platform_cpu_tick_sums g_ticks_at_start{};
bool g_ticks_start = false;

// The busy and steal shares of the selected CPUs since the start, in
// percent of all their time (steal included), each -1 when not read.
void shares_now(int* busy_percent, int* steal_percent) {
  *busy_percent = *steal_percent = -1;
  const mp_glbldata_t* g = mp_glbldatap;
  if (!g_ticks_start || g == nullptr || g->num_selected <= 0) return;
  platform_cpu_tick_sums now{};
  if (platform_cpu_ticks(g->selected_ids, g->num_selected, &now) != 0) return;
  const platform_cpu_tick_sums& then = g_ticks_at_start;
  if (now.total <= then.total || now.busy < then.busy || now.steal < then.steal) return;
  const double total = static_cast<double>(now.total - then.total);
  *busy_percent = static_cast<int>(static_cast<double>(now.busy - then.busy) / total * 100.0 + 0.5);
  *steal_percent =
      static_cast<int>(static_cast<double>(now.steal - then.steal) / total * 100.0 + 0.5);
}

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

// ---------------------------------------------------------------------------
// A case that ended: its row and its JUnit entry. Called with the state
// held; writes nothing to the output (the caller does, after the state is
// let go).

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
  out->nnotes = g_run.nnotes;
  memcpy(out->notes, g_run.notes, sizeof(kr_note) * static_cast<size_t>(g_run.nnotes));

  if (c.pass > g_max_pass) g_max_pass = c.pass;
  account_ring(c);
  kr_row* r = row_for(c.cls, c.method, c.tcase);
  if (r != nullptr) {
    r->runs++;
    if (c.pass > r->last_pass) r->last_pass = c.pass;
    if (c.result == KALTOR_CASE_PASSED) r->passed++;
    else if (c.result == KALTOR_CASE_NOT_RUN) r->not_run++;
    else if (c.result == KALTOR_CASE_INTERRUPTED) r->interrupted++;
    else r->failed++;
    r->duration_s += c.duration_s;
    if (c.has_count) {
      r->has_count = true;
      r->count += c.count;
      r->count_name = c.count_name;
    }
  }
  kr_junit_case(c.cls, c.method, c.tcase, c.pass, c.try_no, c.duration_s, c.result, c.reason,
             g_run.notes, g_run.nnotes, out->numbers, out->nnumbers);
  g_run.active = false;
}

// Its line and its record.
void write_ended(const kr_ended& e) {
  kr_write_case_line(e);
  kr_write_case_record(e);
}

// ---------------------------------------------------------------------------
// Observers and hooks.

void on_begin(const kaltor_case_record* c) {
  kr_running r{};
  r.active = true;
  r.rec = *c;
  kr_iso_time(c->start_wall, r.start_iso, sizeof r.start_iso);
  if (!lock_state()) return;
  g_run = r;
  unlock_state();
  // A host cut off during the case is named by this record.
  kr_write_case_start_record(*c, r.start_iso);
}

void on_end(const kaltor_case_record* c) {
  kr_ended e;
  if (!lock_state()) return;
  account_end(*c, &e);
  unlock_state();
  write_ended(e);
}

// A report of the running case (from this process or replayed from the
// child that ran it): its number once, and the first text of each number
// for the JUnit report.
void on_case_report(const kaltor_case_record*, int number, int, const char* text) {
  if (!lock_state()) return;
  if (g_run.active) {
    bool known = false;
    for (int i = 0; i < g_run.nnumbers; i++) known = known || g_run.numbers[i] == number;
    if (!known && number != 0 && g_run.nnumbers < KALTOR_CASE_REPORTS_MAX)
      g_run.numbers[g_run.nnumbers++] = number;
    int unnumbered = 0;
    for (int i = 0; i < g_run.nnotes; i++) unnumbered += g_run.notes[i].number == 0 ? 1 : 0;
    const bool keep = number != 0 ? !known : unnumbered < kNotesUnnumbered;
    if (keep && g_run.nnotes < kNotesMax) {
      kr_note& n = g_run.notes[g_run.nnotes++];
      n.number = number;
      kr_text t(n.text, sizeof n.text);
      t.str(text);
    }
  }
  unlock_state();
}

const kaltor_case_observer kObserver = {on_begin, on_end, on_case_report};

// Every error, and every numbered information line (a data mismatch is
// one), that comes while a case runs is a report of that case. The run
// layer's own lines (case lines, passes, retests: 8200-8299) are not.
void on_report(int type, int number, const char* text) {
  if (type == ZEL_INFO && number >= 8200 && number < 8300) return;
  kaltor_case_note_report_text(number, text);
}

void on_exit_hook() { kaltor_results_finish(); }

int set_junit_option(const char* value) { return kr_junit_set_path(value); }
int set_metrics_option(const char* value) { return kr_metrics_set_path(value); }

const zel_long_option kOptions[] = {
    {"junit", 0, "FILE",
     "write a JUnit XML report of the test cases to FILE at the end of the run (also of a "
     "failed one)",
     set_junit_option},
    {"metrics-file", 0, "FILE",
     "write the run's outcome as Prometheus metrics to FILE at its end, for node_exporter's "
     "textfile collector (name it *.prom in the collector's directory)",
     set_metrics_option},
};

// ---------------------------------------------------------------------------
// The end of the run.

const char* const kClassKeys[5] = {KALTOR_CLASS_XCALL, KALTOR_CLASS_ECACHE, KALTOR_CLASS_IOCACHE,
                                   KALTOR_CLASS_SHM, KALTOR_CLASS_SYNC};

// The cases of a resumed pass that ran in an earlier boot of the burn-in
// (kaltor_results_set_ran_before), and the reason their rows say.
constexpr int kRanBeforeMax = 256;
const char* g_before_method[kRanBeforeMax];
const char* g_before_case[kRanBeforeMax];
int g_nbefore = 0;
char g_before_reason[96];

bool ran_before(const char* method, const char* tcase) {
  for (int i = 0; i < g_nbefore; i++)
    if (strcmp(method, g_before_method[i]) == 0 && strcmp(tcase, g_before_case[i]) == 0) return true;
  return false;
}

// The rows of the summary, in the order of the matrix: every selected case,
// with those that never came up as not run, then any other case that ran.
int summary_rows(const kr_row* rows, int nrows, kr_row* out, int max, const char* unreached) {
  int k = 0;
  bool used[kRowsMax] = {};
  for (int c = 0; c < MP_NUM_CLASSES; c++) {
    const mp_node* cls = &mp_classes[c];
    const unsigned char* enable = mp_test_enable[c];
    if (cls->children.nodes == nullptr || enable == nullptr) continue;
    for (int m = 0; m < cls->nchildren; m++) {
      if (enable[m] == 0) continue;
      const mp_node* mtd = &cls->children.nodes[m];
      if (mtd->name == nullptr || mtd->children.cases == nullptr) continue;
      for (int t = 0; t < mtd->nchildren && k < max; t++) {
        const char* tcase = mtd->children.cases[t].name;
        if (tcase == nullptr || !kaltor_case_in_selection(mtd->name, tcase)) continue;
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
          r.reason = ran_before(mtd->name, tcase) ? g_before_reason : unreached;
          out[k++] = r;
        }
      }
    }
  }
  for (int i = 0; i < nrows && k < max; i++)
    if (!used[i]) out[k++] = rows[i];
  return k;
}

kr_totals totals_of(const kr_row* rows, int n) {
  kr_totals t{};
  for (int i = 0; i < n; i++) {
    t.passed += rows[i].passed;
    t.failed += rows[i].failed;
    t.not_run += rows[i].not_run;
    t.interrupted += rows[i].interrupted;
    t.duration_s += rows[i].duration_s;
  }
  return t;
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
  // A run of kaltor_main in a process that ran one already (the
  // self-test's children) has its own command line: the report files of
  // the first are not its own (the JUnit body file is shared with it).
  kr_metrics_reset();
  kr_junit_reset();
  zel_set_status_word(KALTOR_STATUS_REPORT_FILE, "report file not written");
  kaltor_case_observe(&kObserver);
  zel_set_report_hook(on_report);
  zel_add_exit_hook(on_exit_hook);
  if (g_registered) return;  // the option table once per process
  g_registered = true;
  pthread_atfork(nullptr, nullptr, clear_state_in_child);
  zel_add_long_options(kOptions, static_cast<int>(sizeof kOptions / sizeof kOptions[0]));
}

void kaltor_results_withdraw() { g_started.store(false); }

int kaltor_results_set_junit(const char* path) { return kr_junit_set_path(path); }

void kaltor_results_set_interrupted() { kr_interrupted = true; }

void kaltor_results_set_hardware_reader(int (*reader)(const char**, long long*, int)) {
  kr_metrics_hardware = reader;
}

void kaltor_results_set_map(int pairs, int pairs_measured, int outliers) {
  kr_metrics_set_map(pairs, pairs_measured, outliers);
}

void kaltor_results_add_map_band(const char* group, int band, double median_ns, int pairs) {
  kr_metrics_add_band(group, band, median_ns, pairs);
}

void kaltor_results_set_injected(const char* name, const char* fault) {
  kr_injected = name;
  kr_injected_fault = fault;
}

void kaltor_results_set_run_fields(double duration_s, bool keep_going, int retest) {
  kr_duration_s = duration_s;
  kr_keep_going = keep_going;
  kr_retest = retest;
}

void kaltor_results_set_ran_before(const char* const* methods, const char* const* cases, int n,
                                   int pass) {
  g_nbefore = 0;
  for (int i = 0; i < n && g_nbefore < kRanBeforeMax; i++) {
    g_before_method[g_nbefore] = methods[i];
    g_before_case[g_nbefore] = cases[i];
    g_nbefore++;
  }
  kr_text t(g_before_reason, sizeof g_before_reason);
  t.str("ran in pass ");
  t.num(pass);
  t.str(" before the machine went away");
}

void kaltor_results_set_run_id(const char* run_id, int boot) {
  kr_text t(kr_run_id, sizeof kr_run_id);
  t.str(run_id);
  kr_boot = boot > 0 ? boot : 1;
}

void kaltor_results_start() {
  g_started.store(true);
  g_began.store(true);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  kr_run_start_wall = static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
  kr_iso_time(static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9, kr_run_start_iso,
           sizeof kr_run_start_iso);
  platform_host_name(kr_host, sizeof kr_host);
  const mp_glbldata_t* g = mp_glbldatap;
  g_ticks_start = g != nullptr && g->num_selected > 0 &&
                  platform_cpu_ticks(g->selected_ids, g->num_selected, &g_ticks_at_start) == 0;
  // The seed the random lists use, fixed now so the record can say it.
  if (mp_glblopt.rand_seed == 0) {
    mp_glblopt.rand_seed = static_cast<int>(static_cast<uint32_t>(time(nullptr)));
    mpcons_opt_data.rand_seed = mp_glblopt.rand_seed;
  }
  kr_write_run_record();
}

// The final status as far as the ending knows it: a run that passed ends
// with a status raised before or during the ending (a report file not
// written, the previous run ended with the machine), as the final line says.
int verdict_of(int status) {
  const int raised = zel_ending_raised_status();
  return status == 0 && raised != 0 ? raised : status;
}

void kaltor_results_finish() {
  if (!g_started.load()) {
    // Withdrawn (the map alone, the self-test): no cases of its own, but the
    // metrics file still says how the run ended.
    if (g_began.load() && !g_finished.exchange(true)) {
      int status = zel_ending_exit_status();
      if (status < 0) status = 0;
      const int nsel = mp_glbldatap != nullptr ? mp_glbldatap->num_selected : 0;
      kr_figures.pairs_total = static_cast<long long>(nsel) * (nsel - 1) / 2;
      shares_now(&kr_figures.busy_percent, &kr_figures.steal_percent);
      kr_write_metrics(nullptr, 0, 0, verdict_of(status));
    }
    return;
  }
  if (g_finished.exchange(true)) return;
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
    // The case a signal cut: reported from what its beginning said, with
    // the reports it raised; interrupted, not failed.
    kaltor_case_record c = g_run.rec;
    c.duration_s = kr_monotonic_seconds() - c.start_mono;
    c.result = KALTOR_CASE_INTERRUPTED;
    kr_text t(c.reason, sizeof c.reason);
    t.str(reason);
    account_end(c, &ended);
    was_running = true;
  }
  const int nrows = g_nrows;
  memcpy(rows, g_rows, sizeof(kr_row) * static_cast<size_t>(nrows));
  const int passes = g_max_pass;
  const int nsel = mp_glbldatap != nullptr ? mp_glbldatap->num_selected : 0;
  kr_figures.pairs_adjacent = pairs_marked();
  kr_figures.pairs_total = static_cast<long long>(nsel) * (nsel - 1) / 2;
  kr_figures.rings = g_rings;
  shares_now(&kr_figures.busy_percent, &kr_figures.steal_percent);
  unlock_state();
  if (was_running) write_ended(ended);

  const char* unreached =
      status == 0 ? "not run by its method" : "not reached: the run stopped before it";
  const int n = summary_rows(rows, nrows, out, kRowsMax, unreached);
  // The cases of the last pass that it did not reach (an interrupt, a
  // failure that stopped the run): not run in that pass.
  static char cut_reason[96];
  {
    kr_text t(cut_reason, sizeof cut_reason);
    t.str("not reached in pass ");
    t.num(passes);
    t.str(": the run stopped before it");
  }
  bool any_not_passed = false;
  for (int i = 0; i < n; i++) {
    kr_row& r = out[i];
    if (r.runs > 0 && r.last_pass < passes) {
      r.not_run++;
      r.cut_pass = passes;
      r.reason = cut_reason;
    }
    any_not_passed = any_not_passed || r.failed > 0 || r.not_run > 0 || r.interrupted > 0;
  }
  // The report first, so that the summary ends right before the final line.
  // A status raised before the ending (the previous run ended with the
  // machine) is the verdict of a run that passed, as the final line says.
  const int verdict = verdict_of(status);
  const kr_totals totals = totals_of(out, n);
  if (lock_state()) {
    kr_write_junit(out, n, verdict);
    unlock_state();
  }
  // After the JUnit report, so that one not written is in its status.
  kr_write_metrics(out, n, passes, verdict_of(status));
  // A run refused before any case (too few CPUs) lists no rows of cases
  // it never meant to reach; a single pass that passed whole has said
  // everything in its case lines, and ends with the totals alone.
  const bool refused = nrows == 0 && status == KALTOR_STATUS_FEW_CPUS;
  if (!refused) kr_write_summary_table(out, n, passes, totals, passes > 1 || any_not_passed || status != 0);
  kr_write_summary_record(out, n, passes, totals, verdict);
}

void kaltor_results_reset_for_test() {
  g_busy.clear();
  g_run = kr_running{};
  g_nrows = 0;
  g_max_pass = 0;
  g_finished.store(false);
  g_started.store(false);
  g_began.store(false);
  kr_run_start_wall = 0;
  kr_metrics_reset();
  kr_metrics_hardware = nullptr;
  memset(g_pairs, 0, sizeof g_pairs);
  g_rings = false;
  g_ticks_start = false;
  kr_figures = kr_run_figures{0, 0, false, -1, -1};
  kr_duration_s = -1;
  kr_keep_going = false;
  kr_retest = 0;
  kr_run_id[0] = 0;
  kr_boot = 1;
  g_nbefore = 0;
  kr_interrupted = false;
  kr_injected = kr_injected_fault = nullptr;
  kr_junit_reset();
}

std::string kaltor_results_pairs_hex(const int* ids, int n, long long* count) {
  *count = 0;
  if (n < 2) return "";
  const long long bits = static_cast<long long>(n) * (n - 1) / 2;
  std::string hex(static_cast<size_t>((bits + 3) / 4), '0');
  std::vector<unsigned char> nibbles(hex.size(), 0);
  if (!lock_state()) return hex;
  for (int i = 1; i < n; i++)
    for (int j = 0; j < i; j++) {
      int a = ids[i], b = ids[j];
      if (a < b) std::swap(a, b);
      if (a == b || b < 0 || a >= kPairIds) continue;
      const long bit = static_cast<long>(a) * (a - 1) / 2 + b;
      if ((g_pairs[bit / 64] >> (bit % 64) & 1) == 0) continue;
      const long long k = static_cast<long long>(i) * (i - 1) / 2 + j;
      nibbles[static_cast<size_t>(k / 4)] |= static_cast<unsigned char>(1u << (k % 4));
      ++*count;
    }
  unlock_state();
  for (size_t d = 0; d < hex.size(); d++) hex[d] = "0123456789abcdef"[nibbles[d]];
  return hex;
}

int kaltor_results_add_pairs_hex(const int* ids, int n, const char* hex) {
  if (n < 2 || hex == nullptr) return n < 2 && hex != nullptr && hex[0] == 0 ? 0 : -1;
  const long long bits = static_cast<long long>(n) * (n - 1) / 2;
  if (static_cast<long long>(strlen(hex)) != (bits + 3) / 4) return -1;
  for (const char* p = hex; *p != 0; p++)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return -1;
  int added = 0;
  if (!lock_state()) return -1;
  for (int i = 1; i < n; i++)
    for (int j = 0; j < i; j++) {
      const long long k = static_cast<long long>(i) * (i - 1) / 2 + j;
      const char c = hex[k / 4];
      const int d = c <= '9' ? c - '0' : c - 'a' + 10;
      if ((d >> (k % 4) & 1) == 0) continue;
      mark_pair(ids[i], ids[j]);
      g_rings = true;
      added++;
    }
  unlock_state();
  return added;
}

const char* kaltor_results_cpu_text(const int* ids, int n, char* out, int size) {
  uint64_t mask[KALTOR_CASE_CPU_WORDS];
  kr_mask_of(ids, n, mask);
  kr_text t(out, static_cast<size_t>(size));
  kr_put_cpu_list(t, mask);
  return out;
}
