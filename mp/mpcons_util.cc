// The memory-consistency framework shared by the seventeen token-ring cases:
// state, console output, regions, barrier, ring values with the write and
// wait routines (the detector of out-of-order stores), store-then-load
// checks, iteration reports and the cache validation of a failing location.
#include "mpcons_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atomic_ops.h"
#include "kaltor.h"
#include "platform.h"
#include "zeltest.h"

// The memory images below are built by byte-swapping host values: this
// file is written for a little-endian host.
static_assert(std::endian::native == std::endian::little, "big-endian images assume LE host");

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
int mpcons_numworkers = 0;
mpcons_ctl* shmemp = nullptr;
int devzero_fd = -1;
int cons_fail_pause_seconds = 20;
int cons_barrier_seconds_per_thread = 120;

namespace {
using clock_type = std::chrono::steady_clock;

inline void keep_order() { std::atomic_signal_fence(std::memory_order_seq_cst); }

inline uint16_t be16(uint32_t v) { return __builtin_bswap16(static_cast<uint16_t>(v)); }
inline uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }
// The 64-bit image of two big-endian words, first at the lower address.
inline uint64_t be_pair(uint32_t first, uint32_t second) {
  return (static_cast<uint64_t>(be32(second)) << 32) | be32(first);
}
inline uint8_t* bytes(void* a) { return static_cast<uint8_t*>(a); }
inline const uint8_t* bytes(const void* a) { return static_cast<const uint8_t*>(a); }

// The control block of the current method run; before mpcons_init has made
// one (unit tests of the console alone), a block of this file stands in.
mpcons_ctl fallback_ctl;
inline mpcons_ctl* ctl() { return shmemp != nullptr ? shmemp : &fallback_ctl; }

mutex_t ran_mutex = DEFAULTMUTEX;
mutex_t devzero_mutex = DEFAULTMUTEX;

[[noreturn]] void fail_pause_and_exit() {
  if (cons_fail_pause_seconds > 0) msleep(cons_fail_pause_seconds * 1000);
  test_exit(1);
}

// A value of width w read with one access of that width, as the big-endian
// value of its memory image.
uint32_t read_width(const void* a, int w) {
  switch (w) {
    case 1:
      return load_8(a);
    case 2:
      return __builtin_bswap16(load_16(a));
    default:
      return be32(load_32(a));
  }
}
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

void display_cpuid(int type, int identity) { zel_message(0, type, nullptr, 2116, identity); }

int get_printf_lock(int identity, int n) {
  mpcons_ctl* c = ctl();
  if (mpcons_lock(&c->printf_lock, identity, 60, cons_get_timecount(n)) == 0) return 0;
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
  void* start_p = allocate_private_memory(static_cast<size_t>(n));
  uintptr_t start = reinterpret_cast<uintptr_t>(start_p);
  // One to two cache sizes past the start, at the hint's position modulo the
  // cache size (the region need not start on a cache-size boundary).
  uintptr_t delta = (reinterpret_cast<uintptr_t>(hint) - start) % static_cast<uintptr_t>(k);
  uintptr_t result = start + static_cast<uintptr_t>(k) + delta;
  for (auto& r : private_regions) {
    if (r.start == 0) {
      r.start = start;
      r.length = mpcons_mapped_length(static_cast<size_t>(n));
      break;
    }
  }
  return reinterpret_cast<void*>(result);
}

void cons_freeprivatemem(void* address) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  for (auto& r : private_regions) {
    if (r.start != 0 && a >= r.start && a < r.start + r.length) {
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
void barrier(int number, int n) {
  mpcons_ctl* c = ctl();
  barrier_slot* slot = &c->slots[number];
  int spins = cons_get_timecount(n);
  if (mpcons_lock(&c->barrier_lock, threadid, 60, spins) == 1) {
    trigger(trigger_enable);
    mp_printf(2, 6139, threadid, 60, static_cast<int>(load_8(&c->barrier_lock)),
              static_cast<int>(load_8(&c->barrier_owner)));
    test_exit(1);
  }
  // Under the lock: relaxed accesses, ordered by the lock's exchange
  // (acquire) and its release store.
  uint32_t bit = uint32_t{1} << (static_cast<uint32_t>(threadid - 1) & 31u);
  store_32(&slot->arrived_mask, be32(be32(load_32(&slot->arrived_mask)) | bit));
  uint32_t count = be32(load_32(&slot->arrived)) + 1;
  store_32(&slot->arrived, be32(count));
  mpcons_unlock(&c->barrier_lock);
  if (count == static_cast<uint32_t>(n)) {
    // Last arrival: reset mask, then count. The count store is a release so
    // that a waiter that sees 0 also sees everything stored before the
    // arrivals (each arrival's stores precede its lock release, which the
    // last arrival acquired).
    store_32(&slot->arrived_mask, 0);
    store_32(&slot->arrived, 0, release);
    return;
  }
  if (load_32(&slot->arrived, acquire) == 0) return;
  int budget = spins;
  bool deadline_set = false;
  clock_type::time_point deadline{};
  int seconds = cons_barrier_seconds_per_thread * n;
  for (;;) {
    budget -= 1;
    if (budget > 0) {
      if (load_32(&slot->arrived, acquire) == 0) return;
      continue;
    }
    auto now = clock_type::now();
    if (!deadline_set) {
      deadline = now + std::chrono::seconds(seconds);
      deadline_set = true;
    } else if (now > deadline) {
      break;
    }
    budget = spins;
    if (load_32(&slot->arrived, acquire) == 0) return;
  }
  trigger(trigger_enable);
  uint32_t arrived = be32(load_32(&slot->arrived));
  uint32_t mask = be32(load_32(&slot->arrived_mask));
  mp_printf(2, 6140, seconds, number, arrived, mask);
  validate_cache_data(&slot->arrived, arrived, 4, tstdatap);
  test_exit(1);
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

// Write routines: the value in the routine's width and style, then the
// progress word. The progress store is a release (or an exchange, which is
// a full barrier): a successor whose acquire load sees the progress value
// sees the value too.
void cons_write_next_value_byte(void* a, uint32_t v, void* p, uint32_t pv) {
  store_8(a, static_cast<uint8_t>(v));
  store_32(p, pv, release);
}
void cons_write_next_value_hword(void* a, uint32_t v, void* p, uint32_t pv) {
  store_16(a, be16(v));
  store_32(p, pv, release);
}
void cons_write_next_value_word(void* a, uint32_t v, void* p, uint32_t pv) {
  store_32(a, be32(v));
  store_32(p, pv, release);
}
void cons_write_next_value_dword(void* a, uint32_t v, void* p, uint32_t pv) {
  store_64(a, be_pair(v, v));
  store_32(p, pv, release);
}
void cons_write_next_value_byte_atomic(void* a, uint32_t v, void* p, uint32_t pv) {
  store_8(a, static_cast<uint8_t>(v));
  swap_32(p, pv);
}
void cons_write_next_value_hword_atomic(void* a, uint32_t v, void* p, uint32_t pv) {
  store_16(a, be16(v));
  swap_32(p, pv);
}
void cons_write_next_value_word_atomic(void* a, uint32_t v, void* p, uint32_t pv) {
  swap_32(a, be32(v));
  store_32(p, pv, release);
}
void cons_write_next_value_dword_atomic(void* a, uint32_t v, void* p, uint32_t pv) {
  swap_32(a, be32(v));
  swap_32(bytes(a) + 4, be32(v));
  store_32(p, pv, release);
}
void cons_write_next_value_byte_by_bytes(void* a, uint32_t v, void* p, uint32_t pv) {
  store_8(a, static_cast<uint8_t>(v));
  store_32(p, pv, release);
}
void cons_write_next_value_hword_by_bytes(void* a, uint32_t v, void* p, uint32_t pv) {
  uint8_t* b = bytes(a);
  store_8(b + 1, static_cast<uint8_t>(v));
  keep_order();
  store_8(b, static_cast<uint8_t>(v >> 8));
  store_32(p, pv, release);
}
namespace {
// Byte k (0 = lowest address) of the big-endian image of v.
inline uint8_t be_byte(uint32_t v, int k) { return static_cast<uint8_t>(v >> (24 - 8 * k)); }
inline void store_word_by_bytes(uint8_t* b, uint32_t v) {
  store_8(b + 3, be_byte(v, 3));
  keep_order();
  store_8(b + 0, be_byte(v, 0));
  keep_order();
  store_8(b + 1, be_byte(v, 1));
  keep_order();
  store_8(b + 2, be_byte(v, 2));
}
}  // namespace
void cons_write_next_value_word_by_bytes(void* a, uint32_t v, void* p, uint32_t pv) {
  store_word_by_bytes(bytes(a), v);
  store_32(p, pv, release);
}
void cons_write_next_value_dword_by_bytes(void* a, uint32_t v, void* p, uint32_t pv) {
  store_word_by_bytes(bytes(a), v);
  keep_order();
  store_word_by_bytes(bytes(a) + 4, v);
  store_32(p, pv, release);
}

namespace {
// Index of a width in the selector tables: 1, 2, 4, and 8 for every other
// value (0 included).
int width_index(int w) { return w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3; }
}  // namespace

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
  if (atomic_mode) return atomic[i];
  if (byte_mode) return by_bytes[i];
  return plain[i];
}

// ---------------------------------------------------------------------------
// Waiting for the own value.
int cons_get_timecount(int n) { return static_cast<int>(static_cast<uint32_t>(n) << 21); }
int cons_get_timeout(int n) { return 6 * n; }

void cons_missed_myid(const void* address, uint32_t myval, int w, uint32_t progress,
                      uint32_t step) {
  // The re-read comes after the progress load (acquire) in program order:
  // the predecessor stored the value before its progress, so it must be
  // visible now.
  uint32_t now;
  bool there;
  if (w == 8) {
    uint32_t second;
    now = loadd(&second, address);
    there = now == myval && second == myval;
  } else {
    now = read_width(address, w);
    there = now == myval;
  }
  if (there) return;
  trigger(trigger_enable);
  validate_cache_data(address, myval, w < 4 ? w : 4, tstdatap);
  mp_printf(2, 6123, address, myval, now, display_size(w), progress, step);
  dumpline(address, tstdatap);
  dumpline(bytes(address) + linesize, tstdatap);
  fail_pause_and_exit();
}

void cons_timeout(int seconds, const void* address, uint32_t, uint32_t last, int w,
                  uint32_t progress, uint32_t step) {
  trigger(trigger_enable);
  validate_cache_data(address, last, w < 4 ? w : 4, tstdatap);
  mp_printf(2, 6124, seconds, address, display_size(w), progress, step);
  dumpline(address, tstdatap);
  fail_pause_and_exit();
}

namespace {
// The readers of the wait family. read() makes the routine's accesses and
// gives a value comparable with expect(myval); first() turns it into the
// big-endian value (the lower-address half for 64 bits) for the reports.
// The plain readers compare the raw image with a pre-swapped pattern, so
// the loop has no byte swap.
struct rd_byte {
  static constexpr int w = 1;
  static uint64_t expect(uint32_t v) { return static_cast<uint8_t>(v); }
  static uint64_t read(const void* a) { return load_8(a); }
  static uint32_t first(uint64_t x) { return static_cast<uint32_t>(x); }
};
struct rd_hword {
  static constexpr int w = 2;
  static uint64_t expect(uint32_t v) { return be16(v); }
  static uint64_t read(const void* a) { return load_16(a); }
  static uint32_t first(uint64_t x) { return __builtin_bswap16(static_cast<uint16_t>(x)); }
};
struct rd_hword_bytes {
  static constexpr int w = 2;
  static uint64_t expect(uint32_t v) { return v & 0xFFFF; }
  static uint64_t read(const void* a) {
    uint32_t hi = load_8(a);
    keep_order();
    uint32_t lo = load_8(bytes(a) + 1);
    return (hi << 8) | lo;
  }
  static uint32_t first(uint64_t x) { return static_cast<uint32_t>(x); }
};
struct rd_word {
  static constexpr int w = 4;
  static uint64_t expect(uint32_t v) { return be32(v); }
  static uint64_t read(const void* a) { return load_32(a); }
  static uint32_t first(uint64_t x) { return be32(static_cast<uint32_t>(x)); }
};
struct rd_word_bytes {
  static constexpr int w = 4;
  static uint64_t expect(uint32_t v) { return v; }
  static uint64_t read(const void* a) {
    const uint8_t* b = bytes(a);
    uint32_t b0 = load_8(b);
    keep_order();
    uint32_t b1 = load_8(b + 1);
    keep_order();
    uint32_t b2 = load_8(b + 2);
    keep_order();
    uint32_t b3 = load_8(b + 3);
    return (b0 << 24) | (b1 << 16) | (b2 << 8) | b3;
  }
  static uint32_t first(uint64_t x) { return static_cast<uint32_t>(x); }
};
struct rd_dword {  // loadd: one 64-bit load, both halves must match
  static constexpr int w = 8;
  static uint64_t expect(uint32_t v) { return be_pair(v, v); }
  static uint64_t read(const void* a) { return load_64(a); }
  static uint32_t first(uint64_t x) { return be32(static_cast<uint32_t>(x)); }
};
struct rd_dword_bytes {  // loadd_by_bytes
  static constexpr int w = 8;
  static uint64_t expect(uint32_t v) { return (static_cast<uint64_t>(v) << 32) | v; }
  static uint64_t read(const void* a) {
    uint32_t second;
    uint32_t first_half = loadd_by_bytes(&second, a);
    return (static_cast<uint64_t>(first_half) << 32) | second;
  }
  static uint32_t first(uint64_t x) { return static_cast<uint32_t>(x >> 32); }
};

// The wait. The progress load is an acquire: the location reads that follow
// it (the next read of the loop and the re-read of cons_missed_myid) cannot
// be satisfied before it, so progress >= step with the value absent means
// the predecessor's value store became visible after its progress store.
//
// The first read of the quick phase is made inline by the routine itself
// (wait_for_myvalue), so that a location already handed over costs one load
// and a compare; the rest of the quick phase and the timed phase are out of
// line (wait_slow), with the registers and the clock they need.
template <typename R, bool PF>
[[gnu::noinline]] void wait_slow(const void* a, uint32_t myval, const void* pw, uint32_t step,
                                 int n) {
  const uint64_t want = R::expect(myval);
  const int count = cons_get_timecount(n);
  uint32_t progress;
  if (count > 0) {
    // Quick phase, after its first read (made by the caller): the progress
    // word and the location, nothing else.
    progress = load_32(pw, acquire);
    if (progress >= step) goto missed;
    for (int budget = count - 1; budget > 0; --budget) {
      if (R::read(a) == want) goto found;
      progress = load_32(pw, acquire);
      if (progress >= step) goto missed;
    }
  }
  {
    // Timed phase.
    const int seconds = cons_get_timeout(n);
    int budget = count;
    bool deadline_set = false;
    clock_type::time_point deadline{};
    if constexpr (PF) prefetch_read(pw);
    uint64_t value = R::read(a);
    if (value == want) goto found;
    for (;;) {
      progress = load_32(pw, acquire);
      if (progress >= step) goto missed;
      budget -= 1;
      if (budget == 0) {
        auto now = clock_type::now();
        if (!deadline_set) {
          deadline = now + std::chrono::seconds(seconds);
          deadline_set = true;
        } else if (now > deadline) {
          cons_timeout(seconds, a, myval, R::first(value), R::w, progress, step);
        }
        if constexpr (PF) prefetch_read(a);
        budget = count;
      }
      if constexpr (PF) prefetch_read(pw);
      value = R::read(a);
      if (value == want) goto found;
    }
  }
missed:
  cons_missed_myid(a, myval, R::w, progress, step);  // returns only if the value is there
found:
  if constexpr (PF) prefetch_read(bytes(a) + 512);
}

template <typename R, bool PF>
inline void wait_for_myvalue(const void* a, uint32_t myval, const void* pw, uint32_t step, int n) {
  if (R::read(a) == R::expect(myval)) {
    if constexpr (PF) prefetch_read(bytes(a) + 512);
    return;
  }
  wait_slow<R, PF>(a, myval, pw, step, n);
}
}  // namespace

#define KALTOR_WAIT(name, reader, pf)                                                    \
  void name(const void* a, uint32_t v, const void* p, uint32_t s, int n) {               \
    wait_for_myvalue<reader, pf>(a, v, p, s, n);                                         \
  }
KALTOR_WAIT(cons_wait_for_myvalue_byte, rd_byte, false)
KALTOR_WAIT(cons_wait_for_myvalue_hword, rd_hword, false)
KALTOR_WAIT(cons_wait_for_myvalue_word, rd_word, false)
KALTOR_WAIT(cons_wait_for_myvalue_dword, rd_dword, false)
KALTOR_WAIT(cons_wait_for_myvalue_byte_by_bytes, rd_byte, false)
KALTOR_WAIT(cons_wait_for_myvalue_hword_by_bytes, rd_hword_bytes, false)
KALTOR_WAIT(cons_wait_for_myvalue_word_by_bytes, rd_word_bytes, false)
KALTOR_WAIT(cons_wait_for_myvalue_dword_by_bytes, rd_dword_bytes, false)
KALTOR_WAIT(cons_wait_for_myvalue_byte_pf, rd_byte, true)
KALTOR_WAIT(cons_wait_for_myvalue_hword_pf, rd_hword, true)
KALTOR_WAIT(cons_wait_for_myvalue_word_pf, rd_word, true)
KALTOR_WAIT(cons_wait_for_myvalue_dword_pf, rd_dword, true)
KALTOR_WAIT(cons_wait_for_myvalue_byte_by_bytes_pf, rd_byte, true)
KALTOR_WAIT(cons_wait_for_myvalue_hword_by_bytes_pf, rd_hword_bytes, true)
KALTOR_WAIT(cons_wait_for_myvalue_word_by_bytes_pf, rd_word_bytes, true)
KALTOR_WAIT(cons_wait_for_myvalue_dword_by_bytes_pf, rd_dword_bytes, true)
#undef KALTOR_WAIT

cons_wait_func_t cons_get_wait_func(int w) {
  static constexpr cons_wait_func_t plain[4] = {
      cons_wait_for_myvalue_byte, cons_wait_for_myvalue_hword, cons_wait_for_myvalue_word,
      cons_wait_for_myvalue_dword};
  static constexpr cons_wait_func_t by_bytes[4] = {
      cons_wait_for_myvalue_byte_by_bytes, cons_wait_for_myvalue_hword_by_bytes,
      cons_wait_for_myvalue_word_by_bytes, cons_wait_for_myvalue_dword_by_bytes};
  static constexpr cons_wait_func_t pf[4] = {
      cons_wait_for_myvalue_byte_pf, cons_wait_for_myvalue_hword_pf,
      cons_wait_for_myvalue_word_pf, cons_wait_for_myvalue_dword_pf};
  static constexpr cons_wait_func_t by_bytes_pf[4] = {
      cons_wait_for_myvalue_byte_by_bytes_pf, cons_wait_for_myvalue_hword_by_bytes_pf,
      cons_wait_for_myvalue_word_by_bytes_pf, cons_wait_for_myvalue_dword_by_bytes_pf};
  const int i = width_index(w);
  if (prefetch_enable) return byte_mode ? by_bytes_pf[i] : pf[i];
  return byte_mode ? by_bytes[i] : plain[i];
}

// ---------------------------------------------------------------------------
// Store-then-load checks. Nothing between the stores and the loads.
void cons_check_store(const void* address, uint32_t expected, uint32_t read) {
  if (expected == read) return;
  trigger(trigger_enable);
  mp_printf(2, 6125, address, expected, read);
  test_exit(1);
}

void cons_st1b_ld1b(void* address, uint32_t b) {
  store_8(address, static_cast<uint8_t>(b));
  uint32_t r = load_8(address);
  cons_check_store(address, b, r);
}

void cons_st2b_ld1h(void* address, uint32_t hi, uint32_t lo) {
  uint8_t* a = bytes(address);
  store_8(a, static_cast<uint8_t>(hi));
  keep_order();
  store_8(a + 1, static_cast<uint8_t>(lo));
  uint32_t r = __builtin_bswap16(load_16(a));
  cons_check_store(a, (hi << 8) | lo, r);
}

void cons_st2b_ld1h_by_bytes(void* address, uint32_t hi, uint32_t lo) {
  uint8_t* a = bytes(address);
  store_8(a, static_cast<uint8_t>(hi));
  keep_order();
  store_8(a + 1, static_cast<uint8_t>(lo));
  uint32_t r = static_cast<uint32_t>(rd_hword_bytes::read(a));
  cons_check_store(a, (hi << 8) | lo, r);
}

void cons_st2b_ld2b(void* a1, void* a2, uint32_t b1, uint32_t b2) {
  b1 &= 0xFF;
  b2 &= 0xFF;
  store_8(a1, static_cast<uint8_t>(b1));
  keep_order();
  store_8(a2, static_cast<uint8_t>(b2));
  uint32_t r1 = load_8(a1);
  cons_check_store(a1, b1, r1);
  uint32_t r2 = load_8(a2);
  cons_check_store(a2, b2, r2);
}

namespace {
template <uint32_t (*LOAD)(const void*)>
void st2d_ld4w(void* a1, void* a2, uint32_t p, uint32_t q) {
  uint8_t* x = bytes(a1);
  uint8_t* y = bytes(a2);
  store_64(x, be_pair(~p, p));
  keep_order();
  store_64(y, be_pair(~q, q));
  uint32_t r = LOAD(x);
  cons_check_store(x, ~p, r);
  r = LOAD(x + 4);
  cons_check_store(x + 4, p, r);
  r = LOAD(y);
  cons_check_store(y, ~q, r);
  r = LOAD(y + 4);
  cons_check_store(y + 4, q, r);
}
uint32_t load_word_by_bytes(const void* a) { return static_cast<uint32_t>(rd_word_bytes::read(a)); }
}  // namespace

void cons_st2d_ld4w(void* a1, void* a2, uint32_t p, uint32_t q) { st2d_ld4w<loadp>(a1, a2, p, q); }
void cons_st2d_ld4w_by_bytes(void* a1, void* a2, uint32_t p, uint32_t q) {
  st2d_ld4w<load_word_by_bytes>(a1, a2, p, q);
}

cons_st1b_ld1b_func_t cons_get_st1b_ld1b_func() { return cons_st1b_ld1b; }
cons_st2b_ld2b_func_t cons_get_st2b_ld2b_func() { return cons_st2b_ld2b; }
cons_st2b_ld1h_func_t cons_get_st2b_ld1h_func() {
  return byte_mode ? cons_st2b_ld1h_by_bytes : cons_st2b_ld1h;
}
cons_st2d_ld4w_func_t cons_get_st2d_ld4w_func() {
  return byte_mode ? cons_st2d_ld4w_by_bytes : cons_st2d_ld4w;
}

void* cons_get_staddr(void* base, uint32_t index, uint32_t number, uint32_t stride,
                      uint32_t span) {
  uint32_t offset = (8u * index + (number - 1u) * stride) & (span - 1u);
  return bytes(base) + offset;
}

uint32_t cons_get_stbdata(int32_t x, int32_t y) {
  uint32_t s = static_cast<uint32_t>(y >> 8) & 31u;
  return ((static_cast<uint32_t>(x) << s) | static_cast<uint32_t>(y)) & 0xFFu;
}

uint32_t cons_get_stwdata(uint32_t x, uint32_t y, uint32_t z) {
  uint32_t s = ((y >> 8) + 21u) & 31u;
  return (x << s) | (y << 21) | (z & 0x1FFFFFu);
}

cons_load_func_t cons_get_load_func(int seed) {
  ran_init(seed);
  return byte_mode ? loadp_by_bytes : loadp;
}

// ---------------------------------------------------------------------------
// Iteration reports. Each keeps the size text of its first call.
namespace {
const char* info_text[6];

const char* size_text(int which, int length) {
  if (info_text[which] == nullptr) info_text[which] = display_mb(static_cast<uint32_t>(length));
  return info_text[which];
}
const void* range_end(const void* start, int length, int item, int reverse_walk) {
  const uint8_t* s = bytes(start);
  return reverse_walk ? s - length + item : s + length - item;
}
}  // namespace

void cons_info1(int pass, int size, const void* start, int length, int, int reverse_walk) {
  if (size != 0 && length / size == 0x7FFFFFFF) mt_up_printf(2, 6122, length, size);
  mt_up_printf(3, 2118, pass, display_size(size), start,
               range_end(start, length, size, reverse_walk), size_text(0, length));
}

void cons_info2(int pass, int size, const void* start1, const void* start2, int length, int,
                int reverse_walk) {
  mt_up_printf(3, 2121, pass, display_size(size), start1,
               range_end(start1, length, linesize, reverse_walk), start2,
               range_end(start2, length, linesize, reverse_walk), size_text(1, length));
}

void cons_info3(int pass, int size, const void* start, const void* staddr, int length,
                const char* suffix, int, int reverse_walk) {
  mt_up_printf(3, 2124, pass, display_size(size), start,
               range_end(start, length, size, reverse_walk), size_text(2, length), staddr,
               suffix);
}

void cons_info4(int pass, int size, const void* start, const void* staddr1, const void* staddr2,
                int length, const char* suffix, int, int reverse_walk) {
  mt_up_printf(3, 2127, pass, display_size(size), start,
               range_end(start, length, size, reverse_walk), size_text(3, length), staddr1,
               suffix, staddr2, suffix);
}

void cons_info5(int pass, int size, const void* start, int length, int seed, int links) {
  mt_up_printf(3, 2129, seed, links, pass, display_size(size), start,
               range_end(start, length, size, 0), size_text(4, length));
  if (pass == 1) mt_up_printf(3, 2130, seed, links, seed, links);
}

void cons_info6(int pass, int size, const void* start, const void* staddr, int length, int seed,
                int links) {
  mt_up_printf(3, 2131, seed, links, pass, display_size(size), start,
               range_end(start, length, size, 0), size_text(5, length), staddr);
  if (pass == 1) mt_up_printf(3, 2132, seed, links, length, seed);
}

// ---------------------------------------------------------------------------
// Cache validation: the failing location read, then read again after a
// sweep of five cache sizes and a flush of its line, so that the second read
// comes from memory. The sweep's sum is printed, so every read happens.
void validate_cache_data(const void* address, uint32_t expected, int w, const tstdata* record) {
  if (w != 1 && w != 2 && w != 4) {
    mp_printf(2, 6137, w);
    test_exit(1);
  }
  int k = record != nullptr ? record->cachesize : cachesize;
  int l = record != nullptr ? record->linesize : linesize;
  if (k <= 0) k = cachesize > 0 ? cachesize : (4 << 20);
  if (l <= 0) l = linesize > 0 ? linesize : 64;
  uint32_t first = read_width(address, w);
  size_t length = 5 * static_cast<size_t>(k);
  void* sweep = nullptr;
  int e = posix_memalign(&sweep, static_cast<size_t>(getpagesize()), length);
  if (e != 0) {
    mp_printf(2, 6138, strerror(e), static_cast<unsigned long>(length));
    test_exit(1);
  }
  // Give the sweep real pages (untouched pages all map the one zero page,
  // and reading that evicts nothing).
  memset(sweep, 0x5A, length);
  uint32_t sum = 0;
  size_t lines = length / static_cast<size_t>(l);
  for (size_t i = 0; i < lines; ++i) sum += read_width(bytes(sweep) + i * l, w);
  keep_value(sum);
  flush_line(address);
  uint32_t second = read_width(address, w);
  if (w == 1) expected &= 0xFF;
  if (w == 2) expected &= 0xFFFF;
  free(sweep);
  mp_printf(3, 2138, address, display_size(w));
  if (first != expected) mp_printf(0, 2139, address, expected, first, sum);
  if (second != expected) mp_printf(0, 2140, address, expected, second, sum);
  if (first == expected && second == expected)
    mp_printf(0, 2141, address, expected, first, second, sum);
}
