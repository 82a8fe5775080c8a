// MP E-Cache mpcons test method: sizes and maps the test memory and progress
// area of each memory-consistency case of the case table, fills the run
// record and launches one ring thread per selected CPU (up to the case's
// thread limit).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "atomic_ops.h"
#include "kaltor_case.h"
#include "mp_testmatrix.h"
#include "mpcons_cases.h"
#include "mpcons_util.h"
#include "mputil.h"
#include "platform.h"
#include "platform_memory.h"
#include "zeltest.h"

void* mpcons_bufp = nullptr;
void* mpcons_lastwr = nullptr;
size_t bufp_size = 0;
size_t lastwr_size = 1024;
int (*mpcons_launch_hook)(const mpcons_case& c, const tstdata* record, int workers) = nullptr;
mpcons_case_result mpcons_case_results[mpcons_case_count];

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

}  // namespace

uint32_t get_numblocks(uint32_t minimum, tstdata* record) {
  int64_t q = (static_cast<int64_t>(record->mem_size) << 20) / record->cachesize;
  if (q >= 0 && static_cast<uint64_t>(q) < minimum) return minimum;
  if (q < 0 || q > 0xFFFFFFFFll) return 0xFFFFFFFFu;  // no bound from mem_size
  return static_cast<uint32_t>(q);
}

namespace {
// The 31-bit fields of the run record: bufsize plus the extra bytes, and
// the private region asked of cons_getprivatemem, stay a page below 2^31.
int64_t limit31(const mpcons_size_in& in) { return 0x7FFFFFFF - in.pagesize; }

// Private region of each thread for a test memory of size bytes (64-bit:
// mpcons_case_private_size works in the record's 32 bits).
int64_t private_bytes(const mpcons_case& c, int64_t size, const mpcons_size_in& in) {
  return int64_t(c.priv.bufs) * size + int64_t(c.priv.lines) * in.linesize +
         int64_t(c.priv.caches) * in.cachesize;
}

// The most blocks whose sizes fit 31 bits; -1 when none does.
int64_t blocks_in_31_bits(const mpcons_case& c, const mpcons_size_in& in) {
  const int64_t e = mpcons_case_extra_bytes(c, int(in.linesize), int(in.cachesize));
  int64_t b = (limit31(in) - e) / in.cachesize;
  if (c.priv.bufs > 0)
    b = std::min(b, (limit31(in) - private_bytes(c, 0, in)) / (int64_t(c.priv.bufs) * in.cachesize));
  return b < 0 ? -1 : b;
}

// The most blocks, up to hi, whose memory for t threads fits budget; -1
// when not even none does. The memory grows with the blocks.
int64_t blocks_in_memory(const mpcons_case& c, int t, int64_t hi, int64_t budget,
                         const mpcons_size_in& in) {
  if (mpcons_case_memory(c, 0, t, in) > budget) return -1;
  int64_t lo = 0;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo + 1) / 2;
    if (mpcons_case_memory(c, mid, t, in) <= budget)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}
}  // namespace

int64_t mpcons_case_memory(const mpcons_case& c, int64_t blocks, int threads,
                           const mpcons_size_in& in) {
  const int64_t size = blocks * in.cachesize;
  const int64_t e = mpcons_case_extra_bytes(c, int(in.linesize), int(in.cachesize));
  // Every region is mapped with up to a page more than asked; the test
  // memory and the private regions then up to whole 2 MiB pages
  // (mpcons_huge_mapped_length); the progress area is one page.
  const int64_t huge = int64_t(platform_huge_page_size);
  auto in_huge_pages = [huge](int64_t bytes) { return (bytes + huge - 1) / huge * huge; };
  int64_t priv = private_bytes(c, size, in);
  // cons_getprivatemem maps at least two cache sizes.
  if (priv > 0) priv = in_huge_pages(std::max(priv, 2 * in.cachesize) + in.pagesize);
  return in_huge_pages(size + e + in.pagesize) + in.pagesize + int64_t(threads) * priv;
}

mpcons_size_plan mpcons_plan_case(const mpcons_case& c, int threads, const mpcons_size_in& in) {
  mpcons_size_plan p = {};
  p.budget = in.usable >= 0 ? in.usable - in.usable / 10 : INT64_MAX;
  p.extra = mpcons_case_extra_bytes(c, int(in.linesize), int(in.cachesize));
  const int64_t K = in.cachesize;
  const int64_t hi31 = blocks_in_31_bits(c, in);
  const int asked_threads = std::max(threads, 1);
  const int fewest = std::min(asked_threads, 2);
  // The minimum grows with the threads (and with it, for a case with a
  // private copy per thread, the memory grows with the square): when the
  // minimum for all of them does not fit, fewer threads take part.
  for (int t = asked_threads; t >= fewest; --t) {
    const int64_t m = mpcons_case_min_blocks(c, t);
    const int64_t hm = hi31 < 0 ? -1 : blocks_in_memory(c, t, hi31, p.budget, in);
    if (m > hi31 || m > hm) {
      if (t == asked_threads || t == fewest) {
        p.short_of = m > hi31 ? mpcons_size_limit::bits31 : mpcons_size_limit::memory;
        p.short_threads = t;
        p.short_blocks = m;
        p.short_memory = mpcons_case_memory(c, m, t, in);
      }
      continue;
    }
    // (8 MiB / cachesize) x scale / t proposed, never below the minimum,
    // bounded by the memory size option (never below the minimum either).
    const int64_t proposed = ((8388608 / K) * c.blocks.scale) / t;
    const int64_t option = (static_cast<int64_t>(in.mem_size) << 20) / K;
    p.asked = std::min(std::max(proposed, m), std::max(option, m));
    int64_t b = p.asked;
    if (b > hi31) {
      b = hi31;
      p.lowered = mpcons_size_limit::bits31;
    }
    if (b > hm) {
      b = hm;
      p.lowered = mpcons_size_limit::memory;
    }
    p.verdict = t == asked_threads ? mpcons_size_verdict::run : mpcons_size_verdict::fewer_threads;
    p.threads = t;
    p.blocks = uint32_t(b);
    p.bufsize = b * K;
    p.memory = mpcons_case_memory(c, b, t, in);
    return p;
  }
  p.verdict = mpcons_size_verdict::skip;
  return p;
}

void mpcons_cpu_list(const int* selection, int n, char* out, size_t size) {
  if (size == 0) return;
  out[0] = 0;
  if (n <= 0) return;
  // The selection's order is the inventory's (not ascending): the CPUs are
  // named as a set.
  std::vector<int> sorted(selection, selection + n);
  std::sort(sorted.begin(), sorted.end());
  const int* ids = sorted.data();
  size_t pos = 0;
  for (int i = 0; i < n;) {
    int j = i;
    while (j + 1 < n && ids[j + 1] == ids[j] + 1) ++j;
    char item[32];
    if (j == i)
      snprintf(item, sizeof item, "%s%d", i ? "," : "", ids[i]);
    else
      snprintf(item, sizeof item, "%s%d-%d", i ? "," : "", ids[i], ids[j]);
    const size_t len = strlen(item);
    if (pos + len + 4 > size) {
      snprintf(out + pos, size - pos, "...");
      return;
    }
    memcpy(out + pos, item, len + 1);
    pos += len;
    i = j + 1;
  }
}

namespace {
const char* limit_text(mpcons_size_limit l) {
  return l == mpcons_size_limit::bits31 ? "31 bits" : "the memory this process may use";
}
}  // namespace

void mpcons_size_notices(const mpcons_case& c, int asked_threads, const mpcons_size_plan& p,
                         const int* ids) {
  if (p.verdict == mpcons_size_verdict::skip) {
    zel_printf(0, ZEL_NOTICE, test_name,
               "%s skipped: even with %d threads its minimum of %" PRId64
               " blocks (%" PRId64 " bytes mapped with the private regions) does not fit %s "
               "(%" PRId64 " bytes usable after a tenth kept back)",
               c.name, p.short_threads, p.short_blocks, p.short_memory, limit_text(p.short_of),
               p.budget);
    return;
  }
  if (p.verdict == mpcons_size_verdict::fewer_threads) {
    char cpus[160] = "the first of the selection";
    if (ids != nullptr) mpcons_cpu_list(ids, p.threads, cpus, sizeof cpus);
    zel_printf(0, ZEL_NOTICE, test_name,
               "%s: its minimum of %" PRId64 " blocks for %d threads (%" PRId64
               " bytes mapped) does not fit %s; %d threads take part, CPUs %s",
               c.name, p.short_blocks, asked_threads, p.short_memory, limit_text(p.short_of),
               p.threads, cpus);
  }
  if (p.lowered == mpcons_size_limit::bits31)
    zel_printf(0, ZEL_NOTICE, test_name,
               "%s: %" PRId64 " blocks of one cache size do not fit 31 bits, lowered to %u",
               c.name, p.asked, p.blocks);
  else if (p.lowered == mpcons_size_limit::memory)
    zel_printf(0, ZEL_NOTICE, test_name,
               "%s: %" PRId64 " blocks need more than the %" PRId64
               " bytes this process may use (a tenth kept back), lowered to %u",
               c.name, p.asked, p.budget, p.blocks);
}

mpcons_size_plan mpcons_size_case(const mpcons_case& c, int n, const tstdata* record) {
  mpcons_size_in in = {};
  in.cachesize = record->cachesize;
  in.linesize = record->linesize;
  in.pagesize = getpagesize();
  in.mem_size = record->mem_size;
  in.usable = platform_memory_usable();
  const mpcons_size_plan p = mpcons_plan_case(c, n, in);
  const int* ids = mp_glbldatap != nullptr ? mp_glbldatap->selected_ids : nullptr;
  mpcons_size_notices(c, n, p, ids);
  return p;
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
  shmemp = static_cast<mpcons_ctl*>(mpcons_shmalloc(sizeof(mpcons_ctl)));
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

// Touches the first byte of every page, prefetching the next page for a
// write first (prefetchw when W).
template <bool W>
void touch_pages_prefetched(uint8_t* a, int pages, int page) {
  prefetch_write_as<W>(a);
  for (int k = 0; k < pages; ++k) {
    prefetch_write_as<W>(a + static_cast<int64_t>(k + 1) * page);
    store_8(a + static_cast<int64_t>(k) * page, 0x01);
  }
}
}  // namespace

void cons_init(void* address, int length, int id, int n, int) {
  uint8_t* a = static_cast<uint8_t*>(address);
  if (n > 1) {
    const int page = getpagesize();
    const int pages = length / page;
    if (id == 1) up_printf(3, 2100, pages);
    if (prefetch_enable) {
      if (platform_prefetchw)
        touch_pages_prefetched<true>(a, pages, page);
      else
        touch_pages_prefetched<false>(a, pages, page);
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
  for (mpcons_case_result& r : mpcons_case_results) r = {};
  const int selected = mp_glbldatap != nullptr ? mp_glbldatap->num_selected : 0;
  // Refusals before anything is allocated.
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
  // The progress area has one word, and the rings one distinct byte
  // pattern, per thread id up to 255: with more CPUs selected, every case
  // runs on the first 255 of the selection (each case's own limit and the
  // memory may lower that further).
  if (selected > 255) {
    char cpus[256];
    mpcons_cpu_list(mp_glbldatap->selected_ids, 255, cpus, sizeof cpus);
    zel_printf(0, ZEL_NOTICE, test_name,
               "MP E-Cache mpcons test method: %d CPUs selected, the cases run on the first "
               "255 (one progress word per thread id up to 255): CPUs %s",
               selected, cpus);
  }

  tstdata record;
  memset(&record, 0, sizeof record);
  mp_thrarg arg = mp_method_arg(enable, count, coverage);
  arg.data = &record;
  mpcons_init(&record);
  mpcons_backing_reset();

  int ran = 0;
  int unselected = 0;
  for (int i = 0; i < mpcons_case_count; i++) {
    const mpcons_case* c = mpcons_case_table[i];
    mpcons_case_result& result = mpcons_case_results[i];
    if (!kaltor_case_selected(mp_ecache_mpcons_mtd.name, c->name)) {
      unselected++;
      continue;
    }
    zel_printf(0, 8, nullptr, "Running test case %s", c->name);
    const int l = record.linesize;
    // The framework's count and the workers launched come from one limit
    // per case (at most 255, the progress area), lowered further when the
    // case's memory for that many does not fit, so that the sizing, the
    // console lock's spin budget and message 4101 speak of the threads that
    // really run.
    const int cap = mpcons_case_thread_limit(*c, l);
    const int n = get_numthreads(2, static_cast<uint32_t>(cap), &record);
    const int limited = mpcons_case_threads(*c, selected, l);
    if (limited < selected)
      zel_printf(0, 8, nullptr,
                 "%s: %d CPUs selected, the case runs with its limit of %d threads (the "
                 "first %d CPUs of the selection)",
                 c->name, selected, limited, limited);

    const mpcons_size_plan sz = mpcons_size_case(*c, n, &record);
    if (sz.verdict == mpcons_size_verdict::skip) {
      result.status = mpcons_case_status::skipped;
      snprintf(result.reason, sizeof result.reason,
               "its minimum for %d threads does not fit %s", sz.short_threads,
               sz.short_of == mpcons_size_limit::bits31 ? "31 bits" : "the usable memory");
      mp_mark_not_run(c->name, result.reason);
      kaltor_case_not_run(KALTOR_CLASS_ECACHE, mp_ecache_mpcons_mtd.name, c->name,
                          mp_glbldatap->selected_ids, mp_glbldatap->num_selected, result.reason);
      continue;
    }
    if (sz.verdict == mpcons_size_verdict::fewer_threads)
      snprintf(result.reason, sizeof result.reason,
               "%d of %d threads: the minimum for %d does not fit %s", sz.threads, n, n,
               sz.short_of == mpcons_size_limit::bits31 ? "31 bits" : "the usable memory");
    const int workers = sz.threads;
    numcpus = numthreads = workers;
    mpcons_numworkers = workers;
    result.threads = workers;

    record.bufsize = static_cast<int32_t>(sz.bufsize);
    const size_t total = static_cast<size_t>(sz.bufsize) + sz.extra;
    record.bufp = mpcons_bufp = mpcons_testmem_alloc(total);
    bufp_size = total;
    record.lastwr = mpcons_lastwr = mpcons_shmalloc(1024);
    lastwr_size = 1024;
    if (record.bufp == nullptr || record.lastwr == nullptr) {
      zel_message(1, 1, test_name, 8106);
      result.status = mpcons_case_status::failed;
      return -1;
    }
    zel_printf(0, 8, nullptr, "Buffer and lastwr allocated, sizes are %d and %d",
               static_cast<int>(bufp_size), 1024);
    memset(record.lastwr, 0, 1024);  // no worker exists yet
    // Locked up to the end of the last 2 MiB page it reaches: a lock that
    // ends inside one would split the mapping there, and the kernel backs
    // with a huge page only a 2 MiB extent wholly inside one mapping.
    const size_t locked =
        (static_cast<size_t>(record.bufsize) + platform_huge_page_size - 1) &
        ~(platform_huge_page_size - 1);
    if (record.lock_buf == 1 && mlock(record.bufp, locked) != 0)
      zel_printf(1, 2, nullptr, "%s", strerror(errno));
    if (record.rand_seed == 0) record.rand_seed = static_cast<int32_t>(time(nullptr));

    kaltor_case_begin(KALTOR_CLASS_ECACHE, mp_ecache_mpcons_mtd.name, c->name,
                      mp_glbldatap->selected_ids, workers);
    mpcons_barrier_case_start();
    mp_repeats_arm(&mp_case_repeats);
    mpcons_case_handoffs.store(0);
    mpcons_case_passes.store(0);
    int r;
    if (mpcons_launch_hook != nullptr) {
      r = mpcons_launch_hook(*c, &record, workers);
    } else {
      mpcons_case_run = c->run;
      r = mp_run_thr(mpcons_case_worker, &arg, mp_glbldatap->selected_ids, workers);
      mpcons_case_run = nullptr;
    }
    // Counted per pass by the frames, outside the walks (a case that a
    // detection stopped counts the iterations its threads finished).
    mp_repeats_end(&mp_case_repeats);
    kaltor_case_set_repeats(mpcons_case_passes.load());
    kaltor_case_set_count(mpcons_case_handoffs.load(), "hand-offs");
    // A thread that reported a failure stopped the case (its threads left
    // without a status of their own): the case failed.
    if (r == 0 && load_32(&shmemp->stop, acquire) != 0) r = 1;
    if (r != 0) {
      result.status = mpcons_case_status::failed;
      zel_message(0, 1, test_name, 8103, c->name);
      kaltor_case_end_workers(r);
      // Every worker has been joined: the memory goes back now, so that a
      // long run that goes on after the failure does not keep it.
      mpcons_testmem_free(record.bufp, total);
      mpcons_free(record.lastwr, 1024);
      record.bufp = record.lastwr = mpcons_bufp = mpcons_lastwr = nullptr;
      tstdatap = nullptr;
      trace_after(0);
      return r;
    }
    kaltor_case_end_workers(0);
    {
      // How close the case came to its barrier limit.
      const int64_t slowest = static_cast<int64_t>(load_64(&shmemp->slowest_wait, relaxed));
      zel_printf(0, 8, nullptr, "%s: slowest barrier wait %.3f s, barrier limit %.1f s", c->name,
                 slowest / 1e9, mpcons_barrier_limit_ns(slowest, workers) / 1e9);
    }
    mpcons_report_backing(c->name, record.bufp, total);
    result.status = mpcons_case_status::passed;
    ran += 1;
    mpcons_testmem_free(record.bufp, total);
    mpcons_free(record.lastwr, 1024);
    record.bufp = record.lastwr = mpcons_bufp = mpcons_lastwr = nullptr;
  }
  tstdatap = nullptr;
  trace_after(0);
  if (ran == 0 && unselected < mpcons_case_count) {
    // Every case was skipped: the method tested nothing.
    zel_printf(1, 1, test_name,
               "MP E-Cache mpcons test method: every case was skipped, nothing was tested");
    return -1;
  }
  return 0;
}

int mp_ecache_mpcons_cleanup(int) {
  func_name = "mp_ecache_mpcons_cleanup";
  trace_before(0);
  if (mpcons_bufp != nullptr) mpcons_testmem_free(mpcons_bufp, bufp_size);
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
