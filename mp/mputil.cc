// System data (page size, online and selected CPUs, cache record), the debug
// dump, and the launchers that start one worker per selected CPU at once:
// bound threads, or child processes.
#include "mputil.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "atomic_ops.h"
#include "mp_testmatrix.h"
#include "platform.h"
#include "zeltest.h"

mp_glbldata_t mp_glbldata;
mp_glbldata_t* mp_glbldatap = &mp_glbldata;
mp_glblopt_t mp_glblopt;
tstdata mpcons_opt_data;
int (*mp_launch_create_hook)(int slot) = nullptr;

// ---------------------------------------------------------------------------
// System data.

namespace {
// The arrays and the inventory of the last build, freed when the record is
// built again (the option processor builds it at every call).
int* built_cpu_ids = nullptr;
int* built_selected_ids = nullptr;
bool built = false;
}  // namespace

void kaltor_glbldata_init() {
  func_name = "kaltor_glbldata_init";
  trace_before(0);
  mp_glbldata_t* g = mp_glbldatap;

  if (built) {
    // A new inventory: the old one, its arrays and the selection made from
    // it go (the selection's ids index the old inventory).
    free(built_cpu_ids);
    free(built_selected_ids);
    built_cpu_ids = built_selected_ids = nullptr;
    g->cpu_ids = g->selected_ids = nullptr;
    g->cache_info = nullptr;
    g->num_cpus = 0;
    g->num_selected = 0;
    memset(g->cpu_ord, 0, sizeof g->cpu_ord);
    prominfo_reset();
  }

  long page = sysconf(_SC_PAGESIZE);
  if (page < 0) {
    zel_message(1, ZEL_ERROR, test_name, 8105, "sysconf(_SC_PAGESIZE)", strerror(errno));
    test_exit(1);
  }
  g->page_size = static_cast<int>(page);

  zel_cpu_prominfo_get();
  zel_get_onlinecpus(&g->cpu_ids, &g->num_cpus);
  built_cpu_ids = g->cpu_ids;
  built = true;
  // Fewer than two: the driver's check says so (6001) after the run has
  // started, and refuses it before any class (8017, 8018); -l says that a
  // run would be refused.

  // Room for every online CPU; at least one entry so that an empty
  // inventory is not mistaken for a failed allocation.
  g->selected_ids = static_cast<int*>(malloc(sizeof(int) * (g->num_cpus > 0 ? g->num_cpus : 1)));
  if (g->selected_ids == nullptr) {
    zel_message(1, ZEL_ERROR, nullptr, 8008, "malloc failed");
    test_exit(1);
  }
  built_selected_ids = g->selected_ids;

  g->cache_info = nullptr;
  for (int i = 0; i < g->num_cpus; i++)
    if (zel_getcpu_cacheinfo(g->cpu_ids[i], &g->cache_info) == 0) break;
  trace_after(0);
}

void zel_get_onlinecpus(int** list, int* count) {
  int n = num_of_cpus > 0 ? num_of_cpus : 0;
  int* ids = static_cast<int*>(my_malloc(sizeof(int) * (n > 0 ? n : 1)));
  if (ids == nullptr) {
    zel_message(-1, ZEL_ERROR, nullptr, 8003, "malloc", perrmsg(errno));
    test_exit(-1);
  }
  int k = 0;
  if (glbl_cpu_cache_info != nullptr) {
    for (int b = 0; b < CPU_HASH_BUCKETS; b++) {
      for (cpu_cache_node* node = glbl_cpu_cache_info[b]; node != nullptr; node = node->next) {
        // cpu_ord has a slot for ids 0 to 1023 only.
        if (node->cpuid < 0 || node->cpuid >= 1024) {
          zel_printf(0, ZEL_NOTICE, test_name, "CPU %d has an id above 1023 and is left out",
                     node->cpuid);
          continue;
        }
        if (k >= n) break;  // more nodes than counted: never write past the list
        ids[k++] = node->cpuid;
      }
    }
  }
  *list = ids;
  *count = k;
}

int kaltor_get_cpuindex(int id, const int* list, int n) {
  for (int i = 0; i < n; i++)
    if (list[i] == id) return i;
  return 1025;
}

const char* kaltor_cpu_list_text(const int* ids, int n, char* out, int size) {
  if (size <= 0) return out;
  out[0] = '\0';
  int used = 0;
  for (int i = 0; i < n;) {
    int j = i;
    while (j + 1 < n && ids[j + 1] == ids[j] + 1) j++;
    char item[40];
    if (j == i)
      snprintf(item, sizeof item, "%s%d", i ? "," : "", ids[i]);
    else
      snprintf(item, sizeof item, "%s%d-%d", i ? "," : "", ids[i], ids[j]);
    const int len = static_cast<int>(strlen(item));
    if (used + len + 4 > size) {
      if (used + 4 <= size) memcpy(out + used, "...", 4);
      return out;
    }
    memcpy(out + used, item, len + 1);
    used += len;
    i = j + 1;
  }
  return out;
}

void print_debug() {
  const mp_glbldata_t* g = mp_glbldatap;
  zel_printf(0, ZEL_DEBUG, nullptr, "Data structures of kaltor is as below :");
  zel_printf(0, ZEL_DEBUG, nullptr, "Number of classes is %d", MP_NUM_CLASSES);
  for (int k = 0; k < MP_NUM_CLASSES; k++) {
    const mp_node* cls = &mp_classes[k];
    zel_printf(0, ZEL_DEBUG, nullptr, "Parsing Class %s, number %d, number of test methods is %d",
               cls->name, k, cls->nchildren);
    for (int i = 0; i < cls->nchildren; i++) {
      const mp_node* mtd = &cls->children.nodes[i];
      int enable = mp_test_enable[k] != nullptr ? mp_test_enable[k][i] : 0;
      zel_printf(0, ZEL_DEBUG, nullptr, "%s class, num %d, enable = %d, Number of test cases = %d",
                 mtd->name, i, enable, mtd->nchildren);
      for (int c = 0; c < mtd->nchildren; c++)
        zel_printf(0, ZEL_DEBUG, nullptr, "\t\t %s case", mtd->children.cases[c].name);
    }
  }

  char list[1024];
  zel_printf(0, ZEL_DEBUG, nullptr, "Cpu Ids in the system - %d numbers: %s", g->num_cpus,
             kaltor_cpu_list_text(g->cpu_ids, g->num_cpus, list, sizeof list));
  for (int i = 0; i < g->num_cpus; i++)
    zel_printf(0, ZEL_DEBUG, nullptr, "Index %d ID is %d ", i, g->cpu_ids[i]);
  zel_printf(0, ZEL_DEBUG, nullptr, "Cpu Ids selected - %d numbers: %s", g->num_selected,
             kaltor_cpu_list_text(g->selected_ids, g->num_selected, list, sizeof list));
  for (int i = 0; i < g->num_selected; i++)
    zel_printf(0, ZEL_DEBUG, nullptr, "Index %d ID is %d Ord is %d", i, g->selected_ids[i],
               g->cpu_ord[g->selected_ids[i]]);

  const cpu_cache_info* c = g->cache_info;
  if (c == nullptr) {
    zel_printf(0, ZEL_DEBUG, nullptr,
               "CPU Cache info is not available: no online CPU has a cache record");
    return;
  }
  zel_printf(0, ZEL_DEBUG, nullptr,
             "CPU Cache info is taken :-\n\tecache_size = %d\n\tecache_line_size = %d\n"
             "\tecache_associativity = %d\n\tdcache_size = %d\n\tdcache_line_size = %d\n"
             "\tdcache_associativity = %d\n\tl2cache_size = %d\n\tl2cache_line_size = %d\n"
             "\tl2cache_associativity = %d\n\ticache_size = %d\n\ticache_line_size = %d\n"
             "\ticache_associativity = %d\n\tCpu name = %s",
             c->ecache_size, c->ecache_line_size, c->ecache_associativity, c->dcache_size,
             c->dcache_line_size, c->dcache_associativity, c->l2cache_size, c->l2cache_line_size,
             c->l2cache_associativity, c->icache_size, c->icache_line_size, c->icache_associativity,
             c->cpu_name != nullptr ? c->cpu_name : "");
}

// ---------------------------------------------------------------------------
// Thread launch.
//
// Start gate: a worker that could not be created would leave the others of
// its ring waiting for it for ever. So every worker first waits at the
// launch's gate; the launcher opens it once all creations are done, with
// GATE_GO when all succeeded, else GATE_ABORT, and then the created workers
// end without running the test body. The launcher writes the gate with
// release and the workers read it with acquire; the slots are written by
// the launcher before thr_create, which orders them for the new thread.

namespace {

enum { GATE_CLOSED = 0, GATE_GO = 1, GATE_ABORT = 2 };

struct launch_slot {
  mp_thrarg arg;  // the worker's own copy; the worker writes only arg.status
  void (*run)(mp_thrarg*);
  std::atomic<int>* gate;
  int bind_failed;  // set by lock2cpu in the worker's thread, read after the join
};

// The slot of the launch worker running on this thread (null elsewhere), so
// that lock2cpu can tell its launcher that the worker runs unbound.
thread_local launch_slot* current_slot = nullptr;

// Whether the launch now calling its init routine was aborted (launching
// thread only).
bool launch_aborted = false;

void* launch_trampoline(void* p) {
  launch_slot* slot = static_cast<launch_slot*>(p);
  current_slot = slot;
  int state;
  while ((state = slot->gate->load(std::memory_order_acquire)) == GATE_CLOSED)
    slot->gate->wait(GATE_CLOSED, std::memory_order_acquire);
  if (state == GATE_GO) slot->run(&slot->arg);  // may end the thread with thr_exit
  return nullptr;
}

void open_gate(std::atomic<int>* gate, int state) {
  gate->store(state, std::memory_order_release);
  gate->notify_all();
}

// What sets the two thread launchers apart, besides the init routine that
// only mp_run_thr_init takes: the trace name, the wording of the spawn
// line, and the report of tables that could not be allocated.
struct thread_launcher {
  const char* name;                  // func_name while the launch runs
  const char* spawn_format;          // debug line per worker: CPU id, ordinal, enable byte
  void (*report_no_memory)(int e);   // the slot tables could not be allocated (errno e)
};

void no_memory_8008(int e) { zel_message(1, ZEL_ERROR, nullptr, 8008, strerror(e)); }
void no_memory_8105(int e) { zel_message(1, ZEL_ERROR, nullptr, 8105, "malloc", strerror(e)); }

constexpr thread_launcher kRunThr = {
    .name = "mp_run_thr",
    .spawn_format = "Spawning test case on CPUid %d, ord %d, enable = %d",
    .report_no_memory = no_memory_8008,
};
constexpr thread_launcher kRunThrInit = {
    .name = "mp_run_thr_init",
    .spawn_format = "Spawning test case on CPUid %d, ord %d, enable=%d",
    .report_no_memory = no_memory_8105,
};

int run_threads(const thread_launcher& launcher, void (*run)(mp_thrarg*), mp_thrarg* record,
                const int* list, int n, void (*init)(mp_thrarg*)) {
  func_name = launcher.name;
  trace_before(0);
  if (n <= 0) {
    trace_after(0);
    return 0;
  }
  if (thr_setconcurrency(n) != 0)
    zel_message(1, ZEL_ERROR, test_name, 8105, "thr_setconcurrency", strerror(errno));

  launch_slot* slots = static_cast<launch_slot*>(calloc(n, sizeof(launch_slot)));
  thread_t* tids = static_cast<thread_t*>(calloc(n, sizeof(thread_t)));
  if (slots == nullptr || tids == nullptr) {
    launcher.report_no_memory(errno);
    test_exit(1);
  }

  std::atomic<int> gate{GATE_CLOSED};
  const mp_glbldata_t* g = mp_glbldatap;
  bool aborted = false;
  for (int i = 0; i < n; i++) {
    launch_slot* s = &slots[i];
    s->arg = *record;
    s->arg.cpuid = list[i];
    s->arg.ordinal = static_cast<int16_t>(list[i] >= 0 && list[i] < 1024 ? g->cpu_ord[list[i]] : 0);
    s->run = run;
    s->gate = &gate;
    zel_printf(0, ZEL_DEBUG, nullptr, launcher.spawn_format, s->arg.cpuid, s->arg.ordinal,
               s->arg.enable);

    int err = mp_launch_create_hook != nullptr ? mp_launch_create_hook(i) : 0;
    if (err == 0) err = thr_create(nullptr, 0, launch_trampoline, s, THR_BOUND, &tids[i]);
    if (err != 0) {
      zel_message(1, ZEL_SETUP_ERROR, test_name, 8105, "thr_create", strerror(err));
      s->arg.status = 1;  // the missing worker counts as failed
      aborted = true;
    }
  }
  open_gate(&gate, aborted ? GATE_ABORT : GATE_GO);
  launch_aborted = aborted;

  if (init != nullptr) {
    zel_printf(0, ZEL_DEBUG, nullptr, "spawned %d threads", n);
    init(record);
    zel_printf(0, ZEL_DEBUG, nullptr, "waiting for %d threads", n);
  }

  // Join every joinable thread, so that none is left in the process.
  while (thr_join(0, nullptr, nullptr) == 0) {
  }

  // A worker that could not bind to its CPU ran, but not where the test
  // needs it: the CPU it stands for was not tested, so it counts as failed.
  int errors = 0;
  for (int i = 0; i < n; i++) {
    if (slots[i].arg.status != 0 || slots[i].bind_failed != 0) {
      errors++;
      zel_printf(0, ZEL_DEBUG, test_name, "Error occured in thread running on CPU %d",
                 slots[i].arg.cpuid);
    }
  }
  free(slots);
  free(tids);
  trace_after(0);
  return errors;
}

}  // namespace

mp_thrarg mp_method_arg(unsigned char enable, int count, int coverage) {
  mp_thrarg record;
  std::memset(&record, 0, sizeof record);
  record.enable = enable;
  record.count = count;
  record.coverage = coverage;
  record.cpuid = -1;
  return record;
}

bool mp_launch_aborted() { return launch_aborted; }

int mp_run_thr(void (*run)(mp_thrarg*), mp_thrarg* record, const int* list, int n) {
  return run_threads(kRunThr, run, record, list, n, nullptr);
}

int mp_run_thr_init(void (*run)(mp_thrarg*), mp_thrarg* record, const int* list, int n,
                    void (*init)(mp_thrarg*)) {
  return run_threads(kRunThrInit, run, record, list, n, init);
}

// ---------------------------------------------------------------------------
// Process launch.
//
// The children of a running launch are registered here, so that an ending
// of the parent (the time limit, SIGINT, SIGTERM, a report that ends the
// run) kills them through the exit hook instead of leaving them behind. The
// hook may run in a signal handler or in the time-limit thread: it only
// loads the lock-free pid words and calls kill. The pid table is never
// freed, so the hook can never read released memory.

namespace {

// The table pointer is stored (release) by the launcher after the table is
// zeroed, and loaded (acquire) by the hook, which may run on another thread
// (the time limit) or in a signal handler.
std::atomic<std::atomic<pid_t>*> fork_pids{nullptr};
std::atomic<int> fork_npids{0};
int fork_capacity = 0;
bool fork_hook_added = false;

// How long the hook waits, in all, for the killed children to be gone. A
// killed worker still needs CPU time to tear down its threads and its
// address space, and its CPUs may be crowded (measured: four of six munmap
// workers not yet gone after 2 s on CPUs shared with a loaded test suite):
// the wait ends as soon as they are gone.
constexpr long long kReapLimitNs = 10000000000LL;

long long monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Kills every registered child, then waits for them (at most
// kReapLimitNs in all), so that when kaltor has ended its workers have
// ended too instead of lingering as zombies until init reaps them. Only
// async-signal-safe calls: kill, waitpid, clock_gettime, nanosleep. A child
// the launcher reaps at the same time gives ECHILD here: it is gone.
void kill_fork_children() {
  std::atomic<pid_t>* pids = fork_pids.load(std::memory_order_acquire);
  int n = fork_npids.load(std::memory_order_acquire);
  if (pids == nullptr || n <= 0) return;
  for (int i = 0; i < n; i++) {
    pid_t pid = pids[i].load(std::memory_order_relaxed);
    if (pid > 0) kill(pid, SIGKILL);
  }
  const long long deadline = monotonic_ns() + kReapLimitNs;
  for (;;) {
    int left = 0;
    for (int i = 0; i < n; i++) {
      pid_t pid = pids[i].load(std::memory_order_relaxed);
      if (pid <= 0) continue;
      pid_t r = waitpid(pid, nullptr, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) {
        // Reaped here, or no longer a child of ours: only the launcher
        // clears slots otherwise, and this ending never returns to it.
        pids[i].store(0, std::memory_order_relaxed);
      } else {
        left++;
      }
    }
    if (left == 0 || monotonic_ns() >= deadline) return;
    timespec pause = {0, 1000000};  // 1 ms
    nanosleep(&pause, nullptr);
  }
}

bool reserve_fork_pids(int n) {
  if (!fork_hook_added) {
    zel_add_exit_hook(kill_fork_children);
    fork_hook_added = true;
  }
  fork_npids.store(0, std::memory_order_release);
  if (n <= fork_capacity) return true;
  // The old table is kept (not freed) in case the hook is reading it.
  auto* pids = static_cast<std::atomic<pid_t>*>(calloc(n, sizeof(std::atomic<pid_t>)));
  if (pids == nullptr) return false;
  fork_pids.store(pids, std::memory_order_release);
  fork_capacity = n;
  return true;
}

}  // namespace

bool mp_fork_track_reserve(int n) { return reserve_fork_pids(n > 0 ? n : 1); }

void mp_fork_track(int slot, pid_t pid) {
  if (slot < 0 || slot >= fork_capacity) return;
  fork_pids.load(std::memory_order_relaxed)[slot].store(pid, std::memory_order_relaxed);
  if (fork_npids.load(std::memory_order_relaxed) < slot + 1)
    fork_npids.store(slot + 1, std::memory_order_release);
}

void mp_fork_untrack(int slot) {
  if (slot < 0 || slot >= fork_capacity) return;
  fork_pids.load(std::memory_order_relaxed)[slot].store(0, std::memory_order_relaxed);
}

namespace {

// The child's start: the default signal dispositions (the parent's handlers
// belong to the harness and would run its end-of-run code), death with the
// parent, and the start gate.
[[noreturn]] void fork_child(pid_t parent, int gate_fd, int gate_wr, void (*run)(mp_thrarg*),
                             mp_thrarg* slot) {
  close(gate_wr);
  platform_worker_process_init(parent);

  char c = 0;
  ssize_t r;
  do {
    r = read(gate_fd, &c, 1);
  } while (r < 0 && errno == EINTR);
  close(gate_fd);
  if (r != 1 || c != 'g') _exit(0);  // aborted launch: leave the test alone
  run(slot);
  _exit(0);
}

}  // namespace

int mp_run_fork(void (*run)(mp_thrarg*), mp_thrarg* record, const int* list, int n) {
  func_name = "mp_run_fork";
  trace_before(0);
  const mp_glbldata_t* g = mp_glbldatap;
  int nsel = g->num_selected;
  if (n <= 0 || nsel <= 0) {
    trace_after(0);
    return n > 0 ? n : 0;  // no CPU to run on: none of the workers ran
  }

  mp_thrarg* slots = static_cast<mp_thrarg*>(calloc(n, sizeof(mp_thrarg)));
  pid_t* pids = static_cast<pid_t*>(calloc(n, sizeof(pid_t)));
  if (slots == nullptr || pids == nullptr || !reserve_fork_pids(n)) {
    zel_message(1, ZEL_ERROR, nullptr, 8008, strerror(errno));
    test_exit(1);
  }

  int gate[2];
  if (pipe(gate) != 0) {
    zel_message(1, ZEL_SETUP_ERROR, test_name, 8105, "pipe", strerror(errno));
    free(slots);
    free(pids);
    trace_after(0);
    return n;
  }

  pid_t parent = getpid();
  int errors = 0;
  int started = 0;
  for (int i = 0; i < n; i++) {
    int j = i % nsel;
    slots[i] = *record;
    slots[i].cpuid = list[j];
    slots[i].ordinal =
        static_cast<int16_t>(list[j] >= 0 && list[j] < 1024 ? g->cpu_ord[list[j]] : 0);
    zel_printf(0, ZEL_DEBUG, nullptr, "Spawning test case on CPUid %d, ord %d, enable = %d",
               slots[i].cpuid, slots[i].ordinal, slots[i].enable);

    int err = mp_launch_create_hook != nullptr ? mp_launch_create_hook(i) : 0;
    pid_t pid = -1;
    if (err == 0) {
      pid = fork();
      if (pid < 0) err = errno;
    }
    if (pid == 0) fork_child(parent, gate[0], gate[1], run, &slots[i]);
    if (err != 0) {
      zel_message(1, ZEL_SETUP_ERROR, test_name, 8105, "fork", strerror(err));
      errors++;  // the missing worker counts as failed
      continue;
    }
    pids[started] = pid;
    fork_pids.load(std::memory_order_relaxed)[started].store(pid, std::memory_order_relaxed);
    started++;
    fork_npids.store(started, std::memory_order_release);
  }

  // Open the gate: one 'g' per child when all exist; with a missing worker
  // close it unwritten, and every child reads the end of file and leaves.
  if (errors == 0) {
    for (int i = 0; i < started; i++) {
      ssize_t w;
      do {
        w = write(gate[1], "g", 1);
      } while (w < 0 && errno == EINTR);
    }
  }
  close(gate[1]);
  close(gate[0]);

  for (int i = 0; i < started; i++) {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pids[i], &status, 0);
    } while (r < 0 && errno == EINTR);
    fork_pids.load(std::memory_order_relaxed)[i].store(0, std::memory_order_relaxed);
    if (r < 0) {
      zel_message(1, ZEL_SETUP_ERROR, test_name, 8105, "waitpid", strerror(errno));
      errors++;  // its end is unknown: not a pass
      continue;
    }
    if ((status & 0xff) != 0) errors++;  // ended by a signal
  }
  fork_npids.store(0, std::memory_order_release);

  free(slots);
  free(pids);
  trace_after(0);
  return errors;
}

// ---------------------------------------------------------------------------
// Binding and the ring token.

void lock2cpu(int cpuid) {
  if (processor_bind(P_LWPID, P_MYID, cpuid, nullptr) != 0) {
    zel_message(1, ZEL_ERROR, test_name, 8105, "processor_bind", strerror(errno));
    // The worker goes on unbound; a thread launch counts it as failed.
    if (current_slot != nullptr) current_slot->bind_failed = 1;
  }
}

int mp_bind_to_selection() {
  const mp_glbldata_t* g = mp_glbldatap;
  if (g->num_selected <= 0) return EINVAL;  // no selection to stay inside
  if (platform_set_affinity(g->selected_ids, g->num_selected) != 0) {
    int e = errno;
    zel_message(1, ZEL_ERROR, test_name, 8105, "sched_setaffinity", strerror(e));
    return e != 0 ? e : EINVAL;
  }
  return 0;
}

int rotate(int x) {
  int n = mp_glbldatap->num_selected;
  if (n <= 0) return 0;
  int r = static_cast<int>((static_cast<long long>(x) + 1) % n);  // sign of x + 1
  return (r % 2 == 0) ? r : -r;
}

// ---------------------------------------------------------------------------
// Ring order of a pass: Walecki's construction.
//
// For n even the n CPUs stand on a circle 0 .. n - 1; for n odd the first
// n - 1 do and the last is the hub. The zigzag from s visits s, s + 1,
// s - 1, s + 2, s - 2, ..., s + h (h = half the circle, mod the circle);
// the zigzags from s = 0 .. h - 1 are Hamiltonian paths that hold every
// pair of the circle between them, each once. Closed (n even) or closed
// through the hub (n odd) they are the cycles. The circle is labelled so
// that the zigzag from 0 is the ordinal order: the circle point at zigzag
// place k is selection index k.

namespace {

// The offset from s at place k of a zigzag: 0, +1, -1, +2, -2, ...
int zigzag_offset(int k) { return k % 2 == 1 ? (k + 1) / 2 : -(k / 2); }

// The place of circle point v in the zigzag from 0, on a circle of m
// points (m even): 0 for 0, 2v - 1 for 1 .. m/2, 2(m - v) above.
int zigzag_place(int v, int m) { return v == 0 ? 0 : v <= m / 2 ? 2 * v - 1 : 2 * (m - v); }

// The selection as it was given, kept when the first pass order other than
// the given one is put in (the system data then holds a permutation of it).
int* ring_given = nullptr;
int ring_given_n = 0;
int ring_cycle_now = 1;

}  // namespace

int mp_ring_cycles(int n) { return n >= 2 ? n / 2 : 1; }

void mp_ring_order(int n, int c, int* order) {
  if (n <= 0) return;
  const int circle = n % 2 == 0 ? n : n - 1;
  if (circle == 0) {  // one CPU: the hub alone
    order[0] = 0;
    return;
  }
  const int cycles = mp_ring_cycles(n);
  const int s = ((c - 1) % cycles + cycles) % cycles;
  for (int k = 0; k < circle; k++) {
    const int v = ((s + zigzag_offset(k)) % circle + circle) % circle;
    order[k] = zigzag_place(v, circle);
  }
  if (circle < n) order[circle] = n - 1;  // the hub closes the cycle
}

int mp_ring_set_pass(int pass) {
  mp_glbldata_t* g = mp_glbldatap;
  const int n = g->num_selected;
  if (n <= 0) return 1;
  // While the given order is in place (or the selection changed size) the
  // system data is the given selection.
  if (ring_cycle_now == 1 || ring_given == nullptr || ring_given_n != n) {
    int* keep = static_cast<int*>(realloc(ring_given, sizeof(int) * static_cast<size_t>(n)));
    if (keep == nullptr) return ring_cycle_now;  // no room: the order stays as it is
    ring_given = keep;
    memcpy(ring_given, g->selected_ids, sizeof(int) * static_cast<size_t>(n));
    ring_given_n = n;
  }
  const int cycles = mp_ring_cycles(n);
  const int c = pass >= 1 ? (pass - 1) % cycles + 1 : 1;
  int* order = static_cast<int*>(malloc(sizeof(int) * static_cast<size_t>(n)));
  if (order == nullptr) return ring_cycle_now;
  mp_ring_order(n, c, order);
  for (int k = 0; k < n; k++) {
    const int id = ring_given[order[k]];
    g->selected_ids[k] = id;
    if (id >= 0 && id < 1024) g->cpu_ord[id] = static_cast<uint16_t>(k);
  }
  free(order);
  ring_cycle_now = c;
  return c;
}

int mp_ring_cycle() { return ring_cycle_now; }

const int* mp_ring_given_ids() {
  return ring_given != nullptr && ring_given_n == mp_glbldatap->num_selected
             ? ring_given
             : mp_glbldatap->selected_ids;
}

void mp_ring_reset() {
  if (ring_cycle_now != 1) mp_ring_set_pass(1);
  free(ring_given);
  ring_given = nullptr;
  ring_given_n = 0;
  ring_cycle_now = 1;
}

// ---------------------------------------------------------------------------
// Case time and the repeats of a case.

namespace {

double case_time_s = 0;
// Set in granted once the last round is decided; the low bits keep the
// rounds granted.
constexpr uint32_t kRepeatsStopped = 0x80000000u;

}  // namespace

mp_repeats mp_case_repeats = {1 | kRepeatsStopped, 0, 0};

void mp_set_case_time(double seconds) { case_time_s = seconds > 0 ? seconds : 0; }
double mp_case_time() { return case_time_s; }

void mp_repeats_arm(mp_repeats* r) {
  store_32(&r->granted, 1, relaxed);
  store_32(&r->stop, 0, relaxed);
  r->deadline_ns = case_time_s > 0 ? monotonic_ns() + static_cast<long long>(case_time_s * 1e9) : 0;
}

bool mp_repeats_next(mp_repeats* r, uint32_t done) {
  for (;;) {
    const uint32_t g = load_32(&r->granted, acquire);
    if ((g & kRepeatsStopped) != 0) return (g & ~kRepeatsStopped) > done;
    if (g > done) return true;
    if (g < done) return false;  // a round nobody granted: never more
    // An interrupted long run ends after the running case: its repeats end
    // with the round that runs.
    const bool more = r->deadline_ns > 0 && load_32(&r->stop, acquire) == 0 &&
                      monotonic_ns() < r->deadline_ns && done < kRepeatsStopped - 1 &&
                      !zel_sigint_requested();
    if (compare_exchange_32(&r->granted, g, more ? done + 1 : done | kRepeatsStopped)) return more;
  }
}

void mp_repeats_stop(mp_repeats* r) { store_32(&r->stop, 1, release); }

uint32_t mp_repeats_rounds(const mp_repeats* r) {
  return load_32(&r->granted, acquire) & ~kRepeatsStopped;
}

uint32_t mp_repeats_end(mp_repeats* r) {
  const uint32_t rounds = mp_repeats_rounds(r);
  store_32(&r->granted, 1 | kRepeatsStopped, relaxed);
  store_32(&r->stop, 0, relaxed);
  r->deadline_ns = 0;
  return rounds;
}
