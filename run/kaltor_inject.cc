// Fault injections and the self-test (see kaltor_inject.h).
#include "run/kaltor_inject.h"
#include "run/records/results.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "atomic_ops.h"
#include "mp_testmatrix.h"
#include "mputil.h"
#include "zeltest.h"
#include "kaltor_case.h"
#include "kaltor_msg.h"
#include "mp_ecache_datapat.h"
#include "mp_ecache_kaltor.h"
#include "mp_iocache_class.h"
#include "mp_shm_class.h"
#include "mp_sync_atomic.h"
#include "mp_sync_class.h"
#include "mpcons/mpcons_inject.h"
#include "mpcons/mpcons_util.h"
#include "platform.h"

int kaltor_selftest_run_seconds = 0;  // 0: 120 s and 8 s a selected CPU

namespace {

constexpr int kXcallClass = 0, kEcacheClass = 1, kIocacheClass = 2, kShmClass = 3, kSyncClass = 4;
constexpr int kEcacheTokenMethod = 0, kEcacheMpconsMethod = 1, kEcacheDatapatMethod = 2;

unsigned char* const kEnables[5] = {mp_xcall_enable, mp_ecache_enable, mp_iocache_enable,
                                    mp_shm_enable, mp_sync_enable};

// ---------------------------------------------------------------------------
// The faults. Each is a routine of the shape of the one it replaces, put in
// through the method's seam before any worker starts.

// A spin lock on a plain load, then a plain store, with nothing between
// them: a CPU that saw the word free stores all ones, and another CPU that
// saw it free in the few nanoseconds before that store comes in too, as
// with an atomic that is not one. Only a free word is stored over, so no
// release is lost. The wait is the workers' own, with its deadline.
int take_plain(void* word, int mode, mp_sync_watch* watch) {
  return mp_sync_take_limited(word, mode, watch, [](void* a) -> uint32_t {
    const uint32_t old = load_32(a, relaxed);
    if (old == 0) store_32(a, 0xFFFFFFFFu, relaxed);
    return old;
  });
}
bool swap_lock() {
  mp_sync_take_hook = take_plain;
  return true;
}

// The release stored before the critical section's last store (the holder
// record's exit value), nothing between them: for a few nanoseconds the
// lock is free while its holder is still recorded inside.
void leave_release_first(void* lock_word, void* record, uint64_t exit_value) {
  mpunlk(lock_word);
  store_64(record, exit_value, relaxed);
}
bool swap_release() {
  mp_sync_leave_hook = leave_release_first;
  return true;
}

// A trace entry stored just after the release instead of before it, nothing
// between the two stores: the append moves the tail on and leaves the entry
// to the end of the critical section, which stores it after the release.
thread_local void* late_entry_slot = nullptr;
thread_local int64_t late_entry_value = 0;
void append_entry_late(void* slot, int64_t value, void* tail_cell, uint64_t next_tail) {
  late_entry_slot = slot;
  late_entry_value = value;
  store_64(tail_cell, next_tail, release);
}
void leave_then_entry(void* lock_word, void* record, uint64_t exit_value) {
  store_64(record, exit_value, relaxed);
  mpunlk(lock_word);
  if (late_entry_slot != nullptr) mp_sync_store_entry(late_entry_slot, late_entry_value);
  late_entry_slot = nullptr;
}
bool swap_trace() {
  mp_sync_append_hook = append_entry_late;
  mp_sync_leave_hook = leave_then_entry;
  return true;
}

// The token ring's hand-on does nothing: the next CPU waits for ever.
void hand_on_never(char*, int16_t) {}
bool swap_token() {
  mp_ecache_kaltor_hand_on_hook = hand_on_never;
  return true;
}

// After each launch one word of the buffer is neither the pattern nor its
// complement (one bit flipped).
void corrupt_one_word(uint64_t* buf, uint64_t words) {
  if (words == 0) return;
  uint64_t* w = buf + words / 2;
  store_64(w, load_64(w, relaxed) ^ (1ull << 17), relaxed);
}
bool swap_datapat() {
  mp_datapat_launched_hook = corrupt_one_word;
  return true;
}

// Every chunk written with one word wrong, before the last word's mark.
void write_chunk_one_wrong(int ordinal, char* chunk, long words, uint32_t value) {
  for (long i = 0; i + 1 < words; ++i)
    store_32(chunk + 4 * i, i == words / 2 ? value ^ 0x00010000u : value, relaxed);
  if (words > 0) store_32(chunk + 4 * (words - 1), value, release);
  (void)ordinal;
}
bool swap_shm() {
  mp_shm_write_chunk = write_chunk_one_wrong;
  return true;
}

// Every slot published with one byte wrong, then its flag, as the method
// publishes: 16 bytes of the value 16, the writer's flag byte set to 1.
void publish_one_byte_wrong(int ordinal, char* slot, int) {
  write_mem(slot, 16, 16);
  store_8(slot + 11, 0x5a, relaxed);
  store_8(mmap_addr + ordinal, 1, release);
}
bool swap_iocache() {
  mp_iocache_publish = publish_one_byte_wrong;
  return true;
}

bool swap_order() { return mpcons_inject("order"); }
bool swap_drop() { return mpcons_inject("drop"); }
bool swap_neighbour() { return mpcons_inject("neighbour"); }
bool swap_barrier() { return mpcons_inject("barrier"); }

// The one table of injections: the self-test, the option and the tests
// all read it.
const kaltor_injection kInjections[] = {
    {"lock", "a spin lock on a plain load, then a plain store (not atomic)", kSyncClass, 0,
     "SynchronizationPrimitives", "MP Sync Primitives Method", swap_lock, 6010, {0},
     "lock exclusion check (holder record at take and release)"},
    {"release", "the lock released before its holder's last store under it", kSyncClass, 0,
     "SynchronizationPrimitives", "MP Sync Primitives Method", swap_release, 6012, {0},
     "lock release order check (holder record across the release)"},
    {"trace", "a lock trace entry stored just after the release", kSyncClass, 0,
     "SynchronizationPrimitives", "MP Sync Primitives Method", swap_trace, 6015, {0},
     "lock trace check (entries and tail as the record counts them)"},
    {"order", "a ring store made visible after its progress word", kEcacheClass,
     kEcacheMpconsMethod, "ECacheCoherency", "memory-consistency method", swap_order, 6123, {0},
     "memory-consistency wait: value missing behind the progress word"},
    {"drop", "a ring store dropped", kEcacheClass, kEcacheMpconsMethod, "ECacheCoherency",
     "memory-consistency method", swap_drop, 6123, {0},
     "memory-consistency wait: value missing behind the progress word"},
    {"neighbour", "a store-check byte written to its neighbour", kEcacheClass,
     kEcacheMpconsMethod, "ECacheCoherency", "memory-consistency method", swap_neighbour, 6125, {0},
     "memory-consistency store check (store, then load back)"},
    {"barrier", "a barrier arrival skipped (ring id 2)", kEcacheClass, kEcacheMpconsMethod,
     "ECacheCoherency", "memory-consistency method", swap_barrier, 6140, {6142, 6143},
     "memory-consistency barrier time-out, naming the lost arrival"},
    {"shm", "a shared-memory word written wrong", kShmClass, 0, "SharedMemory",
     "MP Shared Memory Test Method", swap_shm, 2002, {0},
     "shared-memory chunk check (own chunk, then the neighbour's)"},
    {"iocache", "an I/O-cache slot byte written wrong", kIocacheClass, 0, "IOCacheCoherency",
     "MP I/O Cache Test Method", swap_iocache, 2002, {0},
     "I/O-cache slot check by every reader"},
    {"datapat", "a data-pattern word corrupted (one bit)", kEcacheClass, kEcacheDatapatMethod,
     "ECacheCoherency", "E-cache data-pattern method", swap_datapat, 2002, {0},
     "data-pattern buffer check (pattern or complement)"},
    {"token", "the E-cache token never handed on", kEcacheClass, kEcacheTokenMethod,
     "ECacheCoherency", "E-cache token-ring method", swap_token, 6160, {0},
     "token-ring stall report (who waits for what)"},
};
constexpr int kNumInjections = sizeof kInjections / sizeof kInjections[0];

const kaltor_injection* g_chosen = nullptr;
bool g_selftest = false;

std::string injection_names() {
  std::string s;
  for (const kaltor_injection& in : kInjections) {
    if (!s.empty()) s += ", ";
    s += in.name;
  }
  return s;
}

}  // namespace

const kaltor_injection* kaltor_injections(int* n) {
  *n = kNumInjections;
  return kInjections;
}

const kaltor_injection* kaltor_injection_find(const char* name) {
  if (name == nullptr) return nullptr;
  for (const kaltor_injection& in : kInjections)
    if (strcmp(in.name, name) == 0) return &in;
  return nullptr;
}

bool kaltor_injection_caught(const kaltor_injection* injection, const int* numbers, int n) {
  auto raised = [&](int number) {
    for (int i = 0; i < n; ++i)
      if (numbers[i] == number) return true;
    return false;
  };
  if (!raised(injection->report)) return false;
  if (injection->confirm[0] == 0) return true;
  for (int c : injection->confirm)
    if (c != 0 && raised(c)) return true;
  return false;
}

const kaltor_injection* kaltor_inject_current() { return g_chosen; }

int kaltor_inject_option(const char* value) {
  const kaltor_injection* in = kaltor_injection_find(value);
  if (in == nullptr) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_INJECT_UNKNOWN, value != nullptr ? value : "",
                injection_names().c_str());
    return 1;
  }
  if (g_chosen != nullptr && g_chosen != in) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_INJECT_TWICE, g_chosen->name, in->name);
    return 1;
  }
  g_chosen = in;
  return 0;
}

int kaltor_inject_select(int* classes_enabled) {
  const kaltor_injection* in = g_chosen;
  if (in == nullptr) return 0;
  unsigned char* enable = kEnables[in->cls];
  if (*classes_enabled == 0) {
    // Only the injection's method, of its class.
    enable[in->method] |= 1;
    *classes_enabled = 1;
  } else if ((enable[in->method] & 1) == 0) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_INJECT_METHOD, in->name, in->method_name,
                in->method_option);
    return 1;
  }
  if (!in->swap()) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_INJECT_ABSENT, in->name);
    return 1;
  }
  zel_message(0, ZEL_NOTICE, nullptr, MSG_INJECT_ACTIVE, in->name, in->fault, in->detector);
  return 0;
}

void kaltor_inject_reset_for_test() {
  g_chosen = nullptr;
  g_selftest = false;
  mp_sync_take_hook = nullptr;
  mp_sync_leave_hook = nullptr;
  mp_sync_append_hook = nullptr;
  mp_ecache_kaltor_hand_on_hook = nullptr;
  mp_datapat_launched_hook = nullptr;
  mp_shm_write_chunk = mp_shm_write_chunk_words;
  mp_iocache_publish = mp_iocache_publish_slot;
  mpcons_barrier_arrive = mpcons_barrier_arrive_counted;
}

// ---------------------------------------------------------------------------
// The self-test.

namespace {

int set_selftest(const char*) {
  g_selftest = true;
  return 0;
}

const zel_long_option kInjectOptions[] = {
    {"selftest", 0, nullptr,
     "run every fault injection (-o inject=NAME) in turn on the selected CPUs and show that "
     "each detector catches its fault; status 0 only when all were caught",
     set_selftest},
};

// What runs each row's kaltor in its child: the driver's, handed to
// kaltor_selftest_if_asked.
int (*g_run_main)(int, char**) = nullptr;

// The limits a self-test run uses, for its injected runs only: the
// defaults are minutes, made for a loaded machine that must never reach
// them; an injected fault reaches them for certain.
constexpr int kLockLimitMs = 2000;
constexpr int kLockStartMs = 200;
constexpr int kTokenStallSeconds = 2;
constexpr long kStallMs = 2000;
constexpr int kBarrierSecondsPerThread = 1;

// The child: a run of kaltor -j -o M=<selection>,inject=NAME with the
// shortened limits, its output into the pipe.
[[noreturn]] void selftest_child(const kaltor_injection* in, const char* selection, int out_fd,
                                 pid_t parent) {
  platform_worker_process_init(parent);
  dup2(out_fd, 1);
  dup2(out_fd, 2);
  if (out_fd > 2) close(out_fd);
  mp_sync_lock_limit_ms = kLockLimitMs;
  mp_sync_start_delay_ms = kLockStartMs;
  mp_ecache_kaltor_stall_seconds = kTokenStallSeconds;
  mp_shm_stall_ms = kStallMs;
  mp_iocache_stall_ms = kStallMs;
  cons_barrier_seconds_per_thread = kBarrierSecondsPerThread;
  cons_fail_pause_seconds = 0;
  // The run reads its own string: the driver's function puts the options
  // back as before any processing and runs kaltor as the command line says.
  int (*const run_main)(int, char**) = g_run_main;
  kaltor_inject_reset_for_test();
  static char subopts[8192];
  snprintf(subopts, sizeof subopts, "M=%s,inject=%s", selection, in->name);
  char a0[] = "kaltor", a1[] = "-j", a2[] = "-o";
  char* argv[] = {a0, a1, a2, subopts, nullptr};
  run_main(4, argv);
  _exit(1);
}

// The child being waited for, for the exit hook (0: none).
volatile pid_t g_child = 0;
pid_t g_parent = 0;
void kill_child_hook() {
  if (g_child > 0 && getpid() == g_parent) {
    kill(g_child, SIGKILL);
    waitpid(g_child, nullptr, 0);
    g_child = 0;
  }
}

// The report number of a JSON line, or 0. The field comes before "text",
// whose quotes are escaped, so the first unescaped one is the field.
int json_int_field(const std::string& line, const char* key, bool* found) {
  std::string k = std::string("\"") + key + "\":";
  size_t at = line.find(k);
  *found = at != std::string::npos;
  if (!*found) return 0;
  return atoi(line.c_str() + at + k.size());
}

struct selftest_row {
  bool available = true;
  bool caught = false;
  int report = 0;       // the detector's report once the run caught the fault, 0: not
  int status = -1;      // the exit status, -1: killed or ended by a signal
  bool timed_out = false;
  double seconds = 0;   // to the report that made it caught
  double total = 0;     // the whole run
  int runs = 1;         // the runs it took (caught) or was given
  // The error reports (types 1 and 2) of the last run, each once, in order:
  // what was seen when the fault was not caught.
  int seen[8] = {};
  int nseen = 0;
  // Every report number of the run, each once, for the verdict.
  int raised[64] = {};
  int nraised = 0;
};

// The row's runs so far as text, for a row that was not caught: how many,
// and how the last one ended with which reports.
std::string row_seen(const selftest_row& r) {
  std::string s = std::to_string(r.runs) + (r.runs == 1 ? " run" : " runs") + ", the last ";
  if (!r.available)
    s += "refused: not in this build";
  else if (r.timed_out)
    s += "killed at the deadline";
  else if (r.status < 0)
    s += "ended by a signal";
  else
    s += "ended with status " + std::to_string(r.status);
  if (r.nseen == 0) return s + ", no error report";
  s += ", reports";
  for (int i = 0; i < r.nseen; ++i) s += (i ? ", " : " ") + std::to_string(r.seen[i]);
  return s;
}

selftest_row run_one(const kaltor_injection* in, const char* selection, double deadline_s) {
  selftest_row row;
  int fds[2];
  if (pipe(fds) != 0) {
    zel_message(1, ZEL_ERROR, nullptr, MSG_SELFTEST_START, in->name, strerror(errno));
    return row;
  }
  const pid_t parent = getpid();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    zel_message(1, ZEL_ERROR, nullptr, MSG_SELFTEST_START, in->name, strerror(errno));
    close(fds[0]);
    close(fds[1]);
    return row;
  }
  if (pid == 0) {
    close(fds[0]);
    selftest_child(in, selection, fds[1], parent);
  }
  g_child = pid;
  close(fds[1]);
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::string pending;
  char buf[65536];
  bool eof = false;
  while (!eof) {
    const double left = deadline_s - elapsed();
    if (left <= 0) {
      row.timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;  // the pipe is unusable: the run is reaped below
    if (r == 0) continue;
    const ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof = true;
      break;
    }
    pending.append(buf, static_cast<size_t>(got));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      bool has = false;
      const int number = json_int_field(line, "number", &has);
      if (has && number == MSG_INJECT_ABSENT) row.available = false;
      bool typed = false;
      const int type = json_int_field(line, "type", &typed);
      if (has && typed && (type == ZEL_ERROR || type == ZEL_SETUP_ERROR) && number != 0) {
        bool known = false;
        for (int i = 0; i < row.nseen; ++i) known = known || row.seen[i] == number;
        if (!known && row.nseen < 8) row.seen[row.nseen++] = number;
      }
      // Of any type: a report counts whatever its message type.
      if (has && number != 0) {
        bool known = false;
        for (int i = 0; i < row.nraised; ++i) known = known || row.raised[i] == number;
        if (!known && row.nraised < 64) row.raised[row.nraised++] = number;
        // Caught once the detector's report (and its confirmation, where
        // the row has one) has come.
        if (row.report == 0 && kaltor_injection_caught(in, row.raised, row.nraised)) {
          row.report = in->report;
          row.seconds = elapsed();
        }
      }
    }
  }
  close(fds[0]);
  // The run ended (its output closed) or ran out of time: it is reaped
  // either way, killed if it still runs at the deadline.
  int st = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (elapsed() >= deadline_s) {
      row.timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    msleep(20);
  }
  g_child = 0;
  row.total = elapsed();
  row.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  row.caught = !row.timed_out && row.report != 0 && row.status == 1;
  return row;
}

}  // namespace

void kaltor_inject_init() { zel_add_long_options(kInjectOptions, 1); }

bool kaltor_selftest_requested() { return g_selftest; }

void kaltor_selftest_if_asked(int classes_enabled, int (*run_main)(int argc, char** argv)) {
  if (!g_selftest) return;
  g_run_main = run_main;
  func_name = "kaltor_selftest";
  // Each run of the self-test names its own method and injection.
  if (g_chosen != nullptr || classes_enabled != 0) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_SELFTEST_OPTIONS);
    test_exit(2);
  }
  kaltor_results_withdraw();
  const mp_glbldata_t* g = mp_glbldatap;
  const int n = g->num_selected;
  std::string selection;
  uint64_t mask[KALTOR_CASE_CPU_WORDS] = {};
  for (int i = 0; i < n; ++i) {
    if (!selection.empty()) selection += "+";
    selection += std::to_string(g->selected_ids[i]);
    const int id = g->selected_ids[i];
    if (id >= 0 && id < 64 * KALTOR_CASE_CPU_WORDS) mask[id / 64] |= 1ull << (id % 64);
  }
  char cpus[512];
  kaltor_case_cpu_list(mask, cpus, sizeof cpus);
  const int deadline = kaltor_selftest_run_seconds > 0 ? kaltor_selftest_run_seconds : 120 + 8 * n;
  g_parent = getpid();
  zel_add_exit_hook(kill_child_hook);

  zel_printf(0, ZEL_INFO, nullptr,
             "Self-test on CPUs %s (%d CPUs): every fault injection in its own run, at most %d "
             "runs and %d s for each", cpus, n, kaltor_selftest_tries, deadline);
  zel_printf(0, ZEL_INFO, nullptr,
             "Limits shortened for these runs only: lock wait %d s, lock start %.1f s, token "
             "stall %d s + n/4, shared-memory and I/O-cache stalls %ld s, barrier %d s a thread",
             kLockLimitMs / 1000, kLockStartMs / 1000.0, kTokenStallSeconds, kStallMs / 1000,
             kBarrierSecondsPerThread);
  selftest_row rows[kNumInjections];
  for (int k = 0; k < kNumInjections; ++k) {
    const kaltor_injection* in = &kInjections[k];
    zel_printf(0, ZEL_DEBUG, nullptr, "Self-test: inject=%s", in->name);
    // Runs while the row has time: a run that missed its fault on a busy
    // machine says nothing about the detector, one that caught it says all.
    const auto row_start = std::chrono::steady_clock::now();
    for (int run = 1; run <= kaltor_selftest_tries; ++run) {
      const double used =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - row_start).count();
      if (run > 1 && used >= deadline) break;
      rows[k] = run_one(in, selection.c_str(), deadline - used);
      rows[k].runs = run;
      if (rows[k].caught || !rows[k].available) break;
      zel_printf(0, ZEL_DEBUG, nullptr, "Self-test: inject=%s not caught in run %d: %s", in->name,
                 run, row_seen(rows[k]).c_str());
    }
  }

  zel_printf(0, ZEL_INFO, nullptr, "%-10s %-62s %-66s %-6s %-16s %s", "fault", "injected",
             "detector", "report", "caught", "time");
  std::string missed;
  for (int k = 0; k < kNumInjections; ++k) {
    const kaltor_injection* in = &kInjections[k];
    const selftest_row& r = rows[k];
    char report[16], time[48], caught[32];
    if (r.report != 0)
      snprintf(report, sizeof report, "%d", r.report);
    else
      snprintf(report, sizeof report, "-");
    if (r.report != 0)
      snprintf(time, sizeof time, "%.2f s", r.seconds);
    else
      snprintf(time, sizeof time, "-");
    if (r.caught && r.runs > 1)
      snprintf(caught, sizeof caught, "yes (run %d)", r.runs);
    else if (r.caught)
      snprintf(caught, sizeof caught, "yes");
    else if (!r.available)
      snprintf(caught, sizeof caught, "NO (absent)");
    else if (r.timed_out)
      snprintf(caught, sizeof caught, "NO (time)");
    else
      snprintf(caught, sizeof caught, "NO (st %d)", r.status);
    zel_printf(0, ZEL_INFO, nullptr, "%-10s %-62s %-66s %-6s %-16s %s", in->name, in->fault,
               in->detector, report, caught, time);
    if (!r.caught) {
      if (!missed.empty()) missed += "; ";
      missed += std::string(in->name) + " (" + row_seen(r) + ")";
    }
  }
  if (missed.empty()) {
    zel_message(0, ZEL_INFO, nullptr, MSG_SELFTEST_PASSED, kNumInjections, cpus);
    test_exit(0);
  }
  zel_message(1, ZEL_ERROR, nullptr, MSG_SELFTEST_MISSED, missed.c_str(), cpus);
  test_exit(1);
}
