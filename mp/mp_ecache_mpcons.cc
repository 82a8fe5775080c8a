// MP E-Cache mpcons test method: sizes and maps the test memory and progress
// area of each memory-consistency case of the case table, fills the run
// record and launches one ring thread per selected CPU (up to the case's
// thread limit).
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "atomic_ops.h"
#include "kaltor.h"
#include "mpcons_cases.h"
#include "mpcons_util.h"
#include "platform.h"
#include "zeltest.h"

void* mpcons_bufp = nullptr;
void* mpcons_lastwr = nullptr;
size_t bufp_size = 0;
size_t lastwr_size = 1024;

namespace {
// Case run of the current launch; the workers start through
// mpcons_case_worker, which keeps them inside the CPUs of the launch.
void (*mpcons_case_run)(mp_thrarg*) = nullptr;

void mpcons_case_worker(mp_thrarg* arg) {
  const int* ids = mp_glbldatap != nullptr ? mp_glbldatap->selected_ids : nullptr;
  if (ids != nullptr && mpcons_numworkers > 0 &&
      platform_set_affinity(ids, mpcons_numworkers) != 0)
    zel_printf(0, 8, nullptr, "mpcons: cannot restrict thread to the selected CPUs: %s",
               strerror(errno));
  mpcons_case_run(arg);
}

// MemAvailable of /proc/meminfo in bytes, or -1 when it cannot be read.
int64_t mem_available() {
  FILE* f = fopen("/proc/meminfo", "re");
  if (f == nullptr) return -1;
  char line[256];
  int64_t kib = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (sscanf(line, "MemAvailable: %" SCNd64 " kB", &kib) == 1) break;
  }
  fclose(f);
  return kib < 0 ? -1 : kib * 1024;
}

}  // namespace

uint32_t get_numblocks(uint32_t minimum, tstdata* record) {
  int64_t q = (static_cast<int64_t>(record->mem_size) << 20) / record->cachesize;
  if (q >= 0 && static_cast<uint64_t>(q) < minimum) return minimum;
  if (q < 0 || q > 0xFFFFFFFFll) return 0xFFFFFFFFu;  // no bound from mem_size
  return static_cast<uint32_t>(q);
}

mpcons_case_size mpcons_size_case(const mpcons_case& c, int n, int workers,
                                  const tstdata* record) {
  const int64_t cache = record->cachesize;
  const int64_t line = record->linesize;
  const int64_t m = mpcons_case_min_blocks(c, n);
  const int64_t s = c.blocks.scale;
  // 64-bit: the 32-bit product overflows for caches below 64 bytes.
  int64_t p = ((8388608 / cache) * s) / (n > 0 ? n : 1);
  int64_t b = p > m ? p : m;
  int64_t bound = get_numblocks(static_cast<uint32_t>(m), const_cast<tstdata*>(record));
  if (bound < b) b = bound;
  const int64_t e = mpcons_case_extra_bytes(c, static_cast<int>(line), static_cast<int>(cache));

  // Every offset and the length must fit the run record's 32-bit fields.
  const int64_t limit31 = 0x7FFFFFFF - static_cast<int64_t>(getpagesize());
  int64_t fit = (limit31 - e) / cache;
  if (b > fit) {
    zel_printf(0, 3, nullptr,
               "mpcons: %" PRId64 " blocks of %" PRId64
               " bytes do not fit 31 bits, lowered to %" PRId64,
               b, cache, fit);
    b = fit;
  }
  // The case's memory and its workers' private regions must fit in the
  // memory the machine has available, with a tenth kept back.
  int64_t avail = mem_available();
  if (avail > 0) {
    int64_t budget = avail - avail / 10;
    auto need = [&](int64_t blocks) {
      int64_t size = blocks * cache;
      // cons_getprivatemem maps at least two cache sizes and a page more.
      int64_t priv = mpcons_case_private_size(c, static_cast<uint32_t>(size),
                                              static_cast<int>(line), static_cast<int>(cache));
      if (priv > 0) priv = (priv > 2 * cache ? priv : 2 * cache) + getpagesize();
      return size + e + 2 * getpagesize() + workers * priv;
    };
    if (need(b) > budget) {
      int64_t lo = m, hi = b;
      while (lo < hi) {  // largest count that fits, not below the minimum
        int64_t mid = lo + (hi - lo + 1) / 2;
        if (need(mid) <= budget)
          lo = mid;
        else
          hi = mid - 1;
      }
      zel_printf(0, 3, nullptr,
                 "mpcons: %" PRId64 " blocks need more than the %" PRId64
                 " bytes available, lowered to %" PRId64,
                 b, budget, lo);
      b = lo;
    }
  }
  if (b < 0) b = 0;
  return {static_cast<uint32_t>(b), static_cast<uint32_t>(e)};
}

void get_cputype(tstdata* record) {
  func_name = "get_cputype";
  trace_before(0);
  const cpu_cache_info* c = mp_glbldatap != nullptr ? mp_glbldatap->cache_info : nullptr;
  if (c != nullptr) {
    record->cachesize = c->ecache_size;
    record->linesize = c->ecache_line_size;
    record->subblocks = c->ecache_associativity;
  }
  trace_after(0);
}

void mpcons_init(tstdata* record) {
  func_name = "mpcons_init";
  trace_before(0);
  tstdatap = record;
  shmemp = static_cast<mpcons_ctl*>(mpcons_shmalloc(88));
  memset(shmemp, 0, sizeof(mpcons_ctl));  // no worker exists yet
  mpcons_glblopt = static_cast<tstdata*>(mp_ecache_mpcons_mtd.data);
  tstdata* o = mpcons_glblopt;
  record->lock_buf = lock_buf = o->lock_buf;
  record->atomic_mode = atomic_mode = o->atomic_mode;
  record->byte_mode = byte_mode = o->byte_mode;
  record->immediate_enable = immediate_enable = o->immediate_enable;
  record->reverse = reverse = o->reverse;
  record->prefetch_enable = prefetch_enable = o->prefetch_enable;
  record->trigger_enable = trigger_enable = o->trigger_enable;
  record->num_tmout_iterations = num_tmout_iterations = o->num_tmout_iterations;
  record->cpu_wait_count = cpu_wait_count = o->cpu_wait_count;
  record->num_loop = num_loop = o->num_loop;
  record->mem_size = mem_size = o->mem_size;
  record->rand_seed = rand_seed = o->rand_seed;
  o->random_enable = record->random_enable = random_enable = 0;
  o->offset_enable = record->offset_enable = offset_enable = 0;
  record->num_iter = 5;
  record->num_pass = 1;
  get_cputype(record);
  linesize = record->linesize;
  cachesize = record->cachesize;
  subblocks = record->subblocks;
  trace_after(0);
}

namespace {
// Relaxed 8-byte stores of 0x01 (byte stores for an unaligned head and
// tail): other workers touch the same pages at the same time.
void fill_bytes(uint8_t* p, int64_t length, uint8_t value) {
  uint8_t* end = p + length;
  while (p < end && (reinterpret_cast<uintptr_t>(p) & 7) != 0) store_8(p++, value);
  const uint64_t v = 0x0101010101010101ull * value;
  for (; end - p >= 8; p += 8) store_64(p, v);
  while (p < end) store_8(p++, value);
}
}  // namespace

void cons_init(void* address, int length, int id, int n, int) {
  uint8_t* a = static_cast<uint8_t*>(address);
  if (n > 1) {
    const int page = getpagesize();
    const int pages = length / page;
    if (id == 1) up_printf(3, 2100, pages);
    if (prefetch_enable) {
      prefetch_write(a);
      for (int k = 0; k < pages; ++k) {
        prefetch_write(a + static_cast<int64_t>(k + 1) * page);
        store_8(a + static_cast<int64_t>(k) * page, 0x01);
      }
    } else {
      for (int k = 0; k < pages; ++k) store_8(a + static_cast<int64_t>(k) * page + 32, 0x01);
    }
  }
  const int chunk = length / n;
  const int64_t count = chunk + (static_cast<int64_t>(length) - static_cast<int64_t>(chunk) * n);
  fill_bytes(a + static_cast<int64_t>(chunk) * (id - 1), count, 0x01);
}

int cons_rand_init(void* table, int length) {
  uint8_t* t = static_cast<uint8_t*>(table);
  if (length > 0) fill_bytes(t, length, 0);
  const int e = length / 16;
  const uint32_t mask = ran_getmask(static_cast<uint32_t>(e));
  const int target = (3 * e) / 4;
  if (target < 1) return 0;
  uint32_t prev = 0;
  int links = 0;
  while (links < target) {
    uint32_t r = ran_getmax(static_cast<uint32_t>(e - 1), mask);
    if (r == prev || load_32(t + 16 * r) != 0) continue;
    // The next word is the big-endian image of the entry's offset from the
    // start of the table; 0 (the first entry, never linked to) ends the list.
    store_32(t + 16 * prev, __builtin_bswap32(16 * r));
    store_64(t + 16 * prev + 8, 0x0101010101010101ull);
    links += 1;
    prev = r;
  }
  return links;
}

int mp_ecache_mpcons_run(unsigned char enable, int count, int coverage) {
  func_name = "mp_ecache_mpcons_run";
  trace_before(0);
  const int selected = mp_glbldatap != nullptr ? mp_glbldatap->num_selected : 0;
  // Refusals before anything is allocated.
  if (selected > 255) {
    zel_printf(1, 1, test_name,
               "MP E-Cache mpcons test method: %d CPUs selected, at most 255 can take part "
               "(one progress word and one distinct byte pattern per thread); select fewer "
               "CPUs with M=",
               selected);
    trace_after(0);
    return -1;
  }
  const cpu_cache_info* ci = mp_glbldatap != nullptr ? mp_glbldatap->cache_info : nullptr;
  if (ci == nullptr || ci->ecache_size <= 0 || ci->ecache_line_size <= 0) {
    if (ci == nullptr)
      zel_printf(1, 1, test_name,
                 "MP E-Cache mpcons test method: no cache record for the selected CPUs; "
                 "the test memory cannot be sized");
    else
      zel_printf(1, 1, test_name,
                 "MP E-Cache mpcons test method: cache record gives cache size %d and line "
                 "size %d; the test memory cannot be sized",
                 ci->ecache_size, ci->ecache_line_size);
    trace_after(0);
    return -1;
  }

  tstdata record;
  memset(&record, 0, sizeof record);
  mp_thrarg arg = mp_method_arg(enable, count, coverage);
  arg.data = &record;
  mpcons_init(&record);

  for (const mpcons_case* c : mpcons_case_table) {
    zel_printf(0, 8, nullptr, "Running test case %s", c->name);
    const int l = record.linesize;
    // The framework's count and the workers launched come from one limit
    // per case (at most 255, the progress area), so that the sizing, the
    // console lock's spin budget and message 4101 speak of the threads that
    // really run.
    const int cap = mpcons_case_thread_limit(*c, l);
    const int n = get_numthreads(2, static_cast<uint32_t>(cap), &record);

    const int workers = mpcons_case_threads(*c, selected, l);
    if (workers < selected)
      zel_printf(0, 8, nullptr,
                 "%s: %d CPUs selected, the case runs with its limit of %d threads (the "
                 "first %d CPUs of the selection)",
                 c->name, selected, workers, workers);
    mpcons_numworkers = workers;

    mpcons_case_size sz = mpcons_size_case(*c, n, workers, &record);
    record.bufsize = static_cast<int32_t>(static_cast<int64_t>(sz.blocks) * record.cachesize);
    const size_t total = static_cast<size_t>(record.bufsize) + sz.extra;
    record.bufp = mpcons_bufp = mpcons_shmalloc(total);
    bufp_size = total;
    record.lastwr = mpcons_lastwr = mpcons_shmalloc(1024);
    lastwr_size = 1024;
    if (record.bufp == nullptr || record.lastwr == nullptr) {
      zel_message(1, 1, test_name, 8106);
      return -1;
    }
    zel_printf(0, 8, nullptr, "Buffer and lastwr allocated, sizes are %d and %d",
               static_cast<int>(bufp_size), 1024);
    memset(record.lastwr, 0, 1024);  // no worker exists yet
    if (record.lock_buf == 1 && mlock(record.bufp, static_cast<size_t>(record.bufsize)) != 0)
      zel_printf(1, 2, nullptr, "%s", strerror(errno));
    if (record.rand_seed == 0) record.rand_seed = static_cast<int32_t>(time(nullptr));

    mpcons_case_run = c->run;
    int r = mp_run_thr(mpcons_case_worker, &arg, mp_glbldatap->selected_ids, workers);
    mpcons_case_run = nullptr;
    if (r != 0) {
      zel_message(0, 1, test_name, 8103, c->name);
      record.bufp = record.lastwr = mpcons_bufp = mpcons_lastwr = nullptr;
      trace_after(0);
      return r;
    }
    mpcons_free(record.bufp, total);
    mpcons_free(record.lastwr, 1024);
    record.bufp = record.lastwr = mpcons_bufp = mpcons_lastwr = nullptr;
  }
  tstdatap = nullptr;
  trace_after(0);
  return 0;
}

int mp_ecache_mpcons_cleanup(int) {
  func_name = "mp_ecache_mpcons_cleanup";
  trace_before(0);
  if (mpcons_bufp != nullptr) mpcons_free(mpcons_bufp, bufp_size);
  if (mpcons_lastwr != nullptr) mpcons_free(mpcons_lastwr, lastwr_size);
  mpcons_bufp = mpcons_lastwr = nullptr;
  trace_after(0);
  return 0;
}

// ---------------------------------------------------------------------------
// The method's test cases and its node. The matrix lists the cases of the
// case table under their names, with their run operations; the entries are
// made from the records when the program starts (the records are constants
// of other files, so their fields are not known here at compile time).
namespace {
std::array<mp_tcase, mpcons_case_count> tcases_of_the_records() {
  std::array<mp_tcase, mpcons_case_count> t = {};
  for (int i = 0; i < mpcons_case_count; i++)
    t[size_t(i)] = {.name = mpcons_case_table[i]->name,
                    .run = mpcons_case_table[i]->run,
                    .cleanup = nullptr,
                    .data = nullptr};
  return t;
}
const std::array<mp_tcase, mpcons_case_count> mpcons_test_cases = tcases_of_the_records();
}  // namespace

constinit const mp_node mp_ecache_mpcons_mtd = {
    .name = "MP E-Cache mpcons test method",
    .run = {.method = mp_ecache_mpcons_run},
    .children = {.cases = mpcons_test_cases.data()},
    .nchildren = mpcons_case_count,
    .cleanup = mp_ecache_mpcons_cleanup,
    .data = &mpcons_opt_data,
};
