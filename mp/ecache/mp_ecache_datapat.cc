// MP E-Cache data pattern method: all selected CPUs read lines of one shared
// buffer, complement them through a private line and write them back at the
// same time, with patterns that toggle many bits. No data is compared: a
// case passes when all its workers end.
#include "mp_ecache_datapat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atomic_ops.h"
#include "kaltor.h"

extern const mp_tcase mp_ecache_datapat_tcases[2];

// The test buffer is written by every worker at once, without a lock; each
// private line is written only by its own worker. Every access of the copy
// loops is one relaxed 64-bit access (a plain loop would be vectorised into
// 128-bit moves). The method-run thread fills the buffer between launches.
const uint64_t mp_datapat_buf[9] = {
    0xFFFFFFFFFFFFFFFFull, 0xAAAAAAAAAAAAAAAAull, 0x3C3C3C3C3C3C3C3Cull,
    0xF0F0F0F0F0F0F0F0ull, 0xA5A5A5A5A5A5A5A5ull, 0x0000000000000000ull,
    0x5555555555555555ull, 0xDDDDDDDDDDDDDDDDull, 0xF0F0F0F0F0F0F0F0ull,
};
uint64_t mp_test_bufsize = 0;
uint64_t* mp_test_buf = nullptr;
uint64_t* mp_line_buf[1024];

namespace {

long datapat_lines = 0;
int datapat_words_per_line = 0;

// Line-aligned memory, so that each line of the buffer is one cache line.
void* alloc_lines(size_t bytes, int line) {
  size_t align = 64;
  if (line >= 8 && (line & (line - 1)) == 0) align = static_cast<size_t>(line);
  void* p = nullptr;
  const size_t rounded = (bytes + align - 1) / align * align;
  const int e = posix_memalign(&p, align, rounded);
  if (e != 0) {
    errno = e;
    return nullptr;
  }
  return p;
}

// One read-complement-write of a line: private = ~line, then line = private.
void complement_line(uint64_t* line, uint64_t* priv, int words) {
  for (int j = 0; j < words; ++j) store_64(priv + j, ~load_64(line + j, relaxed), relaxed);
  for (int j = 0; j < words; ++j) store_64(line + j, load_64(priv + j, relaxed), relaxed);
}

}  // namespace

mp_datapat_sizes mp_datapat_size_for(int s, int z) {
  mp_datapat_sizes r{};
  r.bufsize = static_cast<uint64_t>(s * 0.33);
  r.words = r.bufsize / 8;
  r.lines = z > 0 ? static_cast<long>(s * 0.33 / z) : 0;
  r.words_per_line = z / 8;
  return r;
}

void mp_ecache_singline_datapat_run(mp_thrarg* arg) {
  func_name = "mp_ecache_singline_datapat_run";
  trace_before(0);
  lock2cpu(arg->cpuid);
  uint64_t* priv = mp_line_buf[arg->ordinal];
  for (int c = 0; c < arg->count; ++c) complement_line(mp_test_buf, priv, datapat_words_per_line);
  zel_printf(0, ZEL_DEBUG, nullptr, "Single Line Ecache ended on cpuid %d, ord %d", arg->cpuid,
             arg->ordinal);
  arg->status = 0;
  trace_after(0);
}

void mp_ecache_multline_datapat_run(mp_thrarg* arg) {
  func_name = "mp_ecache_multline_datapat_run";
  trace_before(0);
  lock2cpu(arg->cpuid);
  uint64_t* priv = mp_line_buf[arg->ordinal];
  const int wpl = datapat_words_per_line;
  for (int c = 0; c < arg->count; ++c)
    for (long l = 0; l < datapat_lines; ++l) complement_line(mp_test_buf + l * wpl, priv, wpl);
  zel_printf(0, ZEL_DEBUG, nullptr, "Multiple Line Ecache ended on cpuid %d, ord %d",
             arg->cpuid, arg->ordinal);
  arg->status = 0;
  trace_after(0);
}

int mp_ecache_datapat_mtd_run(unsigned char enable, int count, int coverage) {
  func_name = "mp_ecache_datapat_mtd_run";
  trace_before(0);
  const cpu_cache_info* ci = mp_glbldatap->cache_info;
  const int n = mp_glbldatap->num_selected;
  // Without the E-cache geometry there is nothing to size the buffer by:
  // a notice and a pass, marked as not run for the summary of the run.
  if (ci == nullptr || ci->ecache_line_size < 8 || ci->ecache_size <= 0) {
    char reason[160];
    snprintf(reason, sizeof reason,
             "no E-cache size and line size known (cache record %s, size %d, line size %d)",
             ci == nullptr ? "missing" : "present", ci == nullptr ? 0 : ci->ecache_size,
             ci == nullptr ? 0 : ci->ecache_line_size);
    zel_printf(0, ZEL_NOTICE, test_name, "%s not run: %s", mp_ecache_datapat_mtd.name, reason);
    mp_mark_not_run(mp_ecache_datapat_mtd.name, reason);
    trace_after(0);
    return 0;
  }
  const int z = ci->ecache_line_size;
  const mp_datapat_sizes sz = mp_datapat_size_for(ci->ecache_size, z);
  if (sz.lines <= 0) {
    char reason[160];
    snprintf(reason, sizeof reason, "E-cache of %d bytes holds no line of %d bytes in a third",
             ci->ecache_size, z);
    zel_printf(0, ZEL_NOTICE, test_name, "%s not run: %s", mp_ecache_datapat_mtd.name, reason);
    mp_mark_not_run(mp_ecache_datapat_mtd.name, reason);
    trace_after(0);
    return 0;
  }
  mp_test_bufsize = sz.bufsize;
  datapat_lines = sz.lines;
  datapat_words_per_line = sz.words_per_line;
  // A buffer that cannot be had fails the method: it tested nothing.
  if (mp_test_buf == nullptr) mp_test_buf = static_cast<uint64_t*>(alloc_lines(mp_test_bufsize, z));
  if (mp_test_buf == nullptr) {
    zel_message(1, ZEL_SETUP_ERROR, nullptr, 8105, "malloc", strerror(errno));
    trace_after(0);
    return 1;
  }
  for (int i = 0; i < n && i < 1024; ++i) {
    if (mp_line_buf[i] == nullptr) mp_line_buf[i] = static_cast<uint64_t*>(alloc_lines(z, z));
    if (mp_line_buf[i] == nullptr) {
      zel_message(1, ZEL_SETUP_ERROR, nullptr, 8105, "malloc", strerror(errno));
      trace_after(0);
      return 1;
    }
  }
  mp_thrarg arg = mp_method_arg(enable, count, coverage);
  zel_printf(0, ZEL_DEBUG, nullptr, "Number of test cases in kaltor method is %d", 2);
  // The failed launches of all cases: a later passing launch never clears
  // an earlier failure.
  int failed = 0;
  for (int t = 0; t < 2; ++t) {
    const mp_tcase& tc = mp_ecache_datapat_tcases[t];
    for (int p = 0; p < 9; ++p) {
      zel_printf(0, ZEL_DEBUG, nullptr, "Running test case %s, datapat %x", tc.name,
                 static_cast<unsigned>(mp_datapat_buf[p]));
      for (uint64_t w = 0; w < sz.words; ++w) store_64(mp_test_buf + w, mp_datapat_buf[p], relaxed);
      const int result = mp_run_thr(tc.run, &arg, mp_glbldatap->selected_ids, n);
      if (result != 0) {
        zel_message(0, ZEL_ERROR, test_name, 8103, tc.name);
        failed += result;
        break;  // the remaining patterns of this case; the next case still runs
      }
    }
  }
  trace_after(0);
  return failed;
}

int mp_ecache_datapattern_mtd_cleanup(int) {
  func_name = "mp_ecache_datapattern_mtd_cleanup";
  trace_before(0);
  if (mp_test_buf != nullptr) {
    free(mp_test_buf);
    mp_test_buf = nullptr;
  }
  trace_after(0);
  return 0;
}

const mp_tcase mp_ecache_datapat_tcases[2] = {
    {.name = "MP E-Cache Single Line Data Pattern", .run = mp_ecache_singline_datapat_run, .cleanup = nullptr, .data = nullptr},
    {.name = "MP E-Cache Multi Line Data Pattern", .run = mp_ecache_multline_datapat_run, .cleanup = nullptr, .data = nullptr},
};

const mp_node mp_ecache_datapat_mtd = {
    .name = "MP E-Cache data pattern method",
    .run = {.method = mp_ecache_datapat_mtd_run},
    .children = {.cases = mp_ecache_datapat_tcases},
    .nchildren = 2,
    .cleanup = mp_ecache_datapattern_mtd_cleanup,
    .data = nullptr,
};
