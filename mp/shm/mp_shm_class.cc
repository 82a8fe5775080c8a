// The "MP SHared Memory Test Class": its method table and class walk.
#include "mp_shm_class.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "atomic_ops.h"
#include "kaltor_case.h"
#include "mp_ring_seen.h"
#include "mp_testmatrix.h"
#include "mputil.h"
#include "zeltest.h"

mp_node mp_shm_mtds[1];
unsigned char mp_shm_enable[1];

namespace {
int mp_shm_class_run(unsigned char* enable, int count, int coverage) {
  return mp_class_run_walk("mp_shm_class_run", &mp_classes[3], enable, count, coverage, "Running Shm cache class; number of \t\t\ttest methods =%d");
}
int mp_shm_class_cleanup(int arg) { return mp_class_cleanup_walk(&mp_classes[3], arg); }
}  // namespace

void mp_shm_class_init() {
  mp_shm_mtds[0] = mp_shm_kaltor_mtd;
}

const mp_node mp_shm_class = {
    .name = "MP SHared Memory Test Class",
    .run = {.cls = mp_shm_class_run},
    .children = {.nodes = mp_shm_mtds},
    .nchildren = 1,
    .cleanup = mp_shm_class_cleanup,
    .data = nullptr,
};

// ---------------------------------------------------------------------------
// MP Shared Memory Test Method.
//
// Segment: N chunks of one page, chunk k written only by the worker of
// ordinal k (ascending 32-bit stores, the last word a release store: it is
// the chunk's completion mark) and read by that worker (cycle 1) and by the
// worker of ordinal k - 1 (cycle 2, which waits with acquire loads until the
// last word leaves 0xFFFFFFFF). The method-run thread fills the segment
// before the workers start and detaches it after they end.

int shmem_id = -1;
char* shmem_addr = nullptr;
long shmem_pagesize = 0;
long chunk_size = 0;

extern const mp_tcase mp_shm_kaltor_tcases[1];

namespace {

constexpr uint32_t unwritten = 0xFFFFFFFFu;

// The segment id for the exit hook: removal on every ending, from any
// thread or a signal (shmctl is a plain system call).
std::atomic<int> shm_hook_id{-1};
// Whether the segment of shmem_id is already marked for removal.
bool shmem_marked = false;

void shm_exit_hook() {
  const int id = shm_hook_id.exchange(-1);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

void remember_segment(int id) {
  shm_hook_id.store(id);
  zel_add_exit_hook(shm_exit_hook);  // the harness keeps one of each
}

// Compare count words from p with expected; report the first that differs:
// 2002 gives what, the CPU, the word read and the pattern; the line after it
// the place (chunk, word, offset in the segment) and the CPU that wrote it.
// The debug line (18) names the chunk that p really is, so a check that
// reads the wrong chunk shows in every run.
int check_words(const char* p, long count, uint32_t expected, int ordinal, int cpuid, int cycle,
                bool say_chunk = true) {
  if (say_chunk && chunk_size > 0) {
    const int chunk = static_cast<int>((p - shmem_addr) / (4 * chunk_size));
    const int writer = chunk >= 0 && chunk < mp_glbldatap->num_selected
                           ? mp_glbldatap->selected_ids[chunk]
                           : -1;
    zel_message(0, ZEL_DEBUG, nullptr, 18, ordinal, cpuid, cycle, chunk, writer);
  }
  for (long i = 0; i < count; ++i) {
    const uint32_t v = load_32(p + 4 * i, relaxed);
    if (v != expected) {
      zel_message(0, ZEL_ERROR, test_name, 2002, "shmem_test : read_shmem", cpuid,
                  static_cast<unsigned>(v), static_cast<unsigned>(expected));
      const long off = p + 4 * i - shmem_addr;
      const int owner = chunk_size > 0 ? static_cast<int>(off / (4 * chunk_size)) : 0;
      const int writer = owner >= 0 && owner < mp_glbldatap->num_selected
                             ? mp_glbldatap->selected_ids[owner]
                             : -1;
      zel_printf(0, ZEL_ERROR, test_name,
                 "shmem_test : read_shmem on CPU %d, read cycle %d: wrong word %ld of chunk %d "
                 "at offset 0x%lx of the segment (%p), written by CPU %d",
                 cpuid, cycle, i, owner, static_cast<unsigned long>(off),
                 static_cast<const void*>(p + 4 * i), writer);
      return -1;
    }
  }
  return 0;
}

long long steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The slow part of the wait on ordinal j's last word, every 256 checks:
// report a stall once the word has been unwritten since the limit (true:
// the wait ends), else yield to let a CPU's other threads run. since_ns is
// 0 until the first look at the clock.
[[gnu::noinline, gnu::cold]] bool last_word_yield(long long& since_ns, int ordinal, int cpuid,
                                                  int j, const char* last, uint32_t old_value,
                                                  uint32_t awaited) {
  const long long now = steady_ns();
  if (since_ns == 0) {
    since_ns = now;
  } else if (now - since_ns >= mp_shm_stall_ms * 1000000LL) {
    zel_message(1, ZEL_ERROR, test_name, 6150, "shmem_test : last word wait", ordinal, cpuid,
                static_cast<int>((now - since_ns) / 1000000000LL),
                reinterpret_cast<unsigned long>(last), static_cast<unsigned>(old_value),
                static_cast<unsigned>(awaited), j, mp_glbldatap->selected_ids[j]);
    return true;
  }
  std::this_thread::yield();
  return false;
}

// Waits, acquire, while ordinal j's last word still holds old_value (the
// fill, or the value of the round before); false on a stall (reported).
bool await_last_word(const char* last, uint32_t old_value, uint32_t awaited, int ordinal,
                     int cpuid, int j) {
  long long since_ns = 0;
  for (unsigned spins = 0; load_32(last, acquire) == old_value;) {
    cpu_relax();
    if ((++spins & 255) == 0 &&
        last_word_yield(since_ns, ordinal, cpuid, j, last, old_value, awaited))
      return false;
  }
  return true;
}

// The rounds after the first (a case time). Round r writes pattern(k) when
// r is odd and its complement when r is even, so that a chunk still holding
// the round before reads wrong, and its last word leaves the value of the
// round before when it is written.
//   chunk_read[k]: the rounds whose cycle-2 check of chunk k (by ordinal
//   k - 1) is over, stored (release) by that reader; the writer of chunk k
//   loads it (acquire) and writes round r only once it holds r - 1, so no
//   chunk is written over while its reader checks it.
uint32_t chunk_read[1024];

uint32_t round_value(int ordinal, uint32_t round) {
  return round % 2 == 1 ? mp_shm_pattern(ordinal) : ~mp_shm_pattern(ordinal);
}

void chunk_checked(int j, uint32_t round) { store_32(&chunk_read[j], round, release); }

// Round r >= 2 of worker k: its own chunk (once the last round's check of
// it is over), then its neighbour's. No sleeps and no debug lines: the
// first round had them. Returns 1 when a check failed or a wait stalled.
int shm_round(int k, int cpuid, uint32_t r) {
  const int j = next_CpuOrd(k);
  char* own = shmem_addr + k * chunk_size * 4;
  const char* next = shmem_addr + j * chunk_size * 4;
  for (unsigned spins = 0; load_32(&chunk_read[k], acquire) < r - 1;) {
    cpu_relax();
    if ((++spins & 255) == 0) std::this_thread::yield();  // bounded by the reader's own waits
  }
  mp_shm_write_chunk(k, own, chunk_size, round_value(k, r));
  int failed = check_words(own, chunk_size, round_value(k, r), k, cpuid, 1, false) != 0;
  const char* last = next + 4 * (chunk_size - 1);
  if (!await_last_word(last, round_value(j, r - 1), round_value(j, r), k, cpuid, j) ||
      check_words(next, chunk_size, round_value(j, r), k, cpuid, 2, false) != 0)
    failed = 1;
  chunk_checked(j, r);
  return failed;
}

}  // namespace

void (*mp_shm_unmarked_hook)() = nullptr;
void (*mp_shm_between_reads_hook)(int ordinal) = nullptr;
long mp_shm_stall_ms = 300000;

void mp_shm_write_chunk_words(int, char* chunk, long words, uint32_t value) {
  for (long i = 0; i + 1 < words; ++i) store_32(chunk + 4 * i, value, relaxed);
  // The last word is the completion mark: release, after all the others.
  if (words > 0) store_32(chunk + 4 * (words - 1), value, release);
}

void (*mp_shm_write_chunk)(int ordinal, char* chunk, long words, uint32_t value) =
    mp_shm_write_chunk_words;

uint32_t mp_shm_pattern(int ordinal) {
  const uint32_t k = static_cast<uint32_t>(ordinal);
  return ~k << ((k + 16) % 32);
}

int next_CpuOrd(int ordinal) { return (ordinal + 1) % mp_glbldatap->num_selected; }

void init_chunk(void* start, void* end) {
  for (char* p = static_cast<char*>(start); p < static_cast<char*>(end); p += 4)
    store_32(p, unwritten, relaxed);
}

void setup_shmem_test() {
  func_name = "setup_shmem_test";
  trace_before(0);
  const long page_size = mp_glbldatap->page_size;
  shmem_pagesize = mp_glbldatap->num_selected * page_size;
  // System V has no atomic create-and-mark: from shmget to the IPC_RMID
  // after the attach the segment would outlive the process. That instant
  // stays as short as it is, and the catchable ending signals wait (blocked)
  // until it is over; only a SIGKILL there can leave the segment behind.
  sigset_t ending, saved;
  zel_ending_signals(&ending);
  pthread_sigmask(SIG_BLOCK, &ending, &saved);
  if (shmem_id == -1) {
    for (int attempt = 1;; ++attempt) {
      // Readable and writable by this user only.
      shmem_id = shmget(IPC_PRIVATE, shmem_pagesize, IPC_CREAT | 0600);
      if (shmem_id >= 0) {
        if (mp_shm_unmarked_hook != nullptr) mp_shm_unmarked_hook();
        break;
      }
      const int e = errno;
      zel_printf(0, ZEL_DEBUG, nullptr, "%ld %s\n", shmem_pagesize, strerror(e));
      if (attempt >= 20) {
        zel_message(200, ZEL_SETUP_ERROR, nullptr, 8105, "shmget", strerror(e));
        test_exit(200);
      }
    }
    shmem_marked = false;
    remember_segment(shmem_id);
  }
  void* at = shmat(shmem_id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    const int e = errno;
    shmem_addr = nullptr;
    zel_message(200, ZEL_SETUP_ERROR, nullptr, 8105, "shmat", strerror(e));
    test_exit(200);  // the exit hook removes the unattached segment
  }
  shmem_addr = static_cast<char*>(at);
  // Marked for removal at once: the segment goes away with the last detach,
  // whatever ends the process. From then on its id is never used again for
  // a removal: once the segment is gone the id may name someone else's.
  if (shmctl(shmem_id, IPC_RMID, nullptr) == 0) {
    shmem_marked = true;
    shm_hook_id.store(-1);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  chunk_size = page_size / 4;
  zel_printf(0, ZEL_DEBUG, nullptr, "chunk_size = %lx, pagesize=%lx shmem_pagesize = %lx (in hex)",
             chunk_size, page_size, shmem_pagesize);
  init_chunk(shmem_addr, shmem_addr + shmem_pagesize);
  zel_printf(0, ZEL_DEBUG, nullptr, "shmem_addr is %lx shmem_addr+shmem_pagesize=%lx",
             reinterpret_cast<unsigned long>(shmem_addr),
             reinterpret_cast<unsigned long>(shmem_addr + shmem_pagesize));
  // The fill bytes in hex: raw, 0xFF would make a saved -d log binary.
  zel_printf(0, ZEL_DEBUG, nullptr,
             "Test access to memory shmem_addr=0x%02x,shmemaddr+shmem_pagesize = 0x%02x",
             static_cast<unsigned>(load_8(shmem_addr)),
             static_cast<unsigned>(load_8(shmem_addr + shmem_pagesize - 1)));
  trace_after(0);
}

void write_shmem(int ordinal, int cpuid) {
  char* wrtptr = shmem_addr + ordinal * chunk_size * 4;
  const uint32_t value = mp_shm_pattern(ordinal);
  zel_printf(0, ZEL_DEBUG, nullptr,
             "Start write cycle: wrtptr=%lx, chunk_size=%ldcpu id %d, testpattern %d",
             reinterpret_cast<unsigned long>(wrtptr), chunk_size, cpuid,
             static_cast<int>(value));
  mp_shm_write_chunk(ordinal, wrtptr, chunk_size, value);
  zel_printf(0, ZEL_DEBUG, nullptr, "END: write cycle: wrtptr=%lx,cpu_mask=0x%08x\n",
             reinterpret_cast<unsigned long>(wrtptr), value);
}

int read_shmem(int ordinal, int cpuid, int cycle) {
  zel_printf(0, ZEL_DEBUG, nullptr, "Read shmem started on cpu %d,test_case = %d", cpuid, cycle);
  if (cycle == 1) {
    const char* rdptr = shmem_addr + ordinal * chunk_size * 4;
    zel_printf(0, ZEL_DEBUG, nullptr,
               "Shared Memory Test: read cycle, wrtptr %lxProcessor %d, Data Chunk %ld/n",
               reinterpret_cast<unsigned long>(rdptr), cpuid, chunk_size);
    zel_printf(0, ZEL_DEBUG, nullptr, "shmem_addr=%lx. sizeof =%d",
               reinterpret_cast<unsigned long>(shmem_addr), 4);
    if (check_words(rdptr, chunk_size, mp_shm_pattern(ordinal), ordinal, cpuid, 1) != 0) return -1;
  } else {
    const int j = next_CpuOrd(ordinal);
    const char* rdptr = shmem_addr + j * chunk_size * 4;
    const char* last = rdptr + 4 * (chunk_size - 1);
    zel_printf(0, ZEL_DEBUG, nullptr, "Shm test second cycle: lastwpt %lx, wrtptr=%lx",
               reinterpret_cast<unsigned long>(last), reinterpret_cast<unsigned long>(rdptr));
    // Until the neighbour's last word is written; acquire, so that the
    // words before it are seen as the writer stored them.
    if (!await_last_word(last, unwritten, mp_shm_pattern(j), ordinal, cpuid, j)) return -1;
    if (check_words(rdptr, chunk_size, mp_shm_pattern(j), ordinal, cpuid, 2) != 0) return -1;
  }
  zel_printf(0, ZEL_DEBUG, nullptr, "read shmem on cpu %d is over", cpuid);
  return 0;
}

void mp_shm_kaltor_run(mp_thrarg* arg) {
  func_name = "mp_shm_kaltor_run";
  trace_before(0);
  const int k = arg->ordinal;
  zel_printf(0, ZEL_DEBUG, nullptr, "Shared memory test to be run,ord=%d, cpuid = %d", k,
             arg->cpuid);
  lock2cpu(arg->cpuid);
  mp_ring_seen_start(arg);  // before its chunk's last word
  write_shmem(k, arg->cpuid);
  int failed = read_shmem(k, arg->cpuid, 1) != 0;
  if (mp_shm_between_reads_hook != nullptr) mp_shm_between_reads_hook(k);
  sleep(2);
  zel_message(0, ZEL_DEBUG, nullptr, 17, k);
  failed |= read_shmem(k, arg->cpuid, 2) != 0;
  chunk_checked(next_CpuOrd(k), 1);
  sleep(2);
  // More rounds while the case time lasts; a worker that found a wrong word
  // stops them (one round later at the most).
  for (uint32_t r = 1;; ++r) {
    if (failed) mp_repeats_stop(&mp_case_repeats);
    if (!mp_repeats_next(&mp_case_repeats, r)) break;
    failed |= shm_round(k, arg->cpuid, r + 1);
  }
  mp_ring_seen_end(arg);
  zel_printf(0, ZEL_DEBUG, nullptr, "Shared memory test ended on cpuid=%d", arg->cpuid);
  // A chunk that read back wrong fails the worker, and so the method.
  arg->status = failed ? 1 : 0;
  trace_after(0);
}

int mp_shm_kaltor_method_run(unsigned char enable, int count, int coverage) {
  func_name = "mp_shm_kaltor_method_run";
  trace_before(0);
  // One CPU checks its own chunk as its neighbour's: nothing is tested.
  if (mp_method_needs_cpus(mp_shm_kaltor_mtd.name, 2) != 0) {
    trace_after(0);
    return 1;
  }
  const mp_tcase& tc = mp_shm_kaltor_tcases[0];
  if (!kaltor_case_selected(mp_shm_kaltor_mtd.name, tc.name)) {
    trace_after(0);
    return 0;
  }
  mp_thrarg arg = mp_method_arg(enable, count, coverage);
  setup_shmem_test();
  zel_printf(0, ZEL_DEBUG, nullptr,
             "Shm method is being run; enable=%d,iterations=%d, coverage=%d, number of test "
             "cases=%d",
             enable, count, coverage, 1);
  kaltor_case_begin(KALTOR_CLASS_SHM, mp_shm_kaltor_mtd.name, tc.name, mp_glbldatap->selected_ids,
                    mp_glbldatap->num_selected);
  kaltor_case_set_ring();  // each ordinal checks the next one's chunk
  mp_repeats_arm(&mp_case_repeats);
  for (uint32_t& r : chunk_read) store_32(&r, 0, relaxed);  // no worker exists yet
  // Each ordinal reads what the next one wrote.
  mp_ring_seen_arm(mp_glbldatap->selected_ids, mp_glbldatap->num_selected, MP_RING_FROM_AFTER);
  int result = mp_run_thr(tc.run, &arg, mp_glbldatap->selected_ids, mp_glbldatap->num_selected);
  result += mp_ring_seen_finish(result);
  kaltor_case_set_repeats(mp_repeats_end(&mp_case_repeats));
  if (result != 0) zel_message(0, ZEL_ERROR, test_name, 8103, tc.name);
  kaltor_case_end_workers(result);
  trace_after(0);
  return result;
}

int mp_shm_kaltor_cleanup(int) {
  func_name = "mp_shm_kaltor_cleanup";
  trace_before(0);
  if (shmem_addr != nullptr) {
    shmdt(shmem_addr);
    shmem_addr = nullptr;
  }
  if (shmem_id >= 0) {
    // A segment marked at its attach is gone with the detach above; one
    // that was never marked is removed here.
    if (!shmem_marked) shmctl(shmem_id, IPC_RMID, nullptr);
    shmem_id = -1;
    shmem_marked = false;
    shm_hook_id.store(-1);
  }
  trace_after(0);
  return 0;
}

int mp_shm_kaltor_method_cleanup(int status) {
  func_name = "mp_shm_kaltor_method_cleanup";
  trace_before(0);
  const int r = mp_method_cleanup_cases(mp_shm_kaltor_tcases, 1, status);
  trace_after(0);
  return r;
}

const mp_tcase mp_shm_kaltor_tcases[1] = {
    {.name = "MP Shared Memory Test Case", .run = mp_shm_kaltor_run, .cleanup = mp_shm_kaltor_cleanup, .data = nullptr},
};

const mp_node mp_shm_kaltor_mtd = {
    .name = "MP Shared Memory Test Method",
    .run = {.method = mp_shm_kaltor_method_run},
    .children = {.cases = mp_shm_kaltor_tcases},
    .nchildren = 1,
    .cleanup = mp_shm_kaltor_method_cleanup,
    .data = nullptr,
};
