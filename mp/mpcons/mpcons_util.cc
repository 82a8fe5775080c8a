// The memory-consistency framework shared by the seventeen token-ring cases:
// state, console output, regions, thread count and barrier, ring values with
// their write routines. The waits (mpcons_wait.cc), the store-then-load
// checks (mpcons_check.cc), the iteration reports (mpcons_report.cc) and the
// cache validation (mpcons_validate.cc) have files of their own, behind the
// same header.
#include "mpcons_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atomic_ops.h"
#include "mputil.h"
#include "mpcons_routines.h"
#include "mpcons_util_impl.h"
#include "platform.h"
#include "platform_memory.h"
#include "zeltest.h"

using namespace mpcons_impl;

// ---------------------------------------------------------------------------
// State.
uint8_t lock_buf, atomic_mode, byte_mode, immediate_enable, random_enable, reverse,
    prefetch_enable, trigger_enable;
int offset_enable, num_tmout_iterations, cpu_wait_count, num_loop, mem_size, rand_seed;
int linesize, cachesize, subblocks;
tstdata* tstdatap = nullptr;
tstdata* mpcons_glblopt = nullptr;
int numcpus, numthreads;
int threadid = -1;
thread_local int mpcons_ring_id = 0;
thread_local int mpcons_ring_n = 0;
thread_local const void* mpcons_own_progress = nullptr;
thread_local mp_thrarg* mpcons_worker_arg = nullptr;
int mpcons_numworkers = 0;
mpcons_ctl* shmemp = nullptr;
int devzero_fd = -1;
int cons_fail_pause_seconds = 20;
int cons_barrier_seconds_per_thread = 120;

namespace {
// The control block of the current method run; before mpcons_init has made
// one (unit tests of the console alone), a block of this file stands in.
mpcons_ctl fallback_ctl;
inline mpcons_ctl* ctl() { return shmemp != nullptr ? shmemp : &fallback_ctl; }

mutex_t ran_mutex = DEFAULTMUTEX;
mutex_t devzero_mutex = DEFAULTMUTEX;
}  // namespace

int cons_get_mode(int) { return (immediate_enable ? 2 : 0) | (prefetch_enable ? 1 : 0); }

void ran_init(int seed) {
  mutex_lock(&ran_mutex);
  srand48(seed);
  mutex_unlock(&ran_mutex);
}

uint32_t ran_get(uint32_t mask) {
  mutex_lock(&ran_mutex);
  uint32_t r = static_cast<uint32_t>(lrand48());
  mutex_unlock(&ran_mutex);
  return r & mask;
}

uint32_t ran_getmax(uint32_t max, uint32_t mask) {
  uint32_t r;
  do {
    r = ran_get(mask);
  } while (r > max);
  return r;
}

uint32_t ran_getmask(uint32_t x) {
  if (x == 0) return 0;
  int width = 32 - __builtin_clz(x);
  return static_cast<uint32_t>((uint64_t{1} << width) - 1);
}

int get_idsize(uint32_t n) {
  if (n == 1) return 1;
  if (n <= 3) return 2;
  if (n <= 7) return 3;
  if (n <= 15) return 4;
  if (n <= 31) return 5;
  if (n <= 63) return 6;
  if (n <= 127) return 7;
  return 8;
}

// ---------------------------------------------------------------------------
// Console output. The console lock keeps the lines of one report together;
// every harness line is written with one write call, so single messages of
// different threads never mix within a line anyway.
int display_msgtype(int kind, int lock_not_held, int identity) {
  static constexpr int types[4] = {4, 3, 2, 7};
  if (kind >= 0 && kind <= 3) return types[kind];
  if (identity != 0) display_cpuid(2, identity);
  zel_message(0, 2, nullptr, 6121, kind);
  if (lock_not_held == 0) mpcons_unlock(&ctl()->printf_lock);
  test_exit(1);
}

// The header names where the report comes from: the CPU the reporting
// thread is on (its binding, or where the scheduler has it now) and its ring
// id. identity is the framework's caller identity, the same (-1) in every
// thread, so it cannot tell the threads apart.
void display_cpuid(int type, int) {
  zel_message(0, type, nullptr, 2116, platform_reporting_cpu(), mpcons_ring_id);
}

int get_printf_lock(int identity, int n) {
  mpcons_ctl* c = ctl();
  if (mpcons_lock(&c->printf_lock, identity, 60, timecount(n)) == 0) return 0;
  trigger(trigger_enable);
  up_printf(2, 6116, identity, 60, static_cast<int>(load_8(&c->printf_lock)),
            static_cast<int>(load_8(&c->printf_owner)));
  return 1;
}

void printf_timeout(int identity) {
  up_printf(2, 6117, identity);
  test_exit(1);
}

void up_printf(int kind, int number, ...) {
  int type = display_msgtype(kind, 1, 0);
  va_list ap;
  va_start(ap, number);
  zel_vmessage(0, type, nullptr, number, ap);
  va_end(ap);
}

void mp_printf(int kind, int number, ...) {
  int f = get_printf_lock(threadid, numthreads);
  int type = display_msgtype(kind, f, threadid);
  display_cpuid(type, threadid);
  va_list ap;
  va_start(ap, number);
  zel_vmessage(0, type, nullptr, number, ap);
  va_end(ap);
  if (f == 1) printf_timeout(threadid);
  mpcons_unlock(&ctl()->printf_lock);
}

void mt_up_printf(int kind, int number, ...) {
  int f = get_printf_lock(threadid, numthreads);
  int type = display_msgtype(kind, f, threadid);
  va_list ap;
  va_start(ap, number);
  zel_vmessage(0, type, nullptr, number, ap);
  va_end(ap);
  if (f == 1) printf_timeout(threadid);
  mpcons_unlock(&ctl()->printf_lock);
}

void dumpline(const void* address, const tstdata* record) {
  int l = (record != nullptr && record->linesize > 0) ? record->linesize : linesize;
  if (l <= 0) l = 64;
  uintptr_t line = reinterpret_cast<uintptr_t>(address) & ~static_cast<uintptr_t>(l - 1);
  int f = get_printf_lock(threadid, numthreads);
  int type = display_msgtype(0, f, threadid);
  display_cpuid(type, threadid);
  zel_message(0, type, nullptr, 2115, reinterpret_cast<void*>(line));
  // The words of the line as one harness line (the harness ends every
  // message with a new line), in address order, each as its big-endian value.
  char text[16 * 9 * 2 + 1];
  int words = l / 4;
  int pos = 0;
  for (int k = 0; k < words; ++k) {
    if (pos > static_cast<int>(sizeof(text)) - 10) {
      zel_printf(0, type, nullptr, "%s", text);
      pos = 0;
    }
    pos += snprintf(text + pos, sizeof(text) - pos, " %08x",
                    loadp(reinterpret_cast<const void*>(line + 4u * k)));
  }
  if (pos > 0) zel_printf(0, type, nullptr, "%s", text);
  if (f == 1) printf_timeout(threadid);
  mpcons_unlock(&ctl()->printf_lock);
}

const char* display_size(int size) {
  switch (size) {
    case 1:
      return "byte";
    case 2:
      return "hword";
    case 4:
      return "word";
    case 8:
      return "dword";
    default:
      return "unknown";
  }
}

char* display_mb(uint32_t bytes_count) {
  char* text = static_cast<char*>(malloc(32));
  if (text == nullptr) {
    mp_printf(2, 6131);
    test_exit(1);
  }
  if (bytes_count < 1024) {
    snprintf(text, 32, "%uB", bytes_count);
  } else if (bytes_count < (1u << 20)) {
    if (bytes_count % 1024 == 0)
      snprintf(text, 32, "%uKB", bytes_count / 1024);
    else
      snprintf(text, 32, "%.1fKB", static_cast<double>(bytes_count * (1.0f / 1024.0f)));
  } else {
    if (bytes_count % (1u << 20) == 0)
      snprintf(text, 32, "%uMB", bytes_count >> 20);
    else
      snprintf(text, 32, "%.1fMB", static_cast<double>(bytes_count * (1.0f / 1048576.0f)));
  }
  return text;
}

// ---------------------------------------------------------------------------
// Regions.
size_t mpcons_mapped_length(size_t size) {
  size_t page = static_cast<size_t>(getpagesize());
  return (size + page) & ~(page - 1);
}

void* allocate_memory(size_t size, int mode) {
  func_name = "allocate_memory";
  trace_before(0);
  mutex_lock(&devzero_mutex);
  if (devzero_fd == -1) {
    devzero_fd = open("/dev/zero", O_RDWR | O_CLOEXEC);
    if (devzero_fd == -1) {
      int e = errno;
      mutex_unlock(&devzero_mutex);
      up_printf(2, 6112, strerror(e));
      test_exit(1);
    }
  }
  int fd = devzero_fd;
  mutex_unlock(&devzero_mutex);
  size_t length = mpcons_mapped_length(size);
  void* a = mmap(nullptr, length, PROT_READ | PROT_WRITE, mode == 2 ? MAP_PRIVATE : MAP_SHARED,
                 fd, 0);
  if (a == MAP_FAILED || a == nullptr) {
    up_printf(2, 6113, strerror(errno), static_cast<unsigned long>(length));
    test_exit(1);
  }
  trace_after(0);
  return a;
}

void remove_memory(void* address, size_t size) {
  if (munmap(address, size) != 0)
    zel_message(1, 1, test_name, 8105, "munmap", strerror(errno));
}

void* mpcons_shmalloc(size_t size) {
  func_name = "mpcons_shmalloc";
  trace_before(0);
  zel_printf(0, 8, nullptr, "MPCons memory allocation requested for size=%lu",
             static_cast<unsigned long>(size));
  void* a = allocate_memory(size, 1);
  trace_after(0);
  return a;
}

void mpcons_free(void* address, size_t size) {
  func_name = "mpcons_free";
  trace_before(0);
  // The region was mapped with mpcons_mapped_length(size) bytes, a page more
  // than size when size is a whole number of pages: unmap all of it, or
  // every case would leave its last page mapped until the process ends.
  remove_memory(address, mpcons_mapped_length(size));
  trace_after(0);
}

void* allocate_private_memory(size_t size) { return allocate_memory(size, 2); }

namespace {
// What the huge-page advice and the backing checks found, for the debug
// line and the notice of the driver. Workers add their private regions as
// they release them; the driver reads and clears the sums between cases.
std::atomic<int> huge_advice_error{0};
std::atomic<int64_t> private_mapped{0}, private_extents{0}, private_huge{0};
std::atomic<bool> private_unreadable{false};
bool backing_noticed = false;  // the driver's, once per method run
}  // namespace

size_t mpcons_huge_mapped_length(size_t size) {
  return (mpcons_mapped_length(size) + platform_huge_page_size - 1) &
         ~(platform_huge_page_size - 1);
}

void* allocate_huge_memory(size_t size) {
  const size_t length = mpcons_huge_mapped_length(size);
  int advice = 0;
  void* a = platform_map_huge(length, &advice);
  if (a == nullptr) {
    up_printf(2, 6113, strerror(errno), static_cast<unsigned long>(length));
    test_exit(1);
  }
  if (advice != 0) huge_advice_error.store(advice, std::memory_order_relaxed);
  return a;
}

void* mpcons_testmem_alloc(size_t size) {
  func_name = "mpcons_testmem_alloc";
  trace_before(0);
  zel_printf(0, 8, nullptr, "MPCons test memory allocation requested for size=%lu",
             static_cast<unsigned long>(size));
  void* a = allocate_huge_memory(size);
  trace_after(0);
  return a;
}

void mpcons_testmem_free(void* address, size_t size) {
  func_name = "mpcons_testmem_free";
  trace_before(0);
  remove_memory(address, mpcons_huge_mapped_length(size));
  trace_after(0);
}

void mpcons_backing_reset() {
  huge_advice_error.store(0);
  private_mapped.store(0);
  private_extents.store(0);
  private_huge.store(0);
  private_unreadable.store(false);
  backing_noticed = false;
}

namespace {
void say_backing(const char* name, const char* what, int64_t mapped, int64_t extents,
                 int64_t huge) {
  zel_message(0, 8, nullptr, 2150, name, what, static_cast<unsigned long>(huge < 0 ? 0 : huge),
              static_cast<unsigned long>(mapped), static_cast<unsigned long>(extents),
              huge < 0 ? " (smaps unreadable)" : "");
  // Huge pages could back some of it and back none: they are not to be had.
  if (backing_noticed || extents == 0 || huge > 0) return;
  backing_noticed = true;
  char reason[128];
  const int e = huge_advice_error.load();
  if (e != 0)
    snprintf(reason, sizeof reason, "the huge-page advice was refused: %s", strerror(e));
  else if (huge < 0)
    snprintf(reason, sizeof reason, "what backs it cannot be read");
  else
    snprintf(reason, sizeof reason, "the kernel gave none");
  zel_message(0, ZEL_NOTICE, test_name, 2151, name, reason);
}
}  // namespace

void mpcons_report_backing(const char* name, const void* address, size_t size) {
  const size_t length = mpcons_huge_mapped_length(size);
  say_backing(name, "test memory", int64_t(length),
              int64_t(platform_huge_extent_bytes(address, length)),
              platform_huge_bytes(address, length));
  const int64_t mapped = private_mapped.exchange(0);
  const int64_t extents = private_extents.exchange(0);
  const int64_t huge = private_huge.exchange(0);
  const bool unreadable = private_unreadable.exchange(false);
  if (mapped != 0) say_backing(name, "private regions", mapped, extents, unreadable ? -1 : huge);
}

namespace {
// The private regions a worker holds, so that it can give them back when its
// case ends. Each thread sees only its own table.
struct private_region {
  uintptr_t start;
  size_t length;
};
thread_local private_region private_regions[8];
}  // namespace

void* cons_getprivatemem(int64_t size, const void* hint) {
  int64_t k = cachesize > 0 ? cachesize : 1;
  int64_t n = size < 2 * k ? 2 * k : size;
  void* start_p = allocate_huge_memory(static_cast<size_t>(n));
  uintptr_t start = reinterpret_cast<uintptr_t>(start_p);
  // One to two cache sizes past the start, at the hint's position modulo the
  // cache size (the region need not start on a cache-size boundary).
  uintptr_t delta = (reinterpret_cast<uintptr_t>(hint) - start) % static_cast<uintptr_t>(k);
  uintptr_t result = start + static_cast<uintptr_t>(k) + delta;
  for (auto& r : private_regions) {
    if (r.start == 0) {
      r.start = start;
      r.length = mpcons_huge_mapped_length(static_cast<size_t>(n));
      break;
    }
  }
  return reinterpret_cast<void*>(result);
}

namespace {
// Gives back every private region this thread holds (a thread that leaves
// its case before the end of its frame).
void free_all_private() {
  for (auto& r : private_regions)
    if (r.start != 0) cons_freeprivatemem(reinterpret_cast<void*>(r.start));
}
}  // namespace

void cons_freeprivatemem(void* address) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  for (auto& r : private_regions) {
    if (r.start != 0 && a >= r.start && a < r.start + r.length) {
      // What backed it, now that the case has touched it.
      const void* start = reinterpret_cast<const void*>(r.start);
      const int64_t huge = platform_huge_bytes(start, r.length);
      private_mapped.fetch_add(int64_t(r.length));
      private_extents.fetch_add(int64_t(platform_huge_extent_bytes(start, r.length)));
      if (huge < 0)
        private_unreadable.store(true);
      else
        private_huge.fetch_add(huge);
      remove_memory(reinterpret_cast<void*>(r.start), r.length);
      r.start = 0;
      r.length = 0;
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Thread count, barrier.
int get_numthreads(uint32_t minimum, uint32_t maximum, tstdata*) {
  numcpus = numthreads = mp_glbldatap != nullptr ? mp_glbldatap->num_selected : 0;
  if (static_cast<uint32_t>(numthreads) < minimum) {
    up_printf(2, 4100, static_cast<int>(minimum));
    test_exit(1);
  }
  if (static_cast<uint32_t>(numthreads) > maximum) {
    zel_message(0, 8, nullptr, 4101, static_cast<int>(maximum), static_cast<int>(maximum + 1),
                numthreads);
    numcpus = numthreads = static_cast<int>(maximum);
  }
  return numthreads;
}

// The slot words are kept as big-endian images like every other value the
// framework validates; 0 is the same in either order.
uint32_t mpcons_barrier_mask_bit(int id) {
  return id >= 1 && id <= 32 ? uint32_t{1} << (id - 1) : 0;
}

// Under the barrier lock: relaxed accesses, ordered by the lock's exchange
// (acquire) and its release store.
uint32_t mpcons_barrier_arrive_counted(barrier_slot* slot, int id) {
  store_32(&slot->arrived_mask,
           be32(be32(load_32(&slot->arrived_mask)) | mpcons_barrier_mask_bit(id)));
  const uint32_t count = be32(load_32(&slot->arrived)) + 1;
  store_32(&slot->arrived, be32(count));
  return count;
}

uint32_t (*mpcons_barrier_arrive)(barrier_slot* slot, int id) = mpcons_barrier_arrive_counted;

void mpcons_barrier_missing(uint32_t mask, int n, char* out, size_t size) {
  int ids[32];
  int count = 0;
  for (int id = 1; id <= n && id <= 32; ++id)
    if ((mask & mpcons_barrier_mask_bit(id)) == 0) ids[count++] = id;
  if (count == 0) {
    snprintf(out, size, "none of ids 1 to %d", n < 32 ? n : 32);
  } else {
    mpcons_cpu_list(ids, count, out, size);
  }
}

namespace {
constexpr int64_t barrier_floor_ns = int64_t{10} * 1000000000;
constexpr int64_t barrier_wait_multiple = 200;

// Barrier calls this thread has made in its case (a worker thread lives for
// one case).
thread_local uint32_t barrier_calls = 0;

uint64_t place_word(uint32_t call, int number, bool waiting) {
  return call | (static_cast<uint64_t>(number & 0xFF) << 32) |
         (waiting ? mpcons_barrier_waiting : 0);
}

// The time-out report of thread id at call call of barrier number: the
// arrival record as read, and where every thread of the ring is by its
// place, so that a thread that never came, one that waits here without a
// trace in the record (a lost arrival) and one that went past the barrier
// read differently. Then the cache validation of the count, as before.
[[noreturn]] void barrier_timeout(barrier_slot* slot, int number, int n, uint32_t call,
                                  int64_t waited_ns) {
  mpcons_ctl* c = ctl();
  // Another thread reported first: its case is over, and the threads that
  // did not come here stopped for it.
  if (!mpcons_stop_case()) mpcons_leave_case();
  trigger(trigger_enable);
  const uint32_t arrived = be32(load_32(&slot->arrived));
  const uint32_t mask = be32(load_32(&slot->arrived_mask));
  int never[256], missing[256];
  int nnever = 0, nmissing = 0, waiting = 0;
  char past[512];
  size_t used = 0;
  past[0] = '\0';
  const int last = n < 255 ? n : 255;
  for (int id = 1; id <= last; ++id) {
    const uint64_t w = load_64(&c->places[id].word, acquire);
    const uint32_t calls = static_cast<uint32_t>(w);
    const int at = static_cast<int>((w >> 32) & 0xFF);
    const bool waits = (w & mpcons_barrier_waiting) != 0;
    const bool recorded = (mask & mpcons_barrier_mask_bit(id)) != 0;
    if (calls == call && waits && at == number) {
      ++waiting;
      if (!recorded && id <= 32) missing[nmissing++] = id;
    } else if (calls < call || (calls == call && at != number)) {
      if (!recorded) never[nnever++] = id;
    } else if (used + 64 < sizeof past) {
      // It made this barrier call and left it, or went on to later ones.
      used += static_cast<size_t>(snprintf(past + used, sizeof past - used, "%s%d (%s barrier %d, call %u)",
                                           used ? ", " : "", id, waits ? "waits at" : "left",
                                           at, calls));
    }
  }
  const int seconds = static_cast<int>(waited_ns / 1000000000);
  mp_printf(2, 6140, seconds, number, static_cast<int>(arrived), mask, waiting);
  char list[160];
  if (nnever > 0)
    mpcons_cpu_list(never, nnever, list, sizeof list);
  else
    snprintf(list, sizeof list, "none");
  mp_printf(2, 6141, number, list, n,
            n > 255 ? " (places are kept for ids 1 to 255 only)" : "");
  if (nmissing > 0 || static_cast<int>(arrived) != waiting) {
    if (nmissing > 0)
      mpcons_cpu_list(missing, nmissing, list, sizeof list);
    else
      snprintf(list, sizeof list, "none");
    mp_printf(2, 6142, number, list, static_cast<int>(arrived),
              __builtin_popcount(mask), waiting);
  }
  if (used > 0) mp_printf(2, 6143, number, past);
  validate_cache_data(&slot->arrived, arrived, 4, tstdatap);
  mpcons_fail_end(1, 0);
}
}  // namespace

int64_t mpcons_barrier_limit_ns(int64_t slowest_ns, int n) {
  const int64_t ceiling = int64_t{cons_barrier_seconds_per_thread} * n * 1000000000;
  int64_t limit = slowest_ns > 0 ? slowest_ns * barrier_wait_multiple : 0;
  if (limit < barrier_floor_ns) limit = barrier_floor_ns;
  return limit < ceiling ? limit : ceiling;
}

void mpcons_barrier_note_step(int64_t ns) {
  if (ns > 0) fetch_max_64(&ctl()->slowest_wait, static_cast<uint64_t>(ns));
}

void mpcons_barrier_case_start() {
  mpcons_ctl* c = ctl();
  store_64(&c->slowest_wait, 0, relaxed);
  store_32(&c->stop, 0, relaxed);
  for (barrier_place& p : c->places) {
    store_64(&p.word, 0, relaxed);
    store_32(&p.cpu, static_cast<uint32_t>(-1), relaxed);
  }
}

// ---------------------------------------------------------------------------
// The end of a case that found a failure.

bool mpcons_stop_case() {
  if (mpcons_ring_n == 0) return true;
  // Release: a thread that sees the stop sees what the reporter stored
  // before it (nothing it relies on today; the order costs nothing here).
  return exchange_32(&ctl()->stop, static_cast<uint32_t>(mpcons_ring_id)) == 0;
}

bool mpcons_case_stopped() {
  return mpcons_ring_n != 0 && load_32(&ctl()->stop, acquire) != 0;
}

void mpcons_leave_case() {
  // The frame's own release of its private region is not reached.
  free_all_private();
  mpcons_ring_id = 0;
  mpcons_ring_n = 0;
  mpcons_own_progress = nullptr;
  mpcons_worker_arg = nullptr;
  thr_exit(nullptr);
}

void mpcons_fail_end(int status, int pause_seconds) {
  if (mpcons_ring_n != 0) {
    mpcons_stop_case();  // a report made without asking first still stops the case
    if (mpcons_worker_arg != nullptr) mpcons_worker_arg->status = static_cast<int16_t>(status);
    mpcons_leave_case();
  }
  if (pause_seconds > 0) msleep(pause_seconds * 1000);
  test_exit(status);
}

void mpcons_note_cpu() {
  const int id = mpcons_ring_id;
  if (id < 1 || id > 255) return;
  store_32(&ctl()->places[id].cpu, static_cast<uint32_t>(platform_current_cpu()), relaxed);
}

int mpcons_writer_of(int id, int n) {
  if (id < 1 || n < 1) return 0;
  return id == 1 ? n : id - 1;
}

int mpcons_noted_cpu(int id) {
  if (id < 1 || id > 255) return -1;
  return static_cast<int>(load_32(&ctl()->places[id].cpu, relaxed));
}

void barrier(int number, int n) {
  mpcons_ctl* c = ctl();
  barrier_slot* slot = &c->slots[number];
  const int id = mpcons_ring_id;
  uint64_t* place = id >= 1 && id <= 255 ? &c->places[id].word : nullptr;
  const uint32_t call = ++barrier_calls;
  // A case that found a failure ends here: the others will not come.
  if (mpcons_case_stopped()) mpcons_leave_case();
  if (place != nullptr) store_64(place, place_word(call, number, true), relaxed);
  int spins = timecount(n);
  if (mpcons_lock(&c->barrier_lock, threadid, 60, spins) == 1) {
    trigger(trigger_enable);
    mp_printf(2, 6139, threadid, 60, static_cast<int>(load_8(&c->barrier_lock)),
              static_cast<int>(load_8(&c->barrier_owner)));
    test_exit(1);
  }
  const uint32_t count = mpcons_barrier_arrive(slot, id);
  mpcons_unlock(&c->barrier_lock);
  if (count == static_cast<uint32_t>(n)) {
    // Last arrival: reset mask, then count. The count store is a release so
    // that a waiter that sees 0 also sees everything stored before the
    // arrivals (each arrival's stores precede its lock release, which the
    // last arrival acquired).
    store_32(&slot->arrived_mask, 0);
    store_32(&slot->arrived, 0, release);
    if (place != nullptr) store_64(place, place_word(call, number, false), relaxed);
    mpcons_note_cpu();
    return;
  }
  if (load_32(&slot->arrived, acquire) == 0) {
    if (place != nullptr) store_64(place, place_word(call, number, false), relaxed);
    mpcons_note_cpu();
    return;
  }
  // The clock is read on arrival and once per spin budget; a wait that
  // outlasted a budget counts as a step of the case when it ends.
  const clock_type::time_point arrival = clock_type::now();
  int budget = spins;
  bool long_wait = false;
  for (;;) {
    budget -= 1;
    if (budget > 0) {
      if (load_32(&slot->arrived, acquire) == 0) break;
      continue;
    }
    const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               clock_type::now() - arrival)
                               .count();
    long_wait = true;
    // The others stopped after a failure (the arrival record stays as it
    // is: the case is over).
    if (mpcons_case_stopped()) mpcons_leave_case();
    if (waited > mpcons_barrier_limit_ns(static_cast<int64_t>(load_64(&c->slowest_wait)), n))
      barrier_timeout(slot, number, n, call, waited);
    budget = spins;
    if (load_32(&slot->arrived, acquire) == 0) break;
  }
  if (place != nullptr) store_64(place, place_word(call, number, false), relaxed);
  mpcons_note_cpu();
  if (long_wait)
    mpcons_barrier_note_step(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 clock_type::now() - arrival)
                                 .count());
}

void pass_info(int pass) { mt_up_printf(3, 2133, pass); }

// ---------------------------------------------------------------------------
// Ring values and progress words.
void* cons_get_nextwrp(void* lastwr, int id) { return bytes(lastwr) + 4 * id; }

void* cons_get_lastwrp(void* lastwr, int id, int n) {
  return bytes(lastwr) + 4 * (id == 1 ? n : id - 1);
}

uint32_t cons_get_myval(int w, int id) {
  uint32_t b = static_cast<uint32_t>(id) & 0xFF;
  if (w == 1) return b;
  if (w == 2) return b * 0x0101u;
  return b * 0x01010101u;
}

uint32_t cons_get_nextval(int w, int id, int n) {
  uint32_t m = id == n ? 1u : static_cast<uint32_t>(id + 1);
  if (w == 1) return m;
  if (w == 2) return (m << 8) | m;
  return (m << 24) | (m << 16) | (m << 8) | m;
}

// Write routines (their bodies in mpcons_routines.h).
#define KALTOR_WRITE(name, writer) \
  void name(void* a, uint32_t v, void* p, uint32_t pv) { writer::write(a, v, p, pv); }
KALTOR_WRITE(cons_write_next_value_byte, wr_byte)
KALTOR_WRITE(cons_write_next_value_hword, wr_hword)
KALTOR_WRITE(cons_write_next_value_word, wr_word)
KALTOR_WRITE(cons_write_next_value_dword, wr_dword)
KALTOR_WRITE(cons_write_next_value_byte_atomic, wr_byte_atomic)
KALTOR_WRITE(cons_write_next_value_hword_atomic, wr_hword_atomic)
KALTOR_WRITE(cons_write_next_value_word_atomic, wr_word_atomic)
KALTOR_WRITE(cons_write_next_value_dword_atomic, wr_dword_atomic)
KALTOR_WRITE(cons_write_next_value_byte_by_bytes, wr_byte_bytes)
KALTOR_WRITE(cons_write_next_value_hword_by_bytes, wr_hword_bytes)
KALTOR_WRITE(cons_write_next_value_word_by_bytes, wr_word_bytes)
KALTOR_WRITE(cons_write_next_value_dword_by_bytes, wr_dword_bytes)
#undef KALTOR_WRITE

cons_write_func_t (*mpcons_inject_write)(int w, cons_write_func_t chosen) = nullptr;

cons_write_func_t cons_get_write_func(int w) {
  static constexpr cons_write_func_t plain[4] = {
      cons_write_next_value_byte, cons_write_next_value_hword, cons_write_next_value_word,
      cons_write_next_value_dword};
  static constexpr cons_write_func_t atomic[4] = {
      cons_write_next_value_byte_atomic, cons_write_next_value_hword_atomic,
      cons_write_next_value_word_atomic, cons_write_next_value_dword_atomic};
  static constexpr cons_write_func_t by_bytes[4] = {
      cons_write_next_value_byte_by_bytes, cons_write_next_value_hword_by_bytes,
      cons_write_next_value_word_by_bytes, cons_write_next_value_dword_by_bytes};
  const int i = width_index(w);
  const cons_write_func_t chosen = atomic_mode ? atomic[i] : byte_mode ? by_bytes[i] : plain[i];
  return mpcons_inject_write ? mpcons_inject_write(w, chosen) : chosen;
}
