// MP Xcall munmap Method: worker processes map and unmap 1024 bytes of the
// zero device without a pause until their timer ends them. Each keeps a
// companion thread spinning on another selected CPU, so its address space is
// live there and every unmap of a touched page needs a TLB shootdown
// interrupt on that CPU.
//
// Why the companion alone is not enough: 3 x N workers and their companions
// are six threads on each selected CPU. The kernel interrupts another CPU
// for an unmap only when that CPU runs the address space at that moment, so
// a companion that is not on its CPU (preempted by another worker's thread)
// saves its worker the shootdown: measured here, 0.06 shootdowns per unmap
// on two CPUs. So in the read case the worker hands each new mapping to its
// companion, which touches the page (its CPU now holds the translation) and
// answers, and the worker unmaps only after the answer, while the companion
// is on its CPU; and a worker never runs on its companion's CPU. Measured:
// 0.98 per unmap, and twice the shootdowns a second.
#include "mp_xcall_munmap.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "atomic_ops.h"
#include "kaltor_case.h"
#include "platform.h"
#include "xcall_support.h"
#include "zeltest.h"

int mp_xcall_munmap_seconds = 120;
int (*mp_xcall_munmap_thr_create)(void*, size_t, void* (*)(void*), void*, long,
                                  thread_t*) = thr_create;
int mp_xcall_munmap_devzero_fd = -1;
long mp_xcall_munmap_cnt = 0;

namespace {

constexpr size_t map_bytes = 1024;
constexpr size_t line_bytes = 64;

// Count slots of one case: a shared anonymous mapping that the workers
// inherit across fork. Line 0 is the header, line i + 1 the slot of the
// worker that claimed index i.
//   next:   claimed once per worker with an atomic add, before its loop.
//   a slot: written only by its worker (relaxed stores of its running
//           totals, one line of its own so that no two workers' loops
//           share a line); read by the method run after every worker has
//           ended (the wait orders the reads after the stores).
struct alignas(line_bytes) count_header {
  uint32_t next;
};
struct alignas(line_bytes) count_slot {
  uint64_t unmaps;
  uint64_t failed_maps;
  uint32_t pid;
  // Set-up steps that failed: the worker could not be restricted to the
  // selection, or its companion could not be created or bound. Each leaves
  // the worker's unmaps without the cross-CPU invalidations the case is
  // for, so it fails the worker like a failed mapping. Written by the
  // worker's threads (atomic add), read after the worker ended.
  uint32_t setup_failures;
};
static_assert(sizeof(count_slot) == line_bytes);

count_header* counts_header = nullptr;  // set by the method run before the fork
count_slot* counts_slots = nullptr;
int counts_nslots = 0;
size_t counts_bytes = 0;

// Never set: the companion spins until its process ends. An atomic load
// keeps the loop a loop with an observable step.
uint32_t companion_stop = 0;

void count_setup_failure(count_slot* slot) {
  if (slot != nullptr) fetch_add_32(&slot->setup_failures, 1);
}

// What a worker hands its companion: the CPU to spin on, the worker's count
// slot, and in the read case the hand-over of each mapping. One per worker
// process (each has its own copy of this static); cpu, slot and touch are
// written before the companion is created.
//   addr, seq: the worker stores the mapping's address, then the mapping's
//              number (release); the companion loads seq (acquire), then
//              addr.
//   ack:       the companion stores the number (release) once it has read
//              a byte of that page; the worker loads it (acquire) and
//              unmaps only then.
struct companion_arg {
  int cpu;
  count_slot* slot;
  bool touch;  // the read case: take every mapping from the worker
  alignas(line_bytes) uint64_t addr;
  uint64_t seq;
  alignas(line_bytes) uint64_t ack;
};
companion_arg companion;

void* companion_spin(void* arg) {
  companion_arg* c = static_cast<companion_arg*>(arg);
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);  // the timer belongs to the worker thread
  if (processor_bind(P_LWPID, P_MYID, c->cpu, nullptr) != 0) {
    zel_message(1, ZEL_SETUP_ERROR, nullptr, 8105, "processor_bind", std::strerror(errno));
    count_setup_failure(c->slot);  // spinning elsewhere proves nothing
  }
  if (!c->touch) {
    while (load_32(&companion_stop) == 0) cpu_relax();
    return nullptr;
  }
  uint64_t seen = 0;
  while (load_32(&companion_stop) == 0) {
    const uint64_t s = load_64(&c->seq, acquire);
    if (s != seen) {
      // The page stays mapped until the answer: the worker waits for it.
      keep_value(load_8(reinterpret_cast<const void*>(load_64(&c->addr))));
      store_64(&c->ack, s, release);
      seen = s;
    }
    cpu_relax();
  }
  return nullptr;
}

// Waits until the companion has touched mapping number seq. Yields now
// and then: while the companion is off its CPU the other workers here may
// have theirs on.
void await_companion(uint64_t seq) {
  for (unsigned spins = 1; load_64(&companion.ack, acquire) != seq; ++spins) {
    cpu_relax();
    if ((spins & 255) == 0) sched_yield();
  }
}

// The selection without the companion's CPU (all of it with one CPU), so
// that the worker and its companion never share a CPU; 0, or the error
// number of a refused restriction.
int bind_off_companion(int companion_cpu) {
  const mp_glbldata_t* g = mp_glbldatap;
  int ids[1024];
  int k = 0;
  for (int i = 0; i < g->num_selected && k < 1024; ++i)
    if (g->selected_ids[i] != companion_cpu || g->num_selected < 2) ids[k++] = g->selected_ids[i];
  if (platform_set_affinity(ids, k) != 0) {
    const int e = errno;
    zel_message(1, ZEL_ERROR, test_name, 8105, "sched_setaffinity", std::strerror(e));
    return e != 0 ? e : EINVAL;
  }
  return 0;
}

// Another CPU of the selection for this worker's companion, or -1 when the
// selection has only one CPU.
int companion_cpu(const mp_thrarg* arg) {
  int n = mp_glbldatap->num_selected;
  if (n < 2) return -1;
  int ord = arg->ordinal;
  if (ord < 0 || ord >= n) ord = 0;
  return mp_glbldatap->selected_ids[(ord + 1) % n];
}

[[noreturn]] void munmap_worker(mp_thrarg* arg, bool read) {
  arg->status = 0;

  count_slot* slot = nullptr;
  if (counts_header != nullptr) {
    uint32_t index = fetch_add_32(&counts_header->next, 1);
    if (index < static_cast<uint32_t>(counts_nslots)) {
      slot = &counts_slots[index];
      store_32(&slot->pid, static_cast<uint32_t>(getpid()));
    }
  }

  // Unbound, but inside the selection, off its companion's CPU.
  int other = companion_cpu(arg);
  if (bind_off_companion(other) != 0) count_setup_failure(slot);

  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  act.sa_handler = mp_xcall_timer_hdlr;
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;  // stays installed, as sigset would keep it
  sigaction(SIGALRM, &act, nullptr);
  alarm(static_cast<unsigned>(mp_xcall_munmap_seconds > 0 ? mp_xcall_munmap_seconds : 1));

  bool handing = false;  // mappings go to the companion before the unmap
  if (other >= 0) {
    companion.cpu = other;
    companion.slot = slot;
    companion.touch = read;
    int rc = mp_xcall_munmap_thr_create(nullptr, 0, companion_spin, &companion,
                                        THR_BOUND | THR_NEW_LWP, nullptr);
    if (rc != 0) {
      zel_message(1, ZEL_SETUP_ERROR, nullptr, 8105, "thr_create", std::strerror(rc));
      count_setup_failure(slot);
    } else {
      handing = read;
    }
  }

  alignas(line_bytes) char local[map_bytes];
  uint64_t unmaps = 0;
  uint64_t failed = 0;
  for (;;) {
    void* p = mmap(nullptr, map_bytes, PROT_READ, MAP_PRIVATE, mp_xcall_munmap_devzero_fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      arg->status = static_cast<int16_t>(e);
      // The first failure is reported; the rest are counted, so that a
      // mapping that keeps failing does not flood the log for two minutes.
      if (failed == 0) zel_message(1, ZEL_SETUP_ERROR, nullptr, 8105, "mmap", std::strerror(e));
      ++failed;
      if (slot != nullptr) store_64(&slot->failed_maps, failed);
      continue;
    }
    if (handing) {
      store_64(&companion.addr, reinterpret_cast<uint64_t>(p));
      store_64(&companion.seq, unmaps + 1, release);
    }
    if (read) {
      std::memcpy(local, p, map_bytes);  // touches the page: a translation to shoot down
      keep_value(static_cast<char*>(local));
    }
    if (handing) await_companion(unmaps + 1);
    munmap(p, map_bytes);
    ++unmaps;
    if (slot != nullptr) store_64(&slot->unmaps, unmaps);
  }
}

int open_count_slots(int n) {
  counts_nslots = n;
  counts_bytes = line_bytes * static_cast<size_t>(n + 1);
  void* p = mmap(nullptr, counts_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    counts_header = nullptr;
    counts_slots = nullptr;
    return errno;
  }
  counts_header = static_cast<count_header*>(p);
  counts_slots = reinterpret_cast<count_slot*>(static_cast<char*>(p) + line_bytes);
  return 0;
}

void close_count_slots() {
  if (counts_header != nullptr) munmap(counts_header, counts_bytes);
  counts_header = nullptr;
  counts_slots = nullptr;
  counts_nslots = 0;
}

}  // namespace

void mp_xcall_timer_hdlr(int sig) { _exit(sig == SIGALRM || sig == SIGVTALRM ? 0 : 1); }

void mp_xcall_munmap_run(mp_thrarg* arg) {
  func_name = "mp_xcall_munmap_run";
  trace_before(0);
  munmap_worker(arg, false);
}

void mp_xcall_munmap_read_run(mp_thrarg* arg) {
  func_name = "mp_xcall_munmap_read_run";
  trace_before(0);
  munmap_worker(arg, true);
}

int mp_xcall_munmap_case(const mp_tcase* tc, mp_thrarg* record, int n,
                         mp_xcall_munmap_tally* tally) {
  std::memset(tally, 0, sizeof *tally);
  tally->tlb_shootdowns = -1;
  tally->ipis = -1;
  int e = open_count_slots(n);
  if (e != 0) {
    zel_message(1, ZEL_SETUP_ERROR, test_name, 8105, "mmap", std::strerror(e));
    tally->result = e;
    return e;
  }
  const int* ids = mp_glbldatap->selected_ids;
  const int nsel = mp_glbldatap->num_selected;
  const xcall_irq_counts before = xcall_irq_read(ids, nsel);
  double t0 = xcall_monotonic_seconds();
  tally->killed = mp_run_fork(tc->run, record, mp_glbldatap->selected_ids, n);
  tally->seconds = xcall_monotonic_seconds() - t0;
  xcall_irq_rise(before, xcall_irq_read(ids, nsel), &tally->tlb_shootdowns, &tally->ipis);

  int failed_workers = 0;
  int map_failed_workers = 0;
  int setup_failed_workers = 0;
  int claimed = static_cast<int>(load_32(&counts_header->next));
  tally->workers = claimed < n ? claimed : n;
  for (int i = 0; i < tally->workers; ++i) {
    const count_slot* s = &counts_slots[i];
    long unmaps = static_cast<long>(load_64(&s->unmaps));
    long failed = static_cast<long>(load_64(&s->failed_maps));
    int setup = static_cast<int>(load_32(&s->setup_failures));
    tally->unmaps += unmaps;
    tally->failed_maps += failed;
    tally->setup_failures += setup;
    if (failed != 0) ++map_failed_workers;
    if (setup != 0) ++setup_failed_workers;
    if (failed != 0 || setup != 0) ++failed_workers;
    zel_printf(0, ZEL_DEBUG, nullptr,
               "%s worker %d (pid %d): %ld unmaps, %ld failed mappings, %d failed set-up steps",
               tc->name, i, static_cast<int>(load_32(&s->pid)), unmaps, failed, setup);
  }
  close_count_slots();
  mp_xcall_munmap_cnt = tally->unmaps;

  double secs = tally->seconds > 0 ? tally->seconds : 1;
  zel_printf(0, ZEL_DEBUG, nullptr,
             "%s: %d workers, %d killed, %ld unmaps in %.1f s (%.0f a second), "
             "%lld TLB shootdown interrupts on the selected CPUs (%.0f a second, %.3f an unmap), "
             "%lld rescheduling interrupts",
             tc->name, tally->workers, tally->killed, tally->unmaps, tally->seconds,
             static_cast<double>(tally->unmaps) / secs, tally->tlb_shootdowns,
             tally->tlb_shootdowns >= 0 ? static_cast<double>(tally->tlb_shootdowns) / secs : -1.0,
             tally->tlb_shootdowns >= 0 && tally->unmaps > 0
                 ? static_cast<double>(tally->tlb_shootdowns) / static_cast<double>(tally->unmaps)
                 : -1.0,
             tally->ipis);
  if (map_failed_workers != 0) {
    zel_printf(1, ZEL_ERROR, test_name, "%s: %d workers could not map the zero device (%ld failed mappings)",
               tc->name, map_failed_workers, tally->failed_maps);
  }
  if (setup_failed_workers != 0) {
    zel_printf(1, ZEL_ERROR, test_name,
               "%s: %d workers ran without their cross-CPU set-up (companion thread not created "
               "or not bound, or worker not kept inside the selection; %d failed steps)",
               tc->name, setup_failed_workers, tally->setup_failures);
  }
  tally->result = tally->killed + failed_workers;
  return tally->result;
}

int mp_xcall_munmap_mtd_run(unsigned char enable, int count, int coverage) {
  func_name = "mp_xcall_munmap_mtd_run";
  trace_before(0);
  if (mp_xcall_munmap_devzero_fd >= 0) close(mp_xcall_munmap_devzero_fd);
  mp_xcall_munmap_devzero_fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  if (mp_xcall_munmap_devzero_fd < 0) {
    int e = errno;  // say why the method ran no case
    zel_message(1, ZEL_SETUP_ERROR, test_name, 8105, "open /dev/zero", std::strerror(e));
    trace_after(0);
    return e;
  }

  mp_thrarg record = mp_method_arg(enable, count, coverage);
  record.status = 0;
  record.ordinal = 0;
  record.data = nullptr;
  zel_printf(0, ZEL_DEBUG, nullptr, "Running mp_xcall_munmap testsenable = %d, iterations = %d",
             record.enable, record.count);

  // Without a second CPU no companion runs and no unmap needs a cross-call.
  if (mp_method_needs_cpus(mp_xcall_munmap_mtd.name, 2) != 0) {
    trace_after(0);
    return 1;
  }

  int result = 0;
  int n = 3 * mp_glbldatap->num_selected;
  for (const mp_tcase& tc : mp_xcall_munmap_cases) {
    if (!kaltor_case_selected(mp_xcall_munmap_mtd.name, tc.name)) continue;
    mp_xcall_munmap_tally tally;
    kaltor_case_begin(KALTOR_CLASS_XCALL, mp_xcall_munmap_mtd.name, tc.name,
                      mp_glbldatap->selected_ids, mp_glbldatap->num_selected);
    result = mp_xcall_munmap_case(&tc, &record, n, &tally);
    // The workers' unmaps, summed after they ended, and the interrupts the
    // selected CPUs took meanwhile.
    kaltor_case_set_count(static_cast<uint64_t>(tally.unmaps), "unmaps");
    const bool reads = tc.run == mp_xcall_munmap_read_run;
    kaltor_case_set_interrupts(tally.tlb_shootdowns, tally.ipis, reads);
    // The read case exists for the shootdowns: none at all is worth saying
    // (not a failure: a hypervisor may flush the other CPUs without an
    // interrupt, and the guest then counts none).
    if (reads && result == 0 && tally.tlb_shootdowns == 0)
      zel_message(0, ZEL_NOTICE, test_name, 8302, tc.name,
                  "TLB shootdown interrupt on the companions' CPUs", tally.seconds,
                  "its unmaps needed no interrupt there (a hypervisor may flush other CPUs "
                  "without one); not a failure");
    if (result != 0) {
      zel_message(0, ZEL_ERROR, test_name, 8103, tc.name);
      kaltor_case_end_workers(result);
      break;
    }
    kaltor_case_end_workers(0);
    zel_printf(0, ZEL_DEBUG, nullptr, "Num unmaps %ld\n", mp_xcall_munmap_cnt);
  }
  trace_after(0);
  return result;
}

int mp_xcall_munmap_mtd_cleanup(int) {
  func_name = "mp_xcall_munmap_mtd_cleanup";
  trace_before(0);
  if (mp_xcall_munmap_devzero_fd >= 0) {
    close(mp_xcall_munmap_devzero_fd);
    mp_xcall_munmap_devzero_fd = -1;
  }
  trace_after(0);
  return 0;
}

const mp_tcase mp_xcall_munmap_cases[2] = {
    {.name = "MP Xcall munmap", .run = mp_xcall_munmap_run, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Xcall munmap read", .run = mp_xcall_munmap_read_run, .cleanup = nullptr,
     .data = nullptr},
};

const mp_node mp_xcall_munmap_mtd = {
    .name = "MP Xcall munmap Method",
    .run = {.method = mp_xcall_munmap_mtd_run},
    .children = {.cases = mp_xcall_munmap_cases},
    .nchildren = 2,
    .cleanup = mp_xcall_munmap_mtd_cleanup,
    .data = nullptr,
};
