// MP Xcall Inter-LWP Signal Method: a tournament of CPU pairs. In every
// stage each pair runs in a child process whose master thread, bound to the
// master CPU, sends SIGCONT to a slave thread bound to the slave CPU, so the
// kernel must interrupt the slave CPU from the master CPU for every signal.
#include "mp_xcall_lwp.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "atomic_ops.h"
#include "kaltor_case.h"
#include "kaltor_msg.h"
#include "mp_testmatrix.h"
#include "mputil.h"
#include "platform.h"
#include "xcall_support.h"
#include "zeltest.h"

void (*mp_xcall_sig_slave_hook)(const uint32_t* done) = nullptr;

namespace {

constexpr const char* sig_label = "mp_xcall_sig_run";

// How long the master waits for its slave to say it is bound. Creating and
// binding a thread takes microseconds; this only catches a slave that never
// got to run.
constexpr double slave_start_limit_seconds = 30.0;

// Handed from the master to its slave thread.
//   bound: the slave stores 1 (release) once it is bound, its handler is
//          installed and SIGCONT is blocked; the master loads it (acquire)
//          and sends nothing before, so no signal meets the default
//          disposition (which would drop it without interrupting anyone).
//   done:  the master stores 1 (release) after its last counted signal and
//          then sends one more; the slave loads it (acquire) after every
//          wake-up. SIGCONT is blocked outside sigsuspend, so that last
//          signal is either pending when the slave tests the flag or wakes
//          it inside sigsuspend: it cannot be slept through.
//   old_action: the slave's predecessor disposition, written by the slave
//          before it stores bound, read by the master after the join.
struct slave_ctx {
  int32_t slave_cpu;
  uint32_t bound;
  uint32_t done;
  struct sigaction old_action;
};

// Written only by the SIGCONT handler, which runs only in the slave thread
// (the master blocks SIGCONT); read by the master after it joined the slave.
uint32_t sig_received;
uint32_t sig_off_cpu;
int32_t sig_expected_cpu;
int32_t sig_last_cpu;
// In a pair's process of the test case: the handler's own count of its runs,
// in the pair's slot of the shared counts (null outside the case). Set before
// the slave thread exists; the handler adds to it, the case reads it after it
// waited for the process.
uint64_t* sig_handled = nullptr;

void sigcont_handler(int) {
  int saved_errno = errno;
  int cpu = platform_current_cpu();
  store_32(&sig_received, load_32(&sig_received) + 1);
  if (sig_handled != nullptr) store_64(sig_handled, load_64(sig_handled) + 1);
  store_32(&sig_last_cpu, static_cast<uint32_t>(cpu));
  if (cpu != static_cast<int32_t>(load_32(&sig_expected_cpu)))
    store_32(&sig_off_cpu, load_32(&sig_off_cpu) + 1);
  errno = saved_errno;
}

bool wait_until_bound(slave_ctx* ctx) {
  double deadline = xcall_monotonic_seconds() + slave_start_limit_seconds;
  for (unsigned spins = 0;; ++spins) {
    if (load_32(&ctx->bound, acquire) != 0) return true;
    if ((spins & 1023) == 0 && xcall_monotonic_seconds() > deadline) return false;
    cpu_relax();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The tournament schedule.

int mp_xcall_sig_positions(int n) {
  if (n <= 0) return 0;
  return (n % 2 == 0) ? n : n + 1;
}

int mp_xcall_sig_nstages(int n) {
  int m = mp_xcall_sig_positions(n);
  return m > 1 ? 2 * (m - 1) : 0;
}

int mp_xcall_sig_fill_positions(const int* ids, int n, int* pos) {
  int m = mp_xcall_sig_positions(n);
  for (int i = 1; i <= n; ++i) pos[i] = ids[i - 1];
  if (m > n) pos[m] = -1;
  return m;
}

int mp_xcall_sig_stage(int* pos, int m, int r, mp_xcall_pair* pairs) {
  if (m < 2) return 0;
  int k = 0;
  int half = m / 2;
  bool even = (r % 2) == 0;
  for (int i = 1; i <= half - 1; ++i) {
    int a = even ? pos[m - i] : pos[i];
    int b = even ? pos[i] : pos[m - i];
    if (a != -1 && b != -1) pairs[k++] = {a, b};
  }
  int a = even ? pos[m] : pos[half];
  int b = even ? pos[half] : pos[m];
  if (a != -1 && b != -1) pairs[k++] = {a, b};
  if (even) {
    int first = pos[1];
    for (int i = 1; i <= m - 2; ++i) pos[i] = pos[i + 1];
    pos[m - 1] = first;
  }
  return k;
}

// ---------------------------------------------------------------------------
// Scheduling classes, for the whole test process (the driver is single-
// threaded here, and the children inherit the class).

void go_rt(int priority, int quantum_seconds, int quantum_nanoseconds) {
  // The infinite quantum (-2 nanoseconds) is SCHED_FIFO's own behaviour.
  (void)quantum_seconds;
  (void)quantum_nanoseconds;
  if (!xcall_sched_class_exists(true)) {
    zel_message(0, ZEL_NOTICE, nullptr, 4010);
    return;
  }
  if (priocntl_set_rt(priority) != 0) {
    int e = errno;
    zel_message(0, ZEL_NOTICE, nullptr, 4011);
    zel_printf(0, ZEL_DEBUG, nullptr, "real-time class at priority %d refused: %s", priority,
               std::strerror(e));
  }
}

void go_ts(int user_priority, int user_priority_limit) {
  (void)user_priority;
  (void)user_priority_limit;
  if (!xcall_sched_class_exists(false)) {
    zel_message(0, ZEL_NOTICE, nullptr, 4012);
    return;
  }
  if (priocntl_set_ts() != 0) {
    int e = errno;
    zel_message(0, ZEL_NOTICE, nullptr, 4013);
    zel_printf(0, ZEL_DEBUG, nullptr, "time-sharing class refused: %s", std::strerror(e));
  }
}

// ---------------------------------------------------------------------------
// The verdict on a pair. A pair passes when all of these hold:
//   - its slave thread was created;
//   - the slave said it was bound within slave_start_limit_seconds (the
//     master sends nothing before);
//   - the master was on its CPU before its first signal and after its last;
//   - the slave's handler ran at least once (the signal sent after done is
//     still pending when the slave unblocks SIGCONT on its way out, so a
//     sound machine never shows 0);
//   - every handler run was on the slave CPU.
// Then every signal crossed from the master CPU to the slave CPU. The
// pair's process carries the verdict out as its exit status (run_master);
// the parent also fails a pair whose process was killed or could not be
// waited for (pair_child_ran). Beyond the first, the count of handler runs
// is shown but not judged: standard signals merge.

mp_xcall_sig_verdict mp_xcall_sig_judge(const mp_xcall_pair& pair, const mp_xcall_sig_result& r) {
  if (!r.created) return mp_xcall_sig_verdict::slave_not_created;
  if (!r.slave_bound) return mp_xcall_sig_verdict::slave_not_bound;
  if (r.received <= 0) return mp_xcall_sig_verdict::no_signal;
  if (r.master_cpu_first != pair.master || r.master_cpu_last != pair.master ||
      r.slave_off_cpu != 0)
    return mp_xcall_sig_verdict::off_cpu;
  return mp_xcall_sig_verdict::passed;
}

const char* mp_xcall_sig_verdict_text(mp_xcall_sig_verdict v) {
  switch (v) {
    case mp_xcall_sig_verdict::passed:
      return "passed";
    case mp_xcall_sig_verdict::slave_not_created:
      return "failed: slave thread not created";
    case mp_xcall_sig_verdict::slave_not_bound:
      return "failed: slave thread not bound";
    case mp_xcall_sig_verdict::no_signal:
      return "failed: the slave received no signal";
    case mp_xcall_sig_verdict::off_cpu:
      return "failed: not on the pair's CPUs";
  }
  return "failed";
}

// ---------------------------------------------------------------------------
// One pair.

void* run_slave(void* arg) {
  slave_ctx* ctx = static_cast<slave_ctx*>(arg);
  sigset_t cont, old_mask;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  pthread_sigmask(SIG_BLOCK, &cont, &old_mask);

  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  act.sa_handler = sigcont_handler;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  sigaction(SIGCONT, &act, &ctx->old_action);

  lock2cpu(ctx->slave_cpu);
  store_32(&ctx->bound, 1, release);  // handler, mask and binding are in place
  if (mp_xcall_sig_slave_hook != nullptr) mp_xcall_sig_slave_hook(&ctx->done);

  sigset_t wait_mask = old_mask;
  sigdelset(&wait_mask, SIGCONT);
  while (load_32(&ctx->done, acquire) == 0) sigsuspend(&wait_mask);
  // A slave kept off its CPU from "bound" until done never waited, but the
  // master's signals were made pending before its release store of done,
  // which the acquire load above saw: unblocking SIGCONT delivers the one
  // still pending to the handler here, before the thread ends (an ending
  // thread discards what is pending for it). So a sound machine always
  // shows at least one handler run.
  pthread_sigmask(SIG_UNBLOCK, &cont, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return nullptr;
}

void mp_xcall_sig_pair(int master, int slave, int nsignals, mp_xcall_sig_result* out) {
  std::memset(out, 0, sizeof *out);
  out->slave_cpu = -1;
  out->master_cpu_first = -1;
  out->master_cpu_last = -1;
  store_32(&sig_received, 0);
  store_32(&sig_off_cpu, 0);
  store_32(&sig_expected_cpu, static_cast<uint32_t>(slave));
  store_32(&sig_last_cpu, static_cast<uint32_t>(-1));

  // The master never takes SIGCONT itself, so every handler run is the
  // slave's; the slave starts with this mask too and keeps it blocked
  // outside sigsuspend.
  sigset_t cont, master_old_mask;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  pthread_sigmask(SIG_BLOCK, &cont, &master_old_mask);

  slave_ctx ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.slave_cpu = slave;
  thread_t tid{};
  int rc = thr_create(nullptr, 0, run_slave, &ctx, THR_BOUND | THR_NEW_LWP, &tid);
  if (rc != 0) {
    zel_message(1, ZEL_SETUP_ERROR, sig_label, 8105, "thr_create", std::strerror(rc));
  }
  out->created = rc == 0;

  zel_message(0, ZEL_MARKER, nullptr, 31, master, slave);
  lock2cpu(master);

  if (out->created) {
    out->slave_bound = wait_until_bound(&ctx);
    if (!out->slave_bound) {
      zel_printf(1, ZEL_SETUP_ERROR, sig_label,
                 "slave thread for CPU %d not bound after %d seconds; no signals sent to it",
                 slave, static_cast<int>(slave_start_limit_seconds));
    }
    out->master_cpu_first = platform_current_cpu();
    // Counted as they go out: a send the kernel refused is not one.
    if (out->slave_bound)
      for (int i = 0; i < nsignals; ++i) out->sent += thr_kill(tid, SIGCONT) == 0 ? 1 : 0;
    out->master_cpu_last = platform_current_cpu();
    store_32(&ctx.done, 1, release);  // before the signal that wakes the slave for it
    out->sent_final = thr_kill(tid, SIGCONT) == 0 ? 1 : 0;
    out->join_error = thr_join(tid, nullptr, nullptr);
    if (out->join_error != 0 && out->join_error != ESRCH) {
      zel_message(1, ZEL_SETUP_ERROR, sig_label, 8105, "thr_join",
                  std::strerror(out->join_error));
    }
    // The slave is gone: put back what it replaced.
    if (load_32(&ctx.bound, acquire) != 0) sigaction(SIGCONT, &ctx.old_action, nullptr);
  }
  // A SIGCONT still pending for the master (sent to the process from
  // outside) is discarded when the handler is gone, so the mask can return.
  pthread_sigmask(SIG_SETMASK, &master_old_mask, nullptr);

  out->received = static_cast<int>(load_32(&sig_received));
  out->slave_off_cpu = static_cast<int>(load_32(&sig_off_cpu));
  out->slave_cpu = static_cast<int32_t>(load_32(&sig_last_cpu));
  zel_printf(0, ZEL_DEBUG, sig_label,
             "master CPU %d (sending on CPU %d) sent %d signals; slave CPU %d received %d "
             "(%d of them on another CPU): %s",
             master, out->master_cpu_first, out->sent, slave, out->received, out->slave_off_cpu,
             mp_xcall_sig_verdict_text(mp_xcall_sig_judge({master, slave}, *out)));
  zel_message(0, ZEL_MARKER, nullptr, 32, master, slave);
}

namespace {
// What the pairs' processes measured, one line each: the signals a master
// sent (the final one included), the handler runs it read from its slave,
// and the handler's own count of its runs. A shared anonymous mapping made
// by the test case before the stage's forks; each pair's process writes
// only its own slot (relaxed stores), the case reads them after it waited
// for the process.
struct alignas(64) pair_counts {
  uint64_t sent;
  uint64_t received;
  uint64_t handled;
};
pair_counts* g_pair_counts = nullptr;  // null: not gathered
int g_pair_slot = -1;  // in a pair's process: its slot
}  // namespace

mp_xcall_sig_totals mp_xcall_sig_last = {-1, -1};

int mp_xcall_sig_check_pair(const mp_xcall_pair& pair, uint64_t sent, uint64_t received,
                            uint64_t handled) {
  int untrue = 0;
  // Every handler run takes a signal that was sent; merged ones make fewer.
  if (handled > sent) {
    zel_message(1, ZEL_ERROR, sig_label, MSG_SIGNALS_OVER, pair.master, pair.slave,
                static_cast<unsigned long>(handled), static_cast<unsigned long>(sent));
    untrue = 1;
  }
  if (received != handled) {
    zel_message(1, ZEL_ERROR, sig_label, MSG_SIGNALS_UNEVEN, pair.master, pair.slave,
                static_cast<unsigned long>(received), static_cast<unsigned long>(handled));
    untrue = 1;
  }
  return untrue;
}

void run_master(const mp_xcall_pair* pair) {
  func_name = "run_master";
  trace_before(0);
  mp_xcall_sig_result result;
  pair_counts* mine =
      g_pair_counts != nullptr && g_pair_slot >= 0 ? g_pair_counts + g_pair_slot : nullptr;
  if (mine != nullptr) sig_handled = &mine->handled;
  mp_xcall_sig_pair(pair->master, pair->slave, mp_xcall_sig_nsignals, &result);
  if (mine != nullptr) {
    store_64(&mine->sent, static_cast<uint64_t>(result.sent + result.sent_final));
    store_64(&mine->received, static_cast<uint64_t>(result.received));
  }
  // A slave never created or never bound was reported when it happened; a
  // pair off its CPUs (a binding that failed or was lost) is reported here.
  mp_xcall_sig_verdict verdict = mp_xcall_sig_judge(*pair, result);
  if (verdict == mp_xcall_sig_verdict::off_cpu)
    zel_printf(1, ZEL_ERROR, sig_label,
               "master CPU %d, slave CPU %d: the master sent on CPUs %d to %d, %d of the "
               "slave's %d signals arrived on another CPU",
               pair->master, pair->slave, result.master_cpu_first, result.master_cpu_last,
               result.slave_off_cpu, result.received);
  if (verdict == mp_xcall_sig_verdict::no_signal)
    zel_printf(1, ZEL_ERROR, sig_label,
               "master CPU %d, slave CPU %d: the slave received none of the %d signals sent "
               "(and the final one)",
               pair->master, pair->slave, result.sent);
  trace_after(0);
  _exit(verdict == mp_xcall_sig_verdict::passed ? 0 : 1);
}

namespace {
// Waits for the child of one pair and tells whether it ended with status 0;
// anything else (killed by a signal, a non-zero status, lost) is reported
// with the pair, so the case cannot pass with a pair that did not run.
bool pair_child_ran(pid_t pid, const mp_xcall_pair& pair) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    zel_printf(1, ZEL_ERROR, sig_label,
               "master CPU %d, slave CPU %d: process %d cannot be waited for: %s", pair.master,
               pair.slave, static_cast<int>(pid), std::strerror(errno));
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFSIGNALED(status))
    zel_printf(1, ZEL_ERROR, sig_label,
               "master CPU %d, slave CPU %d: the pair's process %d was killed by signal %d (%s)",
               pair.master, pair.slave, static_cast<int>(pid), WTERMSIG(status),
               strsignal(WTERMSIG(status)));
  else
    zel_printf(1, ZEL_ERROR, sig_label,
               "master CPU %d, slave CPU %d: the pair's process %d ended with status %d",
               pair.master, pair.slave, static_cast<int>(pid),
               WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return false;
}
}  // namespace

// ---------------------------------------------------------------------------
// The test case and the method.

void mp_xcall_sig_run(mp_thrarg* record) {
  func_name = "mp_xcall_sig_run";
  trace_before(0);
  int n = mp_glbldatap->num_selected;
  const int* ids = mp_glbldatap->selected_ids;
  int m = mp_xcall_sig_positions(n);
  int p = n / 2;

  // Room for at least one entry, so that an empty selection is not taken
  // for a failed allocation.
  mp_xcall_pair* pairs = static_cast<mp_xcall_pair*>(std::malloc(sizeof(mp_xcall_pair) * (p + 1)));
  if (pairs == nullptr) {
    zel_message(1, ZEL_SETUP_ERROR, sig_label, 8105, "malloc", std::strerror(errno));
    test_exit(1);
  }
  pid_t* children = static_cast<pid_t*>(std::malloc(sizeof(pid_t) * (p + 1)));
  if (children == nullptr) {
    zel_message(1, ZEL_SETUP_ERROR, sig_label, 8105, "malloc", std::strerror(errno));
    test_exit(1);
  }
  int* pos = static_cast<int*>(std::malloc(sizeof(int) * (m + 1)));
  if (pos == nullptr) {
    zel_message(1, ZEL_SETUP_ERROR, sig_label, 8105, "malloc", std::strerror(errno));
    test_exit(1);
  }

  // The pairs' own counts come back through a shared mapping (without one
  // the case has no measured counts, and says none).
  const size_t counts_bytes = sizeof(pair_counts) * static_cast<size_t>(p + 1);
  void* counts = mmap(nullptr, counts_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                      -1, 0);
  g_pair_counts = counts != MAP_FAILED ? static_cast<pair_counts*>(counts) : nullptr;
  long long sent = g_pair_counts != nullptr ? 0 : -1;
  long long received = sent;

  go_rt(50, 0, -2);
  mp_xcall_sig_fill_positions(ids, n, pos);
  pid_t parent = getpid();
  int stages = mp_xcall_sig_nstages(n);
  // Pairs that did not run: a process that could not be made, or one that
  // did not end with status 0. The stage goes on; the case fails.
  int failed = 0;
  for (int r = 1; r <= stages; ++r) {
    int npairs = mp_xcall_sig_stage(pos, m, r, pairs);
    // Registered, so that an ending of the run kills and reaps them.
    if (!mp_fork_track_reserve(npairs))
      zel_message(1, ZEL_SETUP_ERROR, sig_label, 8105, "malloc", std::strerror(errno));
    if (g_pair_counts != nullptr) std::memset(g_pair_counts, 0, counts_bytes);  // no pair runs
    for (int k = 0; k < npairs; ++k) {
      pid_t pid = fork();
      if (pid < 0) {
        zel_message(1, ZEL_SETUP_ERROR, sig_label, 8105, "fork1", std::strerror(errno));
        children[k] = -1;
        ++failed;
        continue;
      }
      if (pid == 0) {
        platform_worker_process_init(parent);
        g_pair_slot = k;
        run_master(&pairs[k]);
      }
      children[k] = pid;
      mp_fork_track(k, pid);
    }
    std::vector<char> ran(static_cast<size_t>(npairs > 0 ? npairs : 1), 0);
    for (int k = 0; k < npairs; ++k) {
      ran[k] = children[k] > 0 && pair_child_ran(children[k], pairs[k]);
      if (children[k] > 0 && !ran[k]) ++failed;
      mp_fork_untrack(k);
    }
    // Every process of the stage is gone: its counts are final. The case
    // counts what the handlers counted; a pair whose figures cannot be true
    // (more runs than signals sent, a received figure that is not its
    // handler's count) fails.
    for (int k = 0; g_pair_counts != nullptr && k < npairs; ++k) {
      const uint64_t s = load_64(&g_pair_counts[k].sent);
      const uint64_t h = load_64(&g_pair_counts[k].handled);
      if (ran[k] && mp_xcall_sig_check_pair(pairs[k], s, load_64(&g_pair_counts[k].received), h) != 0)
        ++failed;
      sent += static_cast<long long>(s);
      received += static_cast<long long>(h);
    }
  }
  if (g_pair_counts != nullptr) munmap(g_pair_counts, counts_bytes);
  g_pair_counts = nullptr;
  mp_xcall_sig_last = {sent, received};
  if (record != nullptr) record->status = static_cast<int16_t>(failed > 0 ? 1 : 0);
  go_ts(0, 0);
  std::free(pos);
  std::free(children);
  std::free(pairs);
  trace_after(0);
}

int mp_xcall_sig_mtd_run(unsigned char enable, int count, int coverage) {
  func_name = "mp_xcall_sig_mtd_run";
  trace_before(0);
  // One CPU makes no pair: no signal would cross between CPUs.
  if (mp_method_needs_cpus(mp_xcall_sig_mtd.name, 2) != 0) {
    trace_after(0);
    return 1;
  }
  mp_thrarg record = mp_method_arg(enable, count, coverage);
  record.data = nullptr;
  int result = 0;
  for (const mp_tcase& tc : mp_xcall_sig_cases) {
    if (!kaltor_case_selected(mp_xcall_sig_mtd.name, tc.name)) continue;
    record.status = 0;
    const int n = mp_glbldatap->num_selected;
    const int* ids = mp_glbldatap->selected_ids;
    kaltor_case_begin(KALTOR_CLASS_XCALL, mp_xcall_sig_mtd.name, tc.name, ids, n);
    const double t0 = xcall_monotonic_seconds();
    const xcall_irq_counts before = xcall_irq_read(ids, n);
    mp_xcall_sig_last = {-1, -1};
    tc.run(&record);
    long long tlb = -1, res = -1;
    xcall_irq_rise(before, xcall_irq_read(ids, n), &tlb, &res);
    // As counted where they happened: the masters' sends, the slaves'
    // handler runs (standard signals merge, so fewer arrive than go out).
    const mp_xcall_sig_totals& got = mp_xcall_sig_last;
    kaltor_case_set_signals(got.sent, got.received);
    if (got.received >= 0) kaltor_case_set_count(static_cast<uint64_t>(got.received), "signals received");
    kaltor_case_set_interrupts(tlb, res, false);
    zel_printf(0, ZEL_DEBUG, sig_label,
               "%lld signals sent, %lld received; %lld rescheduling and %lld TLB shootdown "
               "interrupts on the selected CPUs",
               got.sent, got.received, res, tlb);
    // The case exists for the interrupts its signals make on the slaves' CPUs.
    if (record.status == 0 && res == 0)
      zel_message(0, ZEL_NOTICE, test_name, 8302, tc.name,
                  "rescheduling interrupt on the selected CPUs", xcall_monotonic_seconds() - t0,
                  "every signal found its slave awake or was taken without one; not a failure");
    if (record.status != 0) {
      zel_message(0, ZEL_ERROR, test_name, 8103, tc.name);
      result = 1;
    }
    kaltor_case_end_workers(record.status);
  }
  trace_after(0);
  return result;
}

int mp_xcall_sig_cleanup(int) { return 0; }

const mp_tcase mp_xcall_sig_cases[1] = {
    {.name = "MP Xcall Inter-LWP Signal", .run = mp_xcall_sig_run, .cleanup = nullptr,
     .data = nullptr},
};

const mp_node mp_xcall_sig_mtd = {
    .name = "MP Xcall Inter-LWP Signal Method",
    .run = {.method = mp_xcall_sig_mtd_run},
    .children = {.cases = mp_xcall_sig_cases},
    .nchildren = 1,
    .cleanup = mp_xcall_sig_cleanup,
    .data = nullptr,
};
