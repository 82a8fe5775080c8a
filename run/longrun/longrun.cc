// The passes of a run and what a long run adds around them; the retests
// and the children that run cases are in retest.cc.
#include "run/longrun/longrun.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kaltor_msg.h"
#include "mp_testmatrix.h"
#include "mputil.h"
#include "platform_longrun.h"
#include "run/kaltor_status.h"
#include "run/longrun/progress.h"
#include "run/longrun/resume.h"
#include "run/longrun/retest.h"
#include "run/machine/busy.h"
#include "run/machine/hwcheck.h"
#include "run/machine/lastboot.h"
#include "run/records/results.h"
#include "run/records/state.h"
#include "zeltest.h"

kaltor_longrun_options kaltor_longrun_opts = {0, false, 0, nullptr, -1, false};

namespace {

// ---------------------------------------------------------------------------
// Options.

int set_duration(const char* v) {
  char* end = nullptr;
  errno = 0;
  double d = v != nullptr ? strtod(v, &end) : 0;
  if (v == nullptr || end == v || *end != 0 || errno != 0 || !std::isfinite(d) || d <= 0 ||
      d > 366.0 * 86400) {
    zel_printf(0, ZEL_ERROR, test_name,
               "--duration needs a number of seconds above 0 (at most a year), not \"%s\"",
               v != nullptr ? v : "");
    return 1;
  }
  kaltor_longrun_opts.duration_s = d;
  return 0;
}

int set_keep_going(const char*) {
  kaltor_longrun_opts.keep_going = true;
  return 0;
}

int set_retest(const char* v) {
  char* end = nullptr;
  errno = 0;
  long n = v != nullptr ? strtol(v, &end, 10) : -1;
  if (v == nullptr || end == v || *end != 0 || errno != 0 || n < 0 || n > 1000) {
    zel_printf(0, ZEL_ERROR, test_name, "--retest needs a whole number from 0 to 1000, not \"%s\"",
               v != nullptr ? v : "");
    return 1;
  }
  kaltor_longrun_opts.retest = static_cast<int>(n);
  return 0;
}

int set_case_time(const char* v) {
  char* end = nullptr;
  errno = 0;
  double d = v != nullptr ? strtod(v, &end) : -1;
  if (v == nullptr || end == v || *end != 0 || errno != 0 || !std::isfinite(d) || d < 0 ||
      d > 86400) {
    zel_printf(0, ZEL_ERROR, test_name,
               "--case-time needs a number of seconds from 0 to 86400 (0: each case does its "
               "work once), not \"%s\"",
               v != nullptr ? v : "");
    return 1;
  }
  kaltor_longrun_opts.case_time_s = d;
  return 0;
}

int set_state_file(const char* v) {
  if (v == nullptr || v[0] == 0) {
    zel_printf(0, ZEL_ERROR, test_name, "--state-file needs a file name");
    return 1;
  }
  // Checked before anything runs: a state file that cannot be written is
  // no record after a hang.
  const int e = platform_file_can_be_created(v);
  if (e != 0) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_FILE_OPEN, v, strerror(e));
    return 1;
  }
  kaltor_longrun_opts.state_file = v;
  return 0;
}

int set_resume(const char*) {
  kaltor_longrun_opts.resume = true;
  return 0;
}

const zel_long_option kOptions[] = {
    {"duration", 0, "SECONDS",
     "repeat the selected classes until SECONDS have passed (at least one pass)", set_duration},
    {"keep-going", 0, nullptr, "with --duration: go on with the next pass after a failed one",
     set_keep_going},
    {"retest", 0, "N", "rerun a failed case N more times on the same CPUs (default 0)",
     set_retest},
    {"case-time", 0, "SECONDS",
     "each case repeats its work until SECONDS have passed (default 10 with --duration, else 0: "
     "once)",
     set_case_time},
    {"state-file", 0, "FILE",
     "keep the running case in FILE, synced to disk at the start of every case", set_state_file},
    {"resume", 0, nullptr,
     "with --duration and --state-file: go on with the burn-in of FILE after the machine went "
     "away (the work done counts, the passes go on, the case that was running runs first); a "
     "state file that ended, or none, begins a new burn-in",
     set_resume},
};

// ---------------------------------------------------------------------------
// The run.

double monotonic_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double g_run_start = 0;   // monotonic, at the first pass
double g_work_before = 0; // seconds of work of the burn-in's earlier boots
int g_passes_done = 0;    // whole passes of the burn-in done
std::atomic<int> g_pass{0};
std::atomic<int> g_case_in_pass{0};       // cases begun in this pass
std::atomic<int> g_cases_per_pass{0};     // cases of the last whole pass, 0: not known
std::atomic<double> g_last_pass_s{0};     // its duration
bool g_interrupted = false;
// What the driver handed the run: one pass, and its expected length.
kaltor_pass_runner g_runner = {nullptr, nullptr};

// The failed cases of the running pass, for their retests.
std::vector<kaltor_failed_case> g_failed;
kaltor_case_record g_last_case;  // the last case begun
bool g_have_last = false;

// The burn-in's work so far: its earlier boots' and this run's.
double work_now() { return g_work_before + (g_run_start > 0 ? monotonic_s() - g_run_start : 0); }

// The selection in ascending order: the index of the pairs the state file
// keeps.
std::vector<int> g_sorted_ids;

// How far the burn-in has come, for the state file's next write.
void set_progress() {
  long long covered = 0;
  const std::string pairs = kaltor_results_pairs_hex(
      g_sorted_ids.data(), static_cast<int>(g_sorted_ids.size()), &covered);
  kaltor_state_set_progress(g_passes_done, work_now(), covered, pairs);
}

// ---------------------------------------------------------------------------
// Case observers.

unsigned char** g_enables = nullptr;  // the enable bytes of the passes

// The case after (method, tcase) in the order of the matrix, among the
// selected methods and cases; false when it is the last of the pass.
bool next_case_after(const char* method, const char* tcase, const char** cls_out,
                     const char** method_out, const char** case_out) {
  bool found = false;
  for (int k = 0; k < MP_NUM_CLASSES; k++) {
    const mp_node* cls = &mp_classes[k];
    if (g_enables == nullptr || g_enables[k] == nullptr || cls->children.nodes == nullptr) continue;
    for (int i = 0; i < cls->nchildren; i++) {
      if ((g_enables[k][i] & 1) == 0) continue;
      const mp_node* m = &cls->children.nodes[i];
      if (m->name == nullptr || m->children.cases == nullptr) continue;
      for (int t = 0; t < m->nchildren; t++) {
        const char* name = m->children.cases[t].name;
        if (name == nullptr || !kaltor_case_in_selection(m->name, name)) continue;
        if (found) {
          *cls_out = mp_class_keyword(k);
          *method_out = m->name;
          *case_out = name;
          return true;
        }
        found = strcmp(m->name, method) == 0 && strcmp(name, tcase) == 0;
      }
    }
  }
  return false;
}

void on_case_begin(const kaltor_case_record* c) {
  const int k = c->try_no > 1 ? g_case_in_pass.load() : g_case_in_pass.fetch_add(1) + 1;
  g_last_case = *c;
  g_have_last = true;
  set_progress();
  kaltor_state_case_begins(c, k);
}

void on_case_end(const kaltor_case_record* c) {
  // Between cases the state file names the case that ended, its result and
  // the one that comes next (none after the last of a pass or a retest).
  const char *ncls = nullptr, *nmethod = nullptr, *ncase = nullptr;
  if (c->try_no <= 1) next_case_after(c->method, c->tcase, &ncls, &nmethod, &ncase);
  set_progress();
  kaltor_state_case_ends(c, ncls, nmethod, ncase);
  if (c->result != KALTOR_CASE_FAILED || c->try_no > 1) return;
  for (const kaltor_failed_case& f : g_failed)
    if (strcmp(f.method, c->method) == 0 && strcmp(f.tcase, c->tcase) == 0) return;
  g_failed.push_back(kaltor_failed_case{c->cls, c->method, c->tcase, c->ring_cycle});
}

const kaltor_case_observer kObserver = {on_case_begin, on_case_end, nullptr};

// ---------------------------------------------------------------------------
// Where a resumed burn-in goes on, in the cases of this run's matrix.

struct case_ref {
  const char* method;
  const char* tcase;
};

// The selected cases of a pass, in the order the matrix runs them.
std::vector<case_ref> pass_cases() {
  std::vector<case_ref> out;
  for (int k = 0; k < MP_NUM_CLASSES; k++) {
    const mp_node* cls = &mp_classes[k];
    if (g_enables == nullptr || g_enables[k] == nullptr || cls->children.nodes == nullptr) continue;
    for (int i = 0; i < cls->nchildren; i++) {
      if ((g_enables[k][i] & 1) == 0) continue;
      const mp_node* m = &cls->children.nodes[i];
      if (m->name == nullptr || m->children.cases == nullptr) continue;
      for (int t = 0; t < m->nchildren; t++) {
        const char* name = m->children.cases[t].name;
        if (name != nullptr && kaltor_case_in_selection(m->name, name)) out.push_back({m->name, name});
      }
    }
  }
  return out;
}

struct resume_plan {
  bool active = false;
  int pass = 1;
  int cases_before = 0;
  // The case that was running: it runs first (with its retests); then, when
  // rest, the cases after it.
  const char* first_method = nullptr;
  const char* first_case = nullptr;
  bool rest = true;
  // The cases the first pass leaves out: those that ran before; and while
  // the running case runs alone, all the others.
  std::vector<const char*> skip_methods, skip_cases;
  std::vector<const char*> other_methods, other_cases;
  double work_before = 0;
  bool after_pass_end = false;  // it begins with a new pass: none when the work is done
};

resume_plan plan_of(const kaltor_resume_point& p) {
  resume_plan plan;
  if (!p.active) return plan;
  plan.active = true;
  plan.pass = p.pass;
  plan.work_before = p.work_s;
  plan.cases_before = p.cases_before;
  plan.after_pass_end = p.after_pass_end;
  const bool first = !p.run_first_case.empty();
  const std::string& method = first ? p.run_first_method : p.next_method;
  const std::string& tcase = first ? p.run_first_case : p.next_case;
  if (p.from_start || tcase.empty()) {
    plan.cases_before = 0;
    return plan;
  }
  const std::vector<case_ref> cases = pass_cases();
  size_t at = cases.size();
  for (size_t i = 0; i < cases.size() && at == cases.size(); i++)
    if (method == cases[i].method && tcase == cases[i].tcase) at = i;
  if (at == cases.size()) {
    zel_message(0, ZEL_NOTICE, test_name, MSG_RESUME_CASE_GONE, tcase.c_str(), method.c_str(),
                plan.pass);
    plan.cases_before = 0;
    return plan;
  }
  if (first) {
    plan.first_method = cases[at].method;
    plan.first_case = cases[at].tcase;
    for (size_t i = 0; i < cases.size(); i++)
      if (i != at) {
        plan.other_methods.push_back(cases[i].method);
        plan.other_cases.push_back(cases[i].tcase);
      }
    // A retest was running: the pass's cases had all run.
    plan.rest = p.run_first_try <= 1;
    at++;  // the rest leaves it out too
  }
  for (size_t i = 0; i < at; i++) {
    plan.skip_methods.push_back(cases[i].method);
    plan.skip_cases.push_back(cases[i].tcase);
  }
  return plan;
}

// One pass of the matrix, all of it or, in the first pass of a resumed
// burn-in, from where it stopped.
int run_pass(const resume_plan* plan, unsigned char** enables, int count, int coverage,
             int retest) {
  if (plan == nullptr) return g_runner.run(enables, count, coverage);
  int r = 0;
  if (plan->first_case != nullptr) {
    // Alone, by leaving out the others: the pass keeps its selection, so
    // that the state file names the case that comes after it.
    kaltor_case_skip(plan->other_methods.data(), plan->other_cases.data(),
                     static_cast<int>(plan->other_methods.size()));
    r = g_runner.run(enables, count, coverage);
    kaltor_case_skip(nullptr, nullptr, 0);
    // Its retests right after it, before the rest of the pass.
    if (retest > 0 && !g_failed.empty()) {
      const std::vector<kaltor_failed_case> failed = g_failed;
      kaltor_retest_failed(failed.data(), static_cast<int>(failed.size()), retest, enables, count,
                           coverage);
      g_failed.clear();
    }
    // A failed case ends its pass, as in any pass.
    if (r != 0 || !plan->rest || zel_sigint_requested()) return r;
  }
  kaltor_case_skip(plan->skip_methods.data(), plan->skip_cases.data(),
                   static_cast<int>(plan->skip_methods.size()));
  r = g_runner.run(enables, count, coverage);
  kaltor_case_skip(nullptr, nullptr, 0);
  return r;
}

// ---------------------------------------------------------------------------
// The busy-CPU check.

std::vector<int> selected_ids() {
  std::vector<int> ids;
  if (mp_glbldatap == nullptr) return ids;
  for (int i = 0; i < mp_glbldatap->num_selected; i++) ids.push_back(mp_glbldatap->selected_ids[i]);
  return ids;
}

}  // namespace

void kaltor_longrun_init() {
  zel_add_long_options(kOptions, static_cast<int>(sizeof kOptions / sizeof kOptions[0]));
  zel_set_status_word(KALTOR_STATUS_PREVIOUS_RUN, "previous run ended with the machine");
  kaltor_lastboot_init();
}

void kaltor_longrun_prepare() {
  const kaltor_longrun_options& o = kaltor_longrun_opts;
  kaltor_resume_prepare(o.resume, o.duration_s, o.state_file);
}

const char* kaltor_longrun_run_id() { return kaltor_resume_run_id(); }
int kaltor_longrun_boot() { return kaltor_resume_boot(); }

void kaltor_longrun_report_previous() {
  kaltor_resume_report(kaltor_longrun_opts.state_file, kaltor_longrun_opts.duration_s);
}

void kaltor_longrun_time_limit_detail() {
  const int pass = g_pass.load();
  const int k = g_case_in_pass.load();
  const int per = g_cases_per_pass.load();
  char far[256];
  char expected[160];
  int listed_cases = 0;
  const double listed =
      g_runner.expected != nullptr ? g_runner.expected(&listed_cases) : -1;
  if (g_last_pass_s.load() > 0)
    snprintf(expected, sizeof expected, "a whole pass took %.1f s", g_last_pass_s.load());
  else if (listed >= 0 && listed_cases > 0)
    snprintf(expected, sizeof expected,
             "no pass has ended yet; a pass of this selection is expected to take about %.0f s",
             listed);
  else
    snprintf(expected, sizeof expected, "no pass has ended yet, so its duration is not known");
  kaltor_case_record c;
  if (kaltor_case_snapshot(&c)) {
    char cpus[512];
    kaltor_case_cpu_list(c.cpus, cpus, sizeof cpus);
    if (per > 0)
      snprintf(far, sizeof far, "case %d of %d of the pass; %s", k, per, expected);
    else if (listed_cases > 0)
      snprintf(far, sizeof far, "case %d of %d of the pass; %s", k, listed_cases, expected);
    else
      snprintf(far, sizeof far, "case %d of the pass; %s", k, expected);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    double running = static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9 - c.start_mono;
    zel_message(124, ZEL_ERROR, test_name, MSG_TIME_LIMIT_CASE, c.pass, c.tcase, c.method, c.cls,
                cpus, running, far);
  } else {
    snprintf(far, sizeof far, "%d cases of the pass done; %s", k, expected);
    zel_message(124, ZEL_ERROR, test_name, MSG_TIME_LIMIT_BETWEEN, pass > 0 ? pass : 1, far);
  }
}

double kaltor_case_time_of_run() {
  const kaltor_longrun_options& o = kaltor_longrun_opts;
  if (o.case_time_s >= 0) return o.case_time_s;
  return o.duration_s > 0 ? KALTOR_DEFAULT_CASE_TIME : 0;
}

bool kaltor_longrun_stop_requested() { return zel_sigint_requested(); }
int kaltor_longrun_passes() { return g_pass.load(); }
bool kaltor_longrun_interrupted() { return g_interrupted; }

int kaltor_longrun_run(const kaltor_pass_runner& runner, unsigned char** enables, int count,
                       int coverage) {
  const kaltor_longrun_options& o = kaltor_longrun_opts;
  g_runner = runner;
  const bool long_run = o.duration_s > 0;
  g_enables = enables;
  kaltor_case_observe(&kObserver);
  zel_set_time_limit_detail(kaltor_longrun_time_limit_detail);
  kaltor_retest_start(o.retest);

  // The selection in the order given (no pass has begun), and the run
  // the state file describes.
  std::vector<int> ids = selected_ids();
  g_sorted_ids = ids;
  std::sort(g_sorted_ids.begin(), g_sorted_ids.end());
  {
    const char* run_id = kaltor_resume_run_id();
    const kaltor_state_run sr = {run_id,
                                 kaltor_resume_run_start().c_str(),
                                 kaltor_resume_boot_id().c_str(),
                                 kaltor_resume_host().c_str(),
                                 kaltor_resume_boot(),
                                 o.duration_s,
                                 ids.data(),
                                 static_cast<int>(ids.size()),
                                 zel_suboptions()};
    kaltor_state_open(o.state_file, sr);
  }
  resume_plan plan = plan_of(kaltor_resume_point_now());
  g_work_before = plan.work_before;
  // The cases of the pass that ran before the machine went away (the
  // running case runs again here).
  {
    std::vector<const char*> m, c;
    for (size_t i = 0; i < plan.skip_cases.size(); i++)
      if (plan.first_case == nullptr || strcmp(plan.skip_cases[i], plan.first_case) != 0 ||
          strcmp(plan.skip_methods[i], plan.first_method) != 0) {
        m.push_back(plan.skip_methods[i]);
        c.push_back(plan.skip_cases[i]);
      }
    kaltor_results_set_ran_before(m.data(), c.data(), static_cast<int>(m.size()), plan.pass);
  }

  kaltor_busy_check(ids.data(), static_cast<int>(ids.size()));

  kaltor_progress_start();
  if (long_run) zel_defer_sigint(true);
  g_run_start = monotonic_s();
  int first = 0;
  int failed_passes = 0;
  // A resumed burn-in goes on with its pass; one whose work was all done
  // when the machine went away, between passes, runs none.
  int pass = plan.active ? plan.pass - 1 : 0;
  g_passes_done = pass;
  const bool none_left = plan.active && plan.after_pass_end && long_run &&
                         g_work_before >= o.duration_s;
  for (bool resumed = plan.active; !none_left; resumed = false) {
    pass++;
    g_pass.store(pass);
    g_case_in_pass.store(resumed ? plan.cases_before : 0);
    kaltor_case_set_pass(pass);
    // Every ring of the pass goes round the CPUs in the pass's order.
    kaltor_case_set_cycle(mp_ring_set_pass(pass));
    g_failed.clear();
    const double pass_start = monotonic_s();
    set_progress();
    kaltor_state_pass_begins(pass);
    if (long_run) zel_message(0, ZEL_INFO, test_name, MSG_PASS_START, pass, work_now());
    int r = run_pass(resumed ? &plan : nullptr, enables, count, coverage, o.retest);
    if (!zel_sigint_requested()) {
      g_last_pass_s.store(monotonic_s() - pass_start);
      g_cases_per_pass.store(g_case_in_pass.load());
    }
    if (r != 0) {
      failed_passes++;
      if (first == 0) first = r;
    }
    if (o.retest > 0 && !g_failed.empty()) {
      // A copy: the retests' own failed tries end cases here too.
      const std::vector<kaltor_failed_case> failed = g_failed;
      kaltor_retest_failed(failed.data(), static_cast<int>(failed.size()), o.retest, enables,
                           count, coverage);
    }
    // The machine's own error counters at the end of every pass of a long
    // run: an error the hardware logged stops it as a failed pass does.
    const long hw_errors = long_run ? kaltor_hwcheck_pass_end(pass) : 0;
    if (zel_sigint_requested()) {
      g_interrupted = true;
      kaltor_results_set_interrupted();
      zel_message(0, ZEL_NOTICE, test_name, MSG_INTERRUPTED, pass, work_now());
      break;
    }
    g_passes_done = pass;
    if (!long_run) break;
    if ((r != 0 || hw_errors > 0) && !o.keep_going) break;
    // The duration counts the work of the burn-in's earlier boots too.
    if (work_now() >= o.duration_s) break;
  }
  kaltor_progress_stop();
  kaltor_retest_stop();
  kaltor_case_set_cycle(mp_ring_set_pass(1));  // the given order again
  // From here on (the list of what did not run, the cleanups) a SIGINT
  // ends the run at once again.
  if (long_run && !g_interrupted) zel_defer_sigint(false);
  if (long_run) {
    const int passes_here = plan.active ? pass - plan.pass + 1 : pass;
    zel_message(0, ZEL_INFO, test_name, MSG_PASSES_DONE, passes_here,
                passes_here == 1 ? "pass" : "passes", monotonic_s() - g_run_start, failed_passes);
  }
  if (long_run && plan.active)
    zel_message(0, ZEL_INFO, test_name, MSG_RESUME_DONE, kaltor_resume_run_id(), pass, work_now(),
                o.duration_s, kaltor_resume_boot());
  return first;
}

void kaltor_longrun_finish(int r) {
  const char* how = g_interrupted ? "interrupted" : r != 0 ? "failed" : "passed";
  set_progress();
  // The record of the end names the last case that began.
  kaltor_state_finish(g_have_last ? &g_last_case : nullptr, how);
  if (g_interrupted) test_exit(130);
}

void kaltor_longrun_reset_for_test() {
  kaltor_longrun_opts = kaltor_longrun_options{0, false, 0, nullptr, -1, false};
  kaltor_resume_reset_for_test();
  g_run_start = 0;
  g_work_before = 0;
  g_passes_done = 0;
  mp_set_case_time(0);
  mp_ring_reset();
  kaltor_case_set_cycle(1);
  g_pass.store(0);
  g_case_in_pass.store(0);
  g_cases_per_pass.store(0);
  g_last_pass_s.store(0);
  g_interrupted = false;
  g_runner = kaltor_pass_runner{nullptr, nullptr};
  g_failed.clear();
  kaltor_state_reset_for_test();
  kaltor_retest_reset_for_test();
  g_have_last = false;
  g_enables = nullptr;
}
