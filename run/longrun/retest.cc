// Retests and the children that run cases for the long-run driver
// (retest.h): a failed case again in a child process, N times, and
// with --retest the memory-consistency method in a child, so that a
// detection that ends the workers' process ends the child, not the run.
#include "run/longrun/retest.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kaltor_msg.h"
#include "mp_testmatrix.h"
#include "mputil.h"
#include "platform_longrun.h"
#include "run/longrun/progress.h"
#include "zeltest.h"

namespace {

// The longest compact list of CPU ids a case can have: 1024 ids, none next
// to another ("0,2,4,..."), up to five bytes each.
constexpr int kCpuListMax = 6144;
static_assert(kCpuListMax > 1024 * 5 && kCpuListMax - 1 == 6143);

kaltor_case_record g_last_ended;  // the last case that ended here
bool g_have_ended = false;

void note_ended(const kaltor_case_record* c) {
  g_last_ended = *c;
  g_have_ended = true;
}
const kaltor_case_observer kEndedObserver = {nullptr, note_ended, nullptr};

// ---------------------------------------------------------------------------
// Retests.

// The retest child's end of the pipe, and the child the parent waits for
// (killed and reaped by the exit hook on any ending).
int g_child_fd = -1;
std::atomic<pid_t> g_child{0};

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
  for (int k = 0; k < MP_NUM_CLASSES; k++) {
    const mp_node* c = &mp_classes[k];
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
int run_in_reporting_child(int (*body)(void*), void* arg, int try_no);

// What a retest child runs: the class of the method with that method alone
// enabled, restricted to the case.
struct retest_args {
  int k, i;
  const char* method;
  const char* tcase;
  unsigned char** enables;
  int count, coverage;
};

int retest_body(void* p) {
  const retest_args& a = *static_cast<const retest_args*>(p);
  wrap_mpcons(false);  // a detection ends this child: its case is ended here
  kaltor_case_select_only(a.method, a.tcase);
  const mp_node* cls = &mp_classes[a.k];
  unsigned char only[16] = {};
  only[a.i] = a.enables[a.k][a.i];
  return cls->run.cls(only, a.count, a.coverage);
}

// One run of the case in a child, as try try_no: its case begins and ends
// here as the child tells (a case record, its line, a JUnit test case, the
// reports and the CPUs that raised them). *text says how it went, *cpus
// where. Returns true when it failed.
bool retest_once(int k, int i, const char* method, const char* tcase, int try_no,
                 unsigned char** enables, int count, int coverage, std::string* text,
                 std::string* cpus) {
  retest_args a{k, i, method, tcase, enables, count, coverage};
  g_have_ended = false;
  const int st = run_in_reporting_child(retest_body, &a, try_no);
  if (st < 0) {
    *text = std::string("not run: ") + strerror(-st);
    return true;
  }
  const bool have = g_have_ended && g_last_ended.try_no == try_no &&
                    strcmp(g_last_ended.tcase, tcase) == 0;
  bool failed;
  if (have) {
    const kaltor_case_record& c = g_last_ended;
    char list[kCpuListMax];
    *cpus = kaltor_case_cpu_list(c.cpus, list, sizeof list);
    failed = c.result == KALTOR_CASE_FAILED;
    *text = c.result == KALTOR_CASE_PASSED        ? "passed"
            : c.result == KALTOR_CASE_NOT_RUN     ? "not run"
            : c.result == KALTOR_CASE_INTERRUPTED ? "interrupted"
                                                  : "failed";
    if (c.reason[0] != 0 && c.result != KALTOR_CASE_PASSED) *text += std::string(" (") + c.reason + ")";
    if (c.nreports > 0) {
      *text += ", reports ";
      for (int r = 0; r < c.nreports; r++) *text += (r ? "," : "") + std::to_string(c.reports[r]);
    }
    kaltor_case_cpu_list(c.reporters, list, sizeof list);
    if (list[0] != 0) *text += std::string(" from CPUs ") + list;
  } else {
    failed = !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    *text = WIFSIGNALED(st) ? "failed: ended by signal " + std::to_string(WTERMSIG(st))
            : failed        ? "failed (status " + std::to_string(WEXITSTATUS(st)) + ")"
                            : "passed";
    *text += " (no case began: the method has no case records)";
  }
  return failed;
}

}  // namespace

void kaltor_retest_failed(const kaltor_failed_case* failed, int nfailed, int n,
                          unsigned char** enables, int count, int coverage) {
  const int pass_cycle = mp_ring_cycle();
  for (int j = 0; j < nfailed; j++) {
    const kaltor_failed_case& f = failed[j];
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

namespace {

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

void write_child_line(const char* line, int n) {
  if (n <= 0 || g_child_fd < 0) return;
  ssize_t w = write(g_child_fd, line, static_cast<size_t>(n));
  (void)w;
}

void replay_begin(const kaltor_case_record* c) {
  // The CPUs in the order the case began with (the pass's ring order).
  char cpus[kCpuListMax];
  int ids[64 * KALTOR_CASE_CPU_WORDS];
  for (int i = 0; i < c->ring_n; i++) ids[i] = c->ring_order[i];
  kaltor_cpu_list_text(ids, c->ring_n, cpus, sizeof cpus);
  char line[kCpuListMax + 100];
  // The names are static texts of the program: the same addresses here.
  int n = snprintf(line, sizeof line, "B %lx %lx %lx %s\n", addr(c->cls), addr(c->method),
                   addr(c->tcase), cpus);
  if (n > 0 && n < static_cast<int>(sizeof line)) write_child_line(line, n);
}

// A report goes up as it is raised: the worker that raised it may end the
// child right after (a memory-consistency detection), before the case ends.
// One line of at most PIPE_BUF bytes, so that lines of several reporting
// threads do not mix.
void replay_report(const kaltor_case_record*, int number, int cpu, const char* text) {
  char line[512];
  int n = snprintf(line, sizeof line, "R %d %d ", number, cpu);
  for (const char* p = text; p != nullptr && *p != 0 && n < static_cast<int>(sizeof line) - 2; p++)
    line[n++] = *p == '\n' || *p == '\r' ? ' ' : *p;
  line[n++] = '\n';
  write_child_line(line, n);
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
  write_child_line(line, n);
}
const kaltor_case_observer kReplayObserver = {replay_begin, replay_end, replay_report};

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
    static char cpus[kCpuListMax] = "";
    cpus[0] = 0;
    if (sscanf(line.c_str() + 2, "%lx %lx %lx %6143s", &cls, &method, &tcase, cpus) < 3) return;
    std::vector<int> ids = parse_cpu_list(cpus);
    kaltor_case_begin(text_at(cls), text_at(method), text_at(tcase), ids.data(),
                      static_cast<int>(ids.size()));
  } else if (line.size() > 2 && line[0] == 'R') {
    int number = 0, cpu = -1, used = 0;
    if (sscanf(line.c_str() + 2, "%d %d %n", &number, &cpu, &used) < 2) return;
    kaltor_case_note_report_from(number, cpu, used > 0 ? line.c_str() + 2 + used : "");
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

// Runs body(arg) in a child process whose cases are this process's: the
// child tells each case's beginning, reports and end through a pipe as they
// happen, and they are replayed here, so that the case records, lines,
// JUnit test cases, the state file, progress and the time limit see them as
// if they ran here. A case the child began and never ended (its workers
// ended the process) is ended here: interrupted after an interrupt, else
// failed. try_no: the try the child's cases are. Returns the child's wait
// status, or -errno when it could not be started.
int run_in_reporting_child(int (*body)(void*), void* arg, int try_no) {
  int fds[2];
  if (pipe(fds) != 0) return -errno;
  const int pass = kaltor_case_pass();
  pid_t pid = fork_reporting_child(fds);
  if (pid == 0) {
    // This process reports its cases through the pipe alone.
    kaltor_case_clear_observers();
    kaltor_case_set_pass(pass);
    kaltor_case_set_try(try_no);
    kaltor_case_observe(&kReplayObserver);
    int r = body(arg);
    _exit(r != 0 ? 1 : 0);
  }
  if (pid < 0) return -errno;
  kaltor_case_set_try(try_no);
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
    kaltor_case_end(interrupted ? KALTOR_CASE_INTERRUPTED : KALTOR_CASE_FAILED,
                    interrupted ? "interrupted" : why);
  }
  kaltor_case_set_try(1);
  return st;
}

struct mpcons_args {
  unsigned char enable;
  int count, coverage;
};

int mpcons_body(void* p) {
  const mpcons_args& a = *static_cast<const mpcons_args*>(p);
  return g_mpcons_run(a.enable, a.count, a.coverage);
}

int mpcons_in_child(unsigned char enable, int count, int coverage) {
  const int allowed = 1 + (kaltor_progress_running() ? 1 : 0) + 1;
  if (platform_thread_count() > allowed) return g_mpcons_run(enable, count, coverage);
  mpcons_args a{enable, count, coverage};
  const int st = run_in_reporting_child(mpcons_body, &a, 1);
  if (st < 0) return g_mpcons_run(enable, count, coverage);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1;
}

// With --retest, the memory-consistency method runs through the child.
void wrap_mpcons(bool on) {
  if (on && g_mpcons_node == nullptr) {
    int k = 0, i = 0;
    if (!find_method(mp_ecache_mpcons_mtd.name, &k, &i)) return;
    g_mpcons_node = &mp_classes[k].children.nodes[i];
    g_mpcons_run = g_mpcons_node->run.method;
    g_mpcons_node->run.method = mpcons_in_child;
  } else if (!on && g_mpcons_node != nullptr) {
    g_mpcons_node->run.method = g_mpcons_run;
    g_mpcons_node = nullptr;
  }
}

}  // namespace

void kaltor_retest_start(int retest) {
  kaltor_case_observe(&kEndedObserver);
  zel_add_exit_hook(child_exit_hook);
  if (retest > 0) wrap_mpcons(true);
}

void kaltor_retest_stop() { wrap_mpcons(false); }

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

void kaltor_retest_reset_for_test() {
  g_child_fd = -1;
  g_have_ended = false;
}
