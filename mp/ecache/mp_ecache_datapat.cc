// MP E-Cache data pattern method: all selected CPUs read lines of one shared
// buffer, complement them through a private line and write them back at the
// same time, with patterns that toggle many bits. The final value of a word
// depends on how the CPUs interleaved, but at every moment it is the pattern
// or its complement: after each launch the method-run thread checks every
// word the workers touched against that rule, and anything else (a flipped
// bit, a torn access, a lost line) fails the case with 2002.
#include "mp_ecache_datapat.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atomic_ops.h"
#include "kaltor_case.h"
#include "mp_testmatrix.h"
#include "mputil.h"
#include "platform.h"
#include "zeltest.h"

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
void (*mp_datapat_launched_hook)(uint64_t* buf, uint64_t words) = nullptr;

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

// The words case t's workers touched: the first line (single line), or
// every whole line (multiple lines); the tail past the last whole line
// keeps the fill.
uint64_t touched_words(int t) {
  return t == 0 ? static_cast<uint64_t>(datapat_words_per_line)
                : static_cast<uint64_t>(datapat_lines) * datapat_words_per_line;
}

// A wrong word: 2002 gives what, the CPU of the checking thread, and the
// 32-bit half that differs from the nearer of pattern and complement (the
// low half when both differ), with that half of the nearer value; the line
// after it the whole word, its place and the pattern.
void report_word(const char* case_name, uint64_t pattern, uint64_t w, uint64_t v) {
  const int cpuid = platform_reporting_cpu();
  const uint64_t near = __builtin_popcountll(v ^ pattern) <= __builtin_popcountll(v ^ ~pattern)
                            ? pattern
                            : ~pattern;
  const bool low = static_cast<uint32_t>(v ^ near) != 0;
  const int shift = low ? 0 : 32;
  zel_message(0, ZEL_ERROR, test_name, 2002, "datapat_test : check_buffer", cpuid,
              static_cast<unsigned>(v >> shift), static_cast<unsigned>(near >> shift));
  const uint64_t* at = mp_test_buf + w;
  const int wpl = datapat_words_per_line > 0 ? datapat_words_per_line : 1;
  zel_printf(0, ZEL_ERROR, test_name,
             "datapat_test : check_buffer on CPU %d after %s with pattern 0x%016lx: wrong word "
             "%lu (word %lu of line %lu) at offset 0x%lx of the buffer (%p): read 0x%016lx, "
             "neither the pattern nor its complement 0x%016lx (2002 shows its %s 32 bits)",
             cpuid, case_name, static_cast<unsigned long>(pattern), static_cast<unsigned long>(w),
             static_cast<unsigned long>(w % wpl), static_cast<unsigned long>(w / wpl),
             static_cast<unsigned long>(8 * w), static_cast<const void*>(at),
             static_cast<unsigned long>(v), static_cast<unsigned long>(~pattern),
             low ? "low" : "high");
}

// After a launch of case t with pattern: every touched word must hold the
// pattern or its complement. Reports the first that does not; 0 or 1.
int check_buffer(int t, const char* case_name, uint64_t pattern) {
  const uint64_t words = touched_words(t);
  for (uint64_t w = 0; w < words; ++w) {
    const uint64_t v = load_64(mp_test_buf + w, relaxed);
    if (v != pattern && v != ~pattern) {
      report_word(case_name, pattern, w, v);
      return 1;
    }
  }
  return 0;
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

namespace {

// Rounds of one launch. A round is one fill with a pattern, the workers'
// read-complement-write cycles, and the check; without a case time a
// launch is one round (the nine patterns, nine launches), with one a case
// is one launch whose rounds go through the patterns again and again, so
// that the workers are created and bound once.
//   round_open: the round the workers may run (from 1), kRoundsOver when
//               no more come; stored (release) by the method-run thread
//               after its fill, loaded (acquire) by the workers.
//   round_done: workers that finished the open round (add, acq_rel); the
//               method-run thread checks the buffer once it reads n
//               (acquire), after every worker's stores.
constexpr uint32_t kRoundsOver = 0xFFFFFFFFu;
uint32_t round_open = 0;
uint32_t round_done = 0;

// A worker waits for round r: spinning, and yielding now and then, since
// the method-run thread (unbound) may be filling on this CPU. Returns false
// when no more rounds come.
bool await_round(uint32_t r) {
  for (unsigned spins = 1;; ++spins) {
    const uint32_t open = load_32(&round_open, acquire);
    if (open == kRoundsOver) return false;
    if (open >= r) return true;
    cpu_relax();
    if ((spins & 255) == 0) sched_yield();
  }
}

template <typename Body>
void datapat_worker(mp_thrarg* arg, Body body) {
  lock2cpu(arg->cpuid);
  uint64_t* priv = mp_line_buf[arg->ordinal];
  for (uint32_t r = 1; await_round(r); ++r) {
    for (int c = 0; c < arg->count; ++c) body(priv);
    fetch_add_32(&round_done, 1);
  }
  arg->status = 0;
}

}  // namespace

void mp_ecache_singline_datapat_run(mp_thrarg* arg) {
  func_name = "mp_ecache_singline_datapat_run";
  trace_before(0);
  datapat_worker(arg, [](uint64_t* priv) {
    complement_line(mp_test_buf, priv, datapat_words_per_line);
  });
  zel_printf(0, ZEL_DEBUG, nullptr, "Single Line Ecache ended on cpuid %d, ord %d", arg->cpuid,
             arg->ordinal);
  trace_after(0);
}

void mp_ecache_multline_datapat_run(mp_thrarg* arg) {
  func_name = "mp_ecache_multline_datapat_run";
  trace_before(0);
  datapat_worker(arg, [](uint64_t* priv) {
    const int wpl = datapat_words_per_line;
    for (long l = 0; l < datapat_lines; ++l) complement_line(mp_test_buf + l * wpl, priv, wpl);
  });
  zel_printf(0, ZEL_DEBUG, nullptr, "Multiple Line Ecache ended on cpuid %d, ord %d",
             arg->cpuid, arg->ordinal);
  trace_after(0);
}

namespace {

// The launch the method-run thread is running rounds of: case t, its
// workers, the first pattern, whether its rounds go on for the case time;
// what came of them.
struct datapat_launch {
  int t;
  const char* name;
  int workers;
  uint64_t words;  // filled
  int first_pattern;
  bool timed;
  bool failed;         // a check found a wrong word
  uint64_t checked;    // words checked
  uint32_t rounds;     // rounds run
  uint32_t sets;       // whole sets of the nine patterns
};
datapat_launch launch;

// The method-run thread's part of a launch, while the workers run: fill,
// open the round, wait for every worker, check; then the next pattern when
// the launch is timed (a decision at the end of each set of nine).
void datapat_rounds(mp_thrarg*) {
  for (uint32_t r = 1;; ++r) {
    const int p = (launch.first_pattern + static_cast<int>(r) - 1) % 9;
    // Said for the first nine rounds (the later ones repeat them).
    if (r <= 9)
      zel_printf(0, ZEL_DEBUG, nullptr, "Running test case %s, datapat %x", launch.name,
                 static_cast<unsigned>(mp_datapat_buf[p]));
    if (mp_launch_aborted()) break;  // no worker runs the rounds
    for (uint64_t w = 0; w < launch.words; ++w) store_64(mp_test_buf + w, mp_datapat_buf[p], relaxed);
    store_32(&round_done, 0, relaxed);
    store_32(&round_open, r, release);
    for (unsigned spins = 1; load_32(&round_done, acquire) < static_cast<uint32_t>(launch.workers);
         ++spins) {
      cpu_relax();
      if ((spins & 255) == 0) sched_yield();
    }
    launch.rounds++;
    if (mp_datapat_launched_hook != nullptr) mp_datapat_launched_hook(mp_test_buf, launch.words);
    // Every worker is done with the round: nothing writes the buffer now.
    if (check_buffer(launch.t, launch.name, mp_datapat_buf[p]) != 0) {
      launch.failed = true;
      break;
    }
    launch.checked += touched_words(launch.t);
    if (!launch.timed) break;
    if (p == 8 && !mp_repeats_next(&mp_case_repeats, ++launch.sets)) break;
  }
  store_32(&round_open, kRoundsOver, release);
}

// A method that cannot run says so for each of its selected cases.
void datapat_cases_not_run(const char* reason) {
  for (const mp_tcase& tc : mp_ecache_datapat_tcases)
    if (kaltor_case_selected(mp_ecache_datapat_mtd.name, tc.name))
      kaltor_case_not_run(KALTOR_CLASS_ECACHE, mp_ecache_datapat_mtd.name, tc.name,
                          mp_glbldatap->selected_ids, mp_glbldatap->num_selected, reason);
}

}  // namespace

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
    datapat_cases_not_run(reason);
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
    datapat_cases_not_run(reason);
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
    if (!kaltor_case_selected(mp_ecache_datapat_mtd.name, tc.name)) continue;
    kaltor_case_begin(KALTOR_CLASS_ECACHE, mp_ecache_datapat_mtd.name, tc.name,
                      mp_glbldatap->selected_ids, n);
    mp_repeats_arm(&mp_case_repeats);
    int case_failed = 0;
    launch = datapat_launch{};
    launch.t = t;
    launch.name = tc.name;
    launch.workers = n;
    launch.words = sz.words;
    launch.timed = mp_case_time() > 0;
    // Nine launches of one pattern each, or one launch whose rounds go
    // through the patterns for the case time.
    const int launches = launch.timed ? 1 : 9;
    for (int p = 0; p < launches; ++p) {
      launch.first_pattern = p;
      store_32(&round_open, 0, relaxed);
      int result = mp_run_thr_init(tc.run, &arg, mp_glbldatap->selected_ids, n, datapat_rounds);
      if (launch.failed) result += 1;
      if (result != 0) {
        zel_message(0, ZEL_ERROR, test_name, 8103, tc.name);
        failed += result;
        case_failed = 1;
        break;  // the remaining patterns of this case; the next case still runs
      }
    }
    mp_repeats_end(&mp_case_repeats);
    kaltor_case_set_repeats(launch.timed ? launch.sets : 1);
    kaltor_case_set_count(launch.checked, "words checked");
    kaltor_case_end_workers(case_failed);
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
