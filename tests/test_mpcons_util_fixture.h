// Shared set-up of the memory-consistency framework tests: a system data
// record with a chosen selection and cache geometry, the framework's state
// reset, and the harness output sent to stderr (death tests); capture of the
// output comes from test_kaltor_util.h.
#pragma once

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "atomic_ops.h"
#include "harness/zel_harness.h"
#include "run/kaltor.h"
#include "mpcons_util.h"
#include "platform.h"
#include "test_kaltor_util.h"

// The sixteen waits in the order of their widths (byte, hword, word, dword),
// plain, by bytes, with prefetch, by bytes with prefetch, and the width each
// compares.
inline const cons_wait_func_t mpcons_test_waits[16] = {
    cons_wait_for_myvalue_byte,          cons_wait_for_myvalue_hword,
    cons_wait_for_myvalue_word,          cons_wait_for_myvalue_dword,
    cons_wait_for_myvalue_byte_by_bytes, cons_wait_for_myvalue_hword_by_bytes,
    cons_wait_for_myvalue_word_by_bytes, cons_wait_for_myvalue_dword_by_bytes,
    cons_wait_for_myvalue_byte_pf,       cons_wait_for_myvalue_hword_pf,
    cons_wait_for_myvalue_word_pf,       cons_wait_for_myvalue_dword_pf,
    cons_wait_for_myvalue_byte_by_bytes_pf, cons_wait_for_myvalue_hword_by_bytes_pf,
    cons_wait_for_myvalue_word_by_bytes_pf, cons_wait_for_myvalue_dword_by_bytes_pf};
inline constexpr int mpcons_test_widths[16] = {1, 2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8};

// CPUs this process may run on, in id order.
inline std::vector<int> mpcons_test_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> ids;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) ids.push_back(c);
  return ids;
}

// The system data and framework state of a test: n selected CPUs (ids from
// this machine where there are enough, else 0 .. n - 1), a cache of the given
// geometry, default options, a fresh control block.
struct mpcons_test_env {
  cpu_cache_info cache{};
  std::vector<int> ids;
  void setup(int n, int cache_size = 4 << 20, int line_size = 64) {
    std::vector<int> real = mpcons_test_cpus();
    ids.clear();
    for (int i = 0; i < n; ++i) ids.push_back(i < static_cast<int>(real.size()) ? real[i] : i);
    std::memset(&cache, 0, sizeof cache);
    cache.ecache_size = cache_size;
    cache.ecache_line_size = line_size;
    cache.ecache_associativity = 8;
    mp_glbldatap = &mp_glbldata;
    mp_glbldata.page_size = getpagesize();
    mp_glbldata.num_selected = n;
    mp_glbldata.selected_ids = ids.data();
    mp_glbldata.cache_info = &cache;
    for (int i = 0; i < n; ++i)
      if (ids[i] < 1024) mp_glbldata.cpu_ord[ids[i]] = static_cast<uint16_t>(i);
    atomic_mode = byte_mode = prefetch_enable = immediate_enable = reverse = trigger_enable = 0;
    cachesize = cache_size;
    linesize = line_size;
    numcpus = numthreads = n;
    threadid = -1;
    if (shmemp == nullptr) shmemp = static_cast<mpcons_ctl*>(mpcons_shmalloc(sizeof(mpcons_ctl)));
    std::memset(shmemp, 0, sizeof(mpcons_ctl));
    static tstdata rec;
    std::memset(&rec, 0, sizeof rec);
    rec.cachesize = cache_size;
    rec.linesize = line_size;
    tstdatap = &rec;
  }
};

// Harness output to stderr at debug level, for the death tests.
inline void mpcons_output_to_stderr() {
  zel_set_output_fd(2);
  zel_set_level(ZEL_LEVEL_DEBUG);
}

// A SIGTRAP handler that writes "TRAP 0x71" to stderr and returns, so that
// a death test sees where the trigger fired among the reports.
inline void mpcons_trap_marker(int) {
  static const char text[] = "TRAP 0x71\n";
  ssize_t r = write(2, text, sizeof text - 1);
  (void)r;
}
inline void mpcons_install_trap_marker() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = mpcons_trap_marker;
  sigaction(SIGTRAP, &sa, nullptr);
}
