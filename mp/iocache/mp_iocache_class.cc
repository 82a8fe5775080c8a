// The "MP I/O Cache Class": its method table and class walk.
#include "mp_iocache_class.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "atomic_ops.h"
#include "kaltor_case.h"
#include "mp_ring_seen.h"
#include "mp_testmatrix.h"
#include "mputil.h"
#include "zeltest.h"

mp_node mp_iocache_mtds[1];
unsigned char mp_iocache_enable[1];

namespace {
int mp_iocache_class_run(unsigned char* enable, int count, int coverage) {
  return mp_class_run_walk("mp_io_class_run", &mp_classes[2], enable, count, coverage, "Running IO cache class; number of \t\t\ttest methods =%d ");
}
int mp_iocache_class_cleanup(int arg) { return mp_class_cleanup_walk(&mp_classes[2], arg); }
}  // namespace

void mp_iocache_class_init() {
  mp_iocache_mtds[0] = mp_iocache_kaltor_mtd;
}

const mp_node mp_iocache_class = {
    .name = "MP I/O Cache Class",
    .run = {.cls = mp_iocache_class_run},
    .children = {.nodes = mp_iocache_mtds},
    .nchildren = 1,
    .cleanup = mp_iocache_class_cleanup,
    .data = nullptr,
};

// ---------------------------------------------------------------------------
// MP I/O Cache Test Method.
//
// Mapping of the two-page temporary file, N = num_selected:
//   0 .. N-1   flag byte of each ordinal: 0 idle, 1 written, 2 read
//   N ..       16-byte data slots, every byte written as 0x10
// Slot s is written by ordinal s mod N and read by all others. Each flag
// byte is set to 1 or 2 by its own ordinal and reset to 0 by the writer of
// the current slot. The writer's slot stores come before its flag store
// (release) and a reader loads the slot only after seeing the flag
// (acquire); every flag store is a release and every flag load an acquire,
// so the writer's resets of the readers' flags are visible before its own
// flag returns to 0.

char* io_testfile_name = nullptr;
int io_testfile_fd = -1;
char* mmap_addr = nullptr;
size_t mmap_len = 0;

extern const mp_tcase mp_iocache_kaltor_tcases[1];

namespace {

constexpr int slot_bytes = 16;
constexpr int slot_value = 16;

// The file is opened without a name (O_TMPFILE) where the file system of
// the temp directory allows it: then nothing can be left behind, not even
// by a SIGKILL (a CI time-out, the OOM killer), for which no hook runs.
// Elsewhere it is created under a fresh name, and the name is unlinked as
// soon as the file is open (the descriptor and the mapping keep the file);
// a SIGKILL between the two can leave an empty file there.
//
// The named file's path for the exit hook, which removes it on every ending.
char io_hook_path[PATH_MAX];
std::atomic<bool> io_hook_armed{false};
// Once unlinked, the name is never used for a removal again: it may by then
// name someone else's file.
bool io_name_unlinked = false;

int open_file(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }

// The errors of a system or file system that has no O_TMPFILE: an older
// kernel opens the directory itself (EISDIR), a file system without it
// says EOPNOTSUPP, some EINVAL.
bool tmpfile_refused(int e) { return e == EOPNOTSUPP || e == EISDIR || e == EINVAL; }

void io_exit_hook() {
  if (io_hook_armed.exchange(false)) unlink(io_hook_path);
}

void arm_exit_hook(const char* path) {
  zel_add_exit_hook(io_exit_hook);  // the harness keeps one of each
  const int n = snprintf(io_hook_path, sizeof io_hook_path, "%s", path);
  if (n > 0 && static_cast<size_t>(n) < sizeof io_hook_path) io_hook_armed.store(true);
}

uint8_t flag_load(int ordinal) { return load_8(mmap_addr + ordinal, acquire); }

void flag_store(int ordinal, uint8_t v) { store_8(mmap_addr + ordinal, v, release); }

// Set by the first wait that stalls: every other wait leaves at its next
// yield, so that one lost flag ends the whole hand-shake instead of leaving
// the other workers spinning for ever. Reset by the set-up.
std::atomic<bool> io_stalled{false};

// What a flag wait watches: the flag's last value seen at a yield and the
// time it was first seen (0: not yet looked at the clock).
struct flag_watch {
  long long since_ns = 0;
  uint8_t last = 0;
};

long long steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The slow part of a flag wait, every 256 checks: leave when another wait
// has stalled; report a stall (and leave) when the flag of ordinal j has
// held v since the limit; otherwise yield, so that a worker whose CPU is
// shared with other runnable threads still lets them run (each hand-off
// needs every worker to run). Returns true when the wait must end.
[[gnu::noinline, gnu::cold]] bool flag_wait_yield(flag_watch& w, int me, int cpuid, int j,
                                                  uint8_t v, uint8_t awaited) {
  const int* ids = mp_glbldatap->selected_ids;
  const void* at = mmap_addr + j;
  if (io_stalled.load(std::memory_order_acquire)) {
    zel_message(1, ZEL_ERROR, test_name, 6151, "iocache_test : flag wait", me, cpuid,
                reinterpret_cast<unsigned long>(at), static_cast<unsigned>(v),
                static_cast<unsigned>(awaited), j, ids[j]);
    return true;
  }
  const long long now = steady_ns();
  if (w.since_ns == 0 || v != w.last) {
    w.since_ns = now;
    w.last = v;
  } else if (now - w.since_ns >= mp_iocache_stall_ms * 1000000LL) {
    const int seconds = static_cast<int>((now - w.since_ns) / 1000000000LL);
    const int number = io_stalled.exchange(true, std::memory_order_acq_rel) ? 6151 : 6150;
    if (number == 6150) {
      zel_message(1, ZEL_ERROR, test_name, 6150, "iocache_test : flag wait", me, cpuid, seconds,
                  reinterpret_cast<unsigned long>(at), static_cast<unsigned>(v),
                  static_cast<unsigned>(awaited), j, ids[j]);
    } else {
      zel_message(1, ZEL_ERROR, test_name, 6151, "iocache_test : flag wait", me, cpuid,
                  reinterpret_cast<unsigned long>(at), static_cast<unsigned>(v),
                  static_cast<unsigned>(awaited), j, ids[j]);
    }
    return true;
  }
  std::this_thread::yield();
  return false;
}

// Waits until the flag of ordinal j holds awaited (or, with until_changed,
// until it no longer holds 1: the writer returns it to 0 = awaited). Every
// check is a fresh acquire load; nothing sleeps. False when the wait ended
// on a stall.
[[gnu::always_inline]] inline bool flag_wait(int me, int cpuid, int j, uint8_t awaited,
                                             bool until_changed) {
  flag_watch w;
  for (unsigned spins = 0;;) {
    const uint8_t v = flag_load(j);
    if (until_changed ? v != 1 : v == awaited) return true;
    cpu_relax();
    if ((++spins & 255) == 0 && flag_wait_yield(w, me, cpuid, j, v, awaited)) return false;
  }
}

// Where a wrong byte was read: 2002 gives what, the CPU, the byte read and
// the byte expected; this line adds the place in the mapping and the CPU
// that wrote the slot, so that the failing pair of CPUs is known.
void report_slot_place(int cpuid, const unsigned char* byte) {
  const char* base = mmap_addr;
  const int n = mp_glbldatap->num_selected;
  const char* at = reinterpret_cast<const char*>(byte);
  if (base == nullptr || n <= 0 || at < base + n || at >= base + mmap_len) {
    zel_printf(0, ZEL_ERROR, test_name, "iocache_test : read_mem on CPU %d: wrong byte at %p",
               cpuid, static_cast<const void*>(byte));
    return;
  }
  const long off = at - base;
  const long slot = (off - n) / slot_bytes;
  const int writer = static_cast<int>(slot % n);
  zel_printf(0, ZEL_ERROR, test_name,
             "iocache_test : read_mem on CPU %d: wrong byte %ld of slot %ld at offset 0x%lx "
             "of the mapping (%p), written by ordinal %d (CPU %d)",
             cpuid, (off - n) % slot_bytes, slot, static_cast<unsigned long>(off),
             static_cast<const void*>(at), writer, mp_glbldatap->selected_ids[writer]);
}

}  // namespace

int (*mp_iocache_open)(const char* path, int flags, mode_t mode) = open_file;
void (*mp_iocache_opened_hook)(int fd) = nullptr;

int mp_iocache_slots(size_t len, int n) {
  return len > static_cast<size_t>(n) ? static_cast<int>((len - n) / slot_bytes) : 0;
}

uint8_t mp_iocache_slot_value(int slot_index) {
  const int k = mp_iocache_slots(mmap_len, mp_glbldatap->num_selected);
  return k > 0 && (slot_index / k) % 2 == 1 ? static_cast<uint8_t>(~slot_value) : slot_value;
}

void mp_iocache_publish_slot(int ordinal, char* slot, int slot_index) {
  write_mem(slot, mp_iocache_slot_value(slot_index), slot_bytes);
  flag_store(ordinal, 1);
}

void (*mp_iocache_publish)(int ordinal, char* slot, int slot_index) = mp_iocache_publish_slot;
long mp_iocache_stall_ms = 300000;

void write_mem(void* address, int value, int count) {
  unsigned char* p = static_cast<unsigned char*>(address);
  for (int i = 0; i < count; ++i) store_8(p + i, static_cast<uint8_t>(value), relaxed);
}

int read_mem(int cpuid, const void* address, int value, int count) {
  const unsigned char* p = static_cast<const unsigned char*>(address);
  const uint8_t expected = static_cast<uint8_t>(value);
  for (int i = 0; i < count; ++i) {
    const uint8_t v = load_8(p + i, relaxed);
    if (v != expected) {
      zel_message(0, ZEL_ERROR, test_name, 2002, "iocache_test : read_mem", cpuid,
                  static_cast<unsigned>(v), static_cast<unsigned>(expected));
      report_slot_place(cpuid, p + i);
      return 1;
    }
  }
  return 0;
}

void setup_iocache_test() {
  func_name = "setup_iocache_test";
  trace_before(0);
  mmap_len = 2 * static_cast<size_t>(mp_glbldatap->page_size);
  // A file of this user's only, without a name; O_EXCL: it can never get
  // one (no linkat). 8104 names the directory when this open fails.
  const char* dir = zel_temp_dir();
  io_testfile_fd = mp_iocache_open(dir, O_TMPFILE | O_EXCL | O_RDWR | O_SYNC, 0600);
  if (io_testfile_fd < 0 && !tmpfile_refused(errno)) {
    zel_message(-20, ZEL_ERROR, test_name, 8104, dir, strerror(errno));
    test_exit(-20);
  }
  if (io_testfile_fd < 0) {
    char suffix[8];
    snprintf(suffix, sizeof suffix, "%4d", static_cast<int>(getpid()));
    io_testfile_name = create_tempname(0, suffix);
    if (io_testfile_name == nullptr) {
      zel_message(1, ZEL_ERROR, test_name, 8105, "create_tempname", strerror(errno));
      test_exit(1);
    }
    // A new file of this user's only: never an existing file or a link.
    io_testfile_fd = mp_iocache_open(io_testfile_name,
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_SYNC, 0600);
    if (io_testfile_fd < 0) {
      zel_message(-20, ZEL_ERROR, test_name, 8104, io_testfile_name, strerror(errno));
      free(io_testfile_name);
      io_testfile_name = nullptr;
      test_exit(-20);
    }
    arm_exit_hook(io_testfile_name);
  }
  if (mp_iocache_opened_hook != nullptr) mp_iocache_opened_hook(io_testfile_fd);
  if (io_testfile_name != nullptr && unlink(io_testfile_name) == 0) {
    io_name_unlinked = true;
    io_hook_armed.store(false);
  }

  char* zeros = static_cast<char*>(calloc(1, mmap_len));
  if (zeros == nullptr) {
    zel_message(1, ZEL_ERROR, test_name, 8105, "malloc", strerror(errno));
    test_exit(1);
  }
  // The file must hold both pages before it is mapped: a slot past its end
  // would be a SIGBUS, not a test.
  size_t done = 0;
  while (done < mmap_len) {
    const ssize_t w = write(io_testfile_fd, zeros + done, mmap_len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const char* why = w < 0 ? strerror(errno) : "short write";
      zel_message(-20, ZEL_ERROR, test_name, 8105, "write", why);
      free(zeros);
      test_exit(-20);
    }
    done += static_cast<size_t>(w);
  }
  free(zeros);

  void* m = mmap(nullptr, mmap_len, PROT_READ | PROT_WRITE, MAP_SHARED, io_testfile_fd, 0);
  if (m == MAP_FAILED) {
    zel_message(-20, ZEL_ERROR, test_name, 8105, "mmap", strerror(errno));
    test_exit(-20);
  }
  mmap_addr = static_cast<char*>(m);
  io_stalled.store(false);
  trace_after(0);
}

namespace {

// The slots of one worker, in turn with the others. Sets failed when a slot
// reads back wrong; false when a flag wait ended on a stall (its own, 6150,
// or another's, 6151) and the hand-shake is over. With a case time the
// turns go round the slots again; each round writes the complement of the
// last round's value (0x10, then 0xEF), so a slot still holding the last
// round's bytes reads wrong. Every worker asks whether another round comes
// once it has seen the last slot written (the first to ask decides), and a
// worker that read a wrong byte stops the rounds.
bool iocache_slots(mp_thrarg* arg, int& failed) {
  const int me = arg->ordinal;
  const int cpuid = arg->cpuid;
  const int n = mp_glbldatap->num_selected;
  const int k = mp_iocache_slots(mmap_len, n);
  // The publication routine is chosen before the workers start.
  void (*const publish)(int, char*, int) = mp_iocache_publish;
  int w = 0;
  for (uint32_t round = 1;; ++round) {
    char* slot = mmap_addr + n;
    // The turn's index tells the round's value: slots 0 .. k - 1 of an odd
    // round, k .. 2k - 1 of an even one.
    int index = round % 2 == 1 ? 0 : k;
    for (int s = 0; s < k; ++s, ++index) {
      if (w == me) {
        publish(me, slot, index);
        for (int j = 0; j < n; ++j) {
          if (j == me) continue;
          if (!flag_wait(me, cpuid, j, 2, false)) return false;
          flag_store(j, 0);
        }
        flag_store(me, 0);
      } else {
        if (!flag_wait(me, cpuid, w, 1, false)) return false;
        if (read_mem(cpuid, slot, mp_iocache_slot_value(index), slot_bytes) != 0) {
          failed = 1;
          mp_repeats_stop(&mp_case_repeats);
        }
        flag_store(me, 2);
        if (!flag_wait(me, cpuid, w, 0, true)) return false;
      }
      slot += slot_bytes;
      w = (w + 1) % n;
    }
    if (!mp_repeats_next(&mp_case_repeats, round)) return true;
  }
}

}  // namespace

void mp_iocache_kaltor_run(mp_thrarg* arg) {
  func_name = "mp_iocache_kaltor_run";
  trace_before(0);
  const int me = arg->ordinal;
  zel_printf(0, ZEL_DEBUG, nullptr, "IO Cache test started onord=%d, cpuid = %d", me, arg->cpuid);
  lock2cpu(arg->cpuid);
  mp_ring_seen_start(arg);  // before its first turn
  int failed = 0;
  // A stalled hand-shake did not finish: the worker fails.
  if (!iocache_slots(arg, failed)) failed = 1;
  mp_ring_seen_end(arg);
  zel_printf(0, ZEL_DEBUG, nullptr, "IOCache test endedord=%d, cpuid = %d", me, arg->cpuid);
  // A slot that read back wrong fails the worker, and so the method.
  arg->status = failed ? 1 : 0;
  trace_after(0);
}

int mp_iocache_kaltor_method_run(unsigned char enable, int count, int coverage) {
  func_name = "mp_iocache_kaltor_method_run";
  trace_before(0);
  // One CPU writes every slot and nobody reads them: nothing is tested.
  if (mp_method_needs_cpus(mp_iocache_kaltor_mtd.name, 2) != 0) {
    trace_after(0);
    return 1;
  }
  const mp_tcase& tc = mp_iocache_kaltor_tcases[0];
  if (!kaltor_case_selected(mp_iocache_kaltor_mtd.name, tc.name)) {
    trace_after(0);
    return 0;
  }
  mp_thrarg arg = mp_method_arg(enable, count, coverage);
  setup_iocache_test();
  const int n = mp_glbldatap->num_selected;
  kaltor_case_begin(KALTOR_CLASS_IOCACHE, mp_iocache_kaltor_mtd.name, tc.name,
                    mp_glbldatap->selected_ids, n);
  kaltor_case_set_ring();  // the writer's turn goes round the ordinals
  mp_repeats_arm(&mp_case_repeats);
  // Each worker takes the turn from the ordinal before it.
  mp_ring_seen_arm(mp_glbldatap->selected_ids, n, MP_RING_FROM_BEFORE);
  int result = mp_run_thr(tc.run, &arg, mp_glbldatap->selected_ids, n);
  result += mp_ring_seen_finish(result);
  // Each slot is written by one CPU and checked by every other, every round.
  const uint32_t rounds = mp_repeats_end(&mp_case_repeats);
  kaltor_case_set_repeats(rounds);
  if (result == 0)
    kaltor_case_set_count(static_cast<uint64_t>(rounds) * mp_iocache_slots(mmap_len, n),
                          "slots handed on");
  if (result != 0) zel_message(1, ZEL_ERROR, test_name, 8103, tc.name);
  kaltor_case_end_workers(result);
  trace_after(0);
  return result;
}

int mp_iocache_kaltor_cleanup(int) {
  func_name = "mp_iocache_kaltor_cleanup";
  trace_before(0);
  if (io_testfile_fd >= 0) {
    close(io_testfile_fd);
    io_testfile_fd = -1;
  }
  if (io_testfile_name != nullptr) {
    io_hook_armed.store(false);
    if (!io_name_unlinked) delete_tempfile(io_testfile_name);
    io_name_unlinked = false;
    free(io_testfile_name);
    io_testfile_name = nullptr;
  }
  if (mmap_addr != nullptr) {
    munmap(mmap_addr, mmap_len);
    mmap_addr = nullptr;
  }
  trace_after(0);
  return 0;
}

int mp_iocache_kaltor_method_cleanup(int status) {
  func_name = "mp_iocache_kaltor_method_cleanup";
  trace_before(0);
  const int r = mp_method_cleanup_cases(mp_iocache_kaltor_tcases, 1, status);
  trace_after(0);
  return r;
}

const mp_tcase mp_iocache_kaltor_tcases[1] = {
    {.name = "MP I/O Cache Test Case", .run = mp_iocache_kaltor_run, .cleanup = mp_iocache_kaltor_cleanup, .data = nullptr},
};

const mp_node mp_iocache_kaltor_mtd = {
    .name = "MP I/O Cache Test Method",
    .run = {.method = mp_iocache_kaltor_method_run},
    .children = {.cases = mp_iocache_kaltor_tcases},
    .nchildren = 1,
    .cleanup = mp_iocache_kaltor_method_cleanup,
    .data = nullptr,
};
