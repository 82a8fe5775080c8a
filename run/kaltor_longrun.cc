// The passes of a run and what a long run adds around them.
#include "kaltor_longrun.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kaltor.h"
#include "kaltor_hwcheck.h"
#include "kaltor_list.h"
#include "kaltor_msg.h"
#include "kaltor_progress.h"
#include "kaltor_state.h"
#include "platform_cpuload.h"
#include "platform_longrun.h"

// Runs the selected matrix pass after pass and keeps the records that retests, the state file and
// the time-limit report draw on. The option handlers check their text and store it here;
// kaltor_longrun_run reads it, installs the case observers and calls kaltor_run once per pass. The
// observers number the cases and collect first failures in g_failed, which the loop hands to the
// retests before it decides whether to go on. kaltor_longrun_init has to come before the command
// line is read, and kaltor_longrun_finish after the run, since it reports from the interrupt flag
// and the last case left behind.
kaltor_longrun_options kaltor_longrun_opts = {0, false, 0, nullptr, -1};

namespace {

// ---------------------------------------------------------------------------
// Options.

int set_duration(const char* v) {
  char* end = nullptr;
  // strtod reports a range error through errno and does not clear it on success, so a stale value
  // would make a good number look bad.
  errno = 0;
  double d = v != nullptr ? strtod(v, &end) : 0;
  // The null test has to come first, because end is still null then and *end would be read through
  // it. An end equal to v means no number at all, and a remaining character refuses text such as
  // "10s". strtod also accepts "inf" and "nan"; a NaN would pass both range comparisons, hence
  // isfinite.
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
  // The range is checked on the long, so the later cast to int cannot lose anything. 0 is accepted
  // and means that failed cases are not rerun.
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
  // Unlike --duration this accepts 0: an explicit 0 differs from the initial -1 and switches off
  // the 10 s default of a long run.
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
  kaltor_longrun_opts.state_file = v;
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
};

// ---------------------------------------------------------------------------
// The run.

double monotonic_s() {
  // The monotonic clock is not moved when the date is set, so differences of two readings are true
  // durations. A single reading has no meaning as a time of day.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double g_run_start = 0;   // monotonic, at the first pass
std::atomic<int> g_pass{0};
std::atomic<int> g_case_in_pass{0};       // cases begun in this pass
std::atomic<int> g_cases_per_pass{0};     // cases of the last whole pass, 0: not known
std::atomic<double> g_last_pass_s{0};     // its duration
bool g_interrupted = false;
int g_try = 1;

// A failed case of the running pass, for its retest.
struct failed_case {
  const char* cls;
  const char* method;
  const char* tcase;
  int cycle;  // the ring orders' cycle it ran in: its retests run in it too
};
std::vector<failed_case> g_failed;
// A copy, so the name of the last case outlives the case itself and is there for the final record;
// g_have_last tells whether it was ever filled.
kaltor_case_record g_last_case;  // the last case begun
bool g_have_last = false;

// ---------------------------------------------------------------------------
// Case observers.
void on_case_begin(const kaltor_case_record* c) {
  const int k = g_case_in_pass.fetch_add(1) + 1;
  g_last_case = *c;
  g_have_last = true;
  kaltor_state_case_begins(c, k);
}

void on_case_end(const kaltor_case_record* c) {
  if (c->result != KALTOR_CASE_FAILED) return;
  for (const failed_case& f : g_failed)
    if (strcmp(f.method, c->method) == 0 && strcmp(f.tcase, c->tcase) == 0) return;
  g_failed.push_back(failed_case{c->cls, c->method, c->tcase, c->ring_cycle});
}

const kaltor_case_observer kObserver = {on_case_begin, on_case_end};

// ---------------------------------------------------------------------------
// Retests.

// The retest child's end of the pipe, and the child the parent waits for
// (killed and reaped by the exit hook on any ending).
int g_child_fd = -1;
std::atomic<pid_t> g_child{0};

void child_case_end(const kaltor_case_record* c) {
  if (g_child_fd < 0) return;
  char cpus[512];
  kaltor_case_cpu_list(c->cpus, cpus, sizeof cpus);
  char line[1024];
  char by[512];
  kaltor_case_cpu_list(c->reporters, by, sizeof by);
  int n = snprintf(line, sizeof line, "case result=%d cpus=%s reporters=%s reports=", c->result,
                   cpus, by);
  for (int i = 0; i < c->nreports && n < static_cast<int>(sizeof line) - 16; i++)
    n += snprintf(line + n, sizeof line - n, "%s%d", i ? "," : "", c->reports[i]);
  n += snprintf(line + n, sizeof line - n, "\n");
  if (n > static_cast<int>(sizeof line)) n = sizeof line;
  ssize_t w = write(g_child_fd, line, static_cast<size_t>(n));
  (void)w;
}
const kaltor_case_observer kChildObserver = {nullptr, child_case_end};

void child_exit_hook() {
  pid_t pid = g_child.exchange(0);
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// The class and method index of a method name; false when it is not in the
// matrix.
bool find_method(const char* method, int* cls, int* idx) {
  for (int k = 0; k < mp_tstmatrix.nchildren; k++) {
    const mp_node* c = &mp_tstmatrix.children.nodes[k];
    for (int i = 0; i < c->nchildren; i++)
      if (strcmp(c->children.nodes[i].name, method) == 0) {
        *cls = k;
        *idx = i;
        return true;
      }
  }
  return false;
}

// A child that reports through the pipe fds: the progress thread is held
// (no thread may hold a lock the child needs; the time limit's thread holds
// none) and the ending signals blocked across the fork, so that the child
// is killed and reaped by any ending of the parent (g_child). In the child
// the write end is g_child_fd and it dies with its parent; in the parent the
// read end stays open. Returns fork's result.
pid_t fork_reporting_child(int fds[2]) {
  const pid_t parent = getpid();
  kaltor_progress_hold();
  sigset_t ending, old;
  zel_ending_signals(&ending);
  pthread_sigmask(SIG_BLOCK, &ending, &old);
  pid_t pid = fork();
  if (pid == 0) {
    kaltor_progress_release();
    close(fds[0]);
    g_child_fd = fds[1];
    platform_die_with_parent(parent);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return 0;
  }
  if (pid > 0) g_child.store(pid);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  kaltor_progress_release();
  close(fds[1]);
  if (pid < 0) close(fds[0]);
  return pid;
}

// Waits for the child of fork_reporting_child; its wait status.
int reap_child(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  g_child.store(0);
  return st;
}

void wrap_mpcons(bool on);

// One run of the case in a child. *text says how it went, *cpus where.
// Returns true when it failed.
bool retest_once(int k, int i, const char* method, const char* tcase, int try_no,
                 unsigned char** enables, int count, int coverage, std::string* text,
                 std::string* cpus) {
  int fds[2];
  if (pipe(fds) != 0) {
    *text = std::string("not run: pipe: ") + strerror(errno);
    return true;
  }
  pid_t pid = fork_reporting_child(fds);
  if (pid == 0) {
    g_try = try_no;
    kaltor_case_set_try(try_no);
    wrap_mpcons(false);  // a detection ends this child: its status tells
    kaltor_case_observe(&kChildObserver);
    kaltor_case_select_only(method, tcase);
    const mp_node* cls = &mp_tstmatrix.children.nodes[k];
    unsigned char only[16] = {};
    only[i] = enables[k][i];
    int r = cls->run.cls(only, count, coverage);
    _exit(r != 0 ? 1 : 0);
  }
  if (pid < 0) {
    *text = std::string("not run: fork: ") + strerror(errno);
    return true;
  }
  std::string got;
  char buf[1024];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  const int st = reap_child(pid);

  // The child's case record: "case result=R cpus=LIST reporters=LIST
  // reports=N,N".
  int result = -1;
  std::string reports, by;
  size_t at = got.find("case result=");
  if (at != std::string::npos) {
    result = atoi(got.c_str() + at + 12);
    size_t c = got.find(" cpus=", at);
    size_t b = got.find(" reporters=", at);
    size_t r = got.find(" reports=", at);
    size_t e = got.find('\n', at);
    if (c != std::string::npos && b != std::string::npos) *cpus = got.substr(c + 6, b - c - 6);
    if (b != std::string::npos && r != std::string::npos) by = got.substr(b + 11, r - b - 11);
    if (r != std::string::npos) reports = got.substr(r + 9, e - r - 9);
  }
  bool failed;
  if (WIFSIGNALED(st)) {
    failed = true;
    *text = "failed: ended by signal " + std::to_string(WTERMSIG(st));
  } else if (result == KALTOR_CASE_FAILED || (result < 0 && WEXITSTATUS(st) != 0)) {
    failed = true;
    *text = "failed (status " + std::to_string(WEXITSTATUS(st)) + ")";
  } else if (result == KALTOR_CASE_NOT_RUN) {
    failed = false;
    *text = "not run";
  } else {
    failed = WEXITSTATUS(st) != 0;
    *text = failed ? "failed (status " + std::to_string(WEXITSTATUS(st)) + ")" : "passed";
  }
  if (!reports.empty()) *text += ", reports " + reports;
  if (!by.empty()) *text += " from CPUs " + by;
  if (result < 0) *text += " (no case record came back: the process ended within the case, or the method has no case records)";
  return failed;
}

void retest_failed(unsigned char** enables, int count, int coverage) {
  const int n = kaltor_longrun_opts.retest;
  std::vector<failed_case> failed = g_failed;
  const int pass_cycle = mp_ring_cycle();
  for (const failed_case& f : failed) {
    if (zel_sigint_requested()) break;
    // The retests run in the ring order of the failed try.
    kaltor_case_set_cycle(mp_ring_set_pass(f.cycle));
    int fails = kaltor_retest_case(f.method, f.tcase, n, enables, count, coverage);
    if (fails < 0) continue;
    const char* points = fails == n ? ": it fails every time here (software, or a fault of these CPUs that always shows)"
                         : fails == 0 ? ": only the first run failed (an intermittent fault: look at the hardware)"
                                      : ": it fails now and then (an intermittent fault: look at the hardware)";
    zel_message(0, ZEL_INFO, test_name, MSG_RETEST_VERDICT, f.tcase, f.method, fails + 1, n + 1,
                points);
  }
  kaltor_case_set_cycle(mp_ring_set_pass(pass_cycle));
}

// ---------------------------------------------------------------------------
// The memory-consistency method in a child. Its workers end the process on
// a detection; with --retest the driver runs the method in a child process
// so that the run goes on and the failed case can be retested. The child
// tells its case events through a pipe as they happen and the driver
// replays them, so that the case record, the reporters, the state file,
// progress and the time limit see the cases as if they ran here. A case
// the child began and never ended (the workers ended it) fails.

int (*g_mpcons_run)(unsigned char, int, int) = nullptr;  // the method's own run while wrapped
mp_node* g_mpcons_node = nullptr;

unsigned long addr(const char* s) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s)); }
const char* text_at(unsigned long a) { return reinterpret_cast<const char*>(static_cast<uintptr_t>(a)); }

void replay_begin(const kaltor_case_record* c) {
  // The CPUs in the order the case began with (the pass's ring order).
  static char cpus[8192];
  int ids[64 * KALTOR_CASE_CPU_WORDS];
  for (int i = 0; i < c->ring_n; i++) ids[i] = c->ring_order[i];
  kaltor_cpu_list_text(ids, c->ring_n, cpus, sizeof cpus);
  static char line[8400];
  // The names are static texts of the program: the same addresses here.
  int n = snprintf(line, sizeof line, "B %lx %lx %lx %s\n", addr(c->cls), addr(c->method),
                   addr(c->tcase), cpus);
  if (n > 0 && n < static_cast<int>(sizeof line)) {
    ssize_t w = write(g_child_fd, line, static_cast<size_t>(n));
    (void)w;
  }
}

void replay_end(const kaltor_case_record* c) {
  char line[1024];
  int n = snprintf(line, sizeof line, "E %d %d %llu %lx %u %d %lld %lld %lld %lld %d ", c->result,
                   c->has_count ? 1 : 0, static_cast<unsigned long long>(c->count),
                   addr(c->count_name), c->repeats, c->ring ? 1 : 0, c->signals_sent,
                   c->signals_received, c->tlb_shootdowns, c->ipis, c->per_unmap ? 1 : 0);
  for (int i = 0; i < c->nreports; i++)
    n += snprintf(line + n, sizeof line - n, "%s%d", i ? "," : "", c->reports[i]);
  n += snprintf(line + n, sizeof line - n, "%s %s\n", c->nreports ? "" : "-", c->reason);
  if (n > static_cast<int>(sizeof line)) n = sizeof line;
  ssize_t w = write(g_child_fd, line, static_cast<size_t>(n));
  (void)w;
}
const kaltor_case_observer kReplayObserver = {replay_begin, replay_end};

// The ids of a compact CPU list ("0-3,8").
std::vector<int> parse_cpu_list(const char* s) {
  std::vector<int> ids;
  while (*s >= '0' && *s <= '9') {
    char* end = nullptr;
    long a = strtol(s, &end, 10);
    long b = a;
    if (*end == '-') b = strtol(end + 1, &end, 10);
    for (long i = a; i <= b && i < 64 * KALTOR_CASE_CPU_WORDS; i++) ids.push_back(static_cast<int>(i));
    s = *end == ',' ? end + 1 : end;
  }
  return ids;
}

void replay_line(const std::string& line) {
  if (line.size() > 2 && line[0] == 'B') {
    unsigned long cls = 0, method = 0, tcase = 0;
    static char cpus[8192];
    cpus[0] = 0;
    if (sscanf(line.c_str() + 2, "%lx %lx %lx %8191s", &cls, &method, &tcase, cpus) < 3) return;
    std::vector<int> ids = parse_cpu_list(cpus);
    kaltor_case_begin(text_at(cls), text_at(method), text_at(tcase), ids.data(),
                      static_cast<int>(ids.size()));
  } else if (line.size() > 2 && line[0] == 'E') {
    int result = 0, has_count = 0, used = 0, ring = 0, per_unmap = 0;
    unsigned long long count = 0;
    unsigned long count_name = 0;
    unsigned repeats = 0;
    long long sent = -1, received = -1, tlb = -1, ipis = -1;
    char reports[256] = "";
    if (sscanf(line.c_str() + 2, "%d %d %llu %lx %u %d %lld %lld %lld %lld %d %255s %n", &result,
               &has_count, &count, &count_name, &repeats, &ring, &sent, &received, &tlb, &ipis,
               &per_unmap, reports, &used) < 12)
      return;
    if (has_count) kaltor_case_set_count(count, text_at(count_name));
    if (repeats > 0) kaltor_case_set_repeats(repeats);
    if (ring) kaltor_case_set_ring();
    if (sent >= 0 || received >= 0) kaltor_case_set_signals(sent, received);
    if (tlb >= 0 || ipis >= 0) kaltor_case_set_interrupts(tlb, ipis, per_unmap != 0);
    for (const char* p = reports; *p >= '0' && *p <= '9';) {
      char* end = nullptr;
      kaltor_case_note_report(static_cast<int>(strtol(p, &end, 10)));
      p = *end == ',' ? end + 1 : end;
    }
    const char* reason = used > 0 ? line.c_str() + 2 + used : "";
    kaltor_case_end(result, reason[0] != 0 ? reason : nullptr);
  }
}

int mpcons_in_child(unsigned char enable, int count, int coverage) {
  const int allowed = 1 + (kaltor_progress_running() ? 1 : 0) + 1;
  if (platform_thread_count() > allowed) return g_mpcons_run(enable, count, coverage);
  int fds[2];
  if (pipe(fds) != 0) return g_mpcons_run(enable, count, coverage);
  const int pass = g_pass.load();
  pid_t pid = fork_reporting_child(fds);
  if (pid == 0) {
    // The driver reports the cases; here only the pipe observes them.
    kaltor_case_clear_observers();
    kaltor_case_set_pass(pass);
    kaltor_case_observe(&kReplayObserver);
    int r = g_mpcons_run(enable, count, coverage);
    _exit(r != 0 ? 1 : 0);
  }
  if (pid < 0) return g_mpcons_run(enable, count, coverage);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = got.find('\n')) != std::string::npos) {
      replay_line(got.substr(0, nl));
      got.erase(0, nl + 1);
    }
  }
  close(fds[0]);
  const int st = reap_child(pid);
  kaltor_case_record open;
  if (kaltor_case_snapshot(&open)) {
    char why[128];
    if (WIFSIGNALED(st))
      snprintf(why, sizeof why, "the method's process was ended by signal %d", WTERMSIG(st));
    else
      snprintf(why, sizeof why, "the workers ended the method's process with status %d",
               WEXITSTATUS(st));
    const bool interrupted = zel_sigint_requested();
    kaltor_case_end(interrupted ? KALTOR_CASE_NOT_RUN : KALTOR_CASE_FAILED,
                    interrupted ? "interrupted" : why);
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1;
}

// With --retest, the memory-consistency method runs through the child.
void wrap_mpcons(bool on) {
  if (on && g_mpcons_node == nullptr) {
    int k = 0, i = 0;
    if (!find_method(mp_ecache_mpcons_mtd.name, &k, &i)) return;
    g_mpcons_node = &mp_tstmatrix.children.nodes[k].children.nodes[i];
    g_mpcons_run = g_mpcons_node->run.method;
    g_mpcons_node->run.method = mpcons_in_child;
  } else if (!on && g_mpcons_node != nullptr) {
    g_mpcons_node->run.method = g_mpcons_run;
    g_mpcons_node = nullptr;
  }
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
}

int kaltor_busy_check(const int* ids, int n) {
  if (n <= 0) return 0;
  std::vector<double> busy(n);
  int running = -1;
  // A measurement that fails counts as no busy CPU: the check only informs, and must not hold up
  // the run.
  if (platform_cpu_busy(ids, n, 500, busy.data(), &running) != 0) return 0;
  std::string list, shares;
  int k = 0;
  for (int i = 0; i < n; i++) {
    // A share of exactly 0.30 is not busy. CPUs 2 and 5 at 0.50 and 0.95 give the list "2,5" and
    // the shares "CPU 2 50 %, CPU 5 95 %".
    if (busy[i] <= KALTOR_BUSY_SHARE) continue;
    char b[48];
    snprintf(b, sizeof b, "%s%d", k ? "," : "", ids[i]);
    list += b;
    snprintf(b, sizeof b, "%sCPU %d %.0f %%", k ? ", " : "", ids[i], busy[i] * 100);
    shares += b;
    k++;
  }
  if (k > 0) zel_message(0, ZEL_NOTICE, test_name, MSG_BUSY_CPUS, list.c_str(), shares.c_str(), running);
  return k;
}

void kaltor_longrun_time_limit_detail() {
  const int pass = g_pass.load();
  const int k = g_case_in_pass.load();
  const int per = g_cases_per_pass.load();
  char far[256];
  char expected[160];
  int listed_cases = 0;
  const double listed = kaltor_expected_selection_seconds(&listed_cases);
  // The measured length of the last whole pass is preferred to the estimate from the listing,
  // which serves only until a pass has ended.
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
    // The total is taken from what really ran in the last whole pass; during the first pass the
    // number of cases in the enabled methods stands in for it.
    if (per > 0)
      snprintf(far, sizeof far, "case %d of %d of the pass; %s", k, per, expected);
    else if (listed_cases > 0)
      snprintf(far, sizeof far, "case %d of %d of the pass; %s", k, listed_cases, expected);
    else
      snprintf(far, sizeof far, "case %d of the pass; %s", k, expected);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The start of the case has to come from the same monotonic clock for this difference to be
    // its running time.
    double running = static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9 - c.start_mono;
    zel_message(124, ZEL_ERROR, test_name, MSG_TIME_LIMIT_CASE, c.pass, c.tcase, c.method, c.cls,
                cpus, running, far);
  } else {
    snprintf(far, sizeof far, "%d cases of the pass done; %s", k, expected);
    // The limit can strike before the first pass has set the counter; the 0 is then reported as
    // pass 1.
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
int kaltor_longrun_try() { return g_try; }

int kaltor_retest_case(const char* method, const char* tcase, int tries, unsigned char** enables,
                       int count, int coverage) {
  int k = 0, i = 0;
  if (!find_method(method, &k, &i)) {
    zel_message(0, ZEL_NOTICE, test_name, MSG_NO_RETEST, tcase, "its method is not in the matrix");
    return -1;
  }
  // Between methods the process has the method-run thread, the progress
  // thread and the time limit's thread; more means workers are still
  // there, and a fork would copy them in whatever state they are.
  const int threads = platform_thread_count();
  const int allowed = 1 + (kaltor_progress_running() ? 1 : 0) + 1;
  if (threads > allowed) {
    zel_message(0, ZEL_NOTICE, test_name, MSG_NO_RETEST, tcase,
                "threads other than the driver's are running");
    return -1;
  }
  int fails = 0;
  for (int t = 1; t <= tries; t++) {
    if (zel_sigint_requested()) break;
    std::string text, cpus;
    if (retest_once(k, i, method, tcase, t + 1, enables, count, coverage, &text, &cpus)) fails++;
    zel_message(0, ZEL_INFO, test_name, MSG_RETEST_TRY, t + 1, tries + 1, tcase, method,
                text.c_str(), cpus.empty() ? "(not known)" : cpus.c_str());
  }
  return fails;
}

int kaltor_longrun_run(unsigned char** enables, int count, int coverage) {
  const kaltor_longrun_options& o = kaltor_longrun_opts;
  const bool long_run = o.duration_s > 0;
  kaltor_case_observe(&kObserver);
  zel_set_time_limit_detail(kaltor_longrun_time_limit_detail);
  zel_add_exit_hook(child_exit_hook);

  {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char host[64] = "host";
    gethostname(host, sizeof host - 1);
    char run_id[96], start_iso[40];
    snprintf(run_id, sizeof run_id, "%s-%lld-%d", host, static_cast<long long>(now.tv_sec),
             zel_main_pid());
    time_t t = now.tv_sec;
    tm parts{};
    gmtime_r(&t, &parts);
    strftime(start_iso, sizeof start_iso, "%Y-%m-%dT%H:%M:%SZ", &parts);
    kaltor_state_open(o.state_file, run_id, start_iso);
  }

  std::vector<int> ids = selected_ids();
  kaltor_busy_check(ids.data(), static_cast<int>(ids.size()));

  kaltor_progress_start();
  if (o.retest > 0) wrap_mpcons(true);
  if (long_run) zel_defer_sigint(true);
  g_run_start = monotonic_s();
  int first = 0;
  int failed_passes = 0;
  int pass = 0;
  for (;;) {
    pass++;
    g_pass.store(pass);
    g_case_in_pass.store(0);
    kaltor_case_set_pass(pass);
    // Every ring of the pass goes round the CPUs in the pass's order.
    kaltor_case_set_cycle(mp_ring_set_pass(pass));
    g_failed.clear();
    const double pass_start = monotonic_s();
    kaltor_state_pass_begins(pass);
    if (long_run) zel_message(0, ZEL_INFO, test_name, MSG_PASS_START, pass, pass_start - g_run_start);
    int r = kaltor_run(enables, count, coverage);
    if (!zel_sigint_requested()) {
      g_last_pass_s.store(monotonic_s() - pass_start);
      g_cases_per_pass.store(g_case_in_pass.load());
    }
    if (r != 0) {
      failed_passes++;
      if (first == 0) first = r;
    }
    if (o.retest > 0 && !g_failed.empty()) retest_failed(enables, count, coverage);
    // The machine's own error counters at the end of every pass of a long
    // run: an error the hardware logged stops it as a failed pass does.
    const long hw_errors = long_run ? kaltor_hwcheck_pass_end(pass) : 0;
    if (zel_sigint_requested()) {
      g_interrupted = true;
      zel_message(0, ZEL_NOTICE, test_name, MSG_INTERRUPTED, pass, monotonic_s() - g_run_start);
      break;
    }
    if (!long_run) break;
    if ((r != 0 || hw_errors > 0) && !o.keep_going) break;
    if (monotonic_s() - g_run_start >= o.duration_s) break;
  }
  kaltor_progress_stop();
  wrap_mpcons(false);
  kaltor_case_set_cycle(mp_ring_set_pass(1));  // the given order again
  // From here on (the list of what did not run, the cleanups) a SIGINT
  // ends the run at once again.
  if (long_run && !g_interrupted) zel_defer_sigint(false);
  if (long_run)
    zel_message(0, ZEL_INFO, test_name, MSG_PASSES_DONE, pass, monotonic_s() - g_run_start,
                failed_passes);
  return first;
}

// An interrupt takes precedence over a failure in the recorded outcome. The state file is written
// before test_exit, because nothing after that call can be counted on to run.
void kaltor_longrun_finish(int r) {
  const char* how = g_interrupted ? "interrupted" : r != 0 ? "failed" : "passed";
  // The record of the end names the last case that began.
  kaltor_state_finish(g_have_last ? &g_last_case : nullptr, how);
  if (g_interrupted) test_exit(130);
}

void kaltor_longrun_reset_for_test() {
  kaltor_longrun_opts = kaltor_longrun_options{0, false, 0, nullptr, -1};
  mp_set_case_time(0);
  mp_ring_reset();
  kaltor_case_set_cycle(1);
  g_pass.store(0);
  g_case_in_pass.store(0);
  g_cases_per_pass.store(0);
  g_last_pass_s.store(0);
  g_interrupted = false;
  g_try = 1;
  g_failed.clear();
  kaltor_state_reset_for_test();
  g_child_fd = -1;
  g_have_last = false;
}
