// The waits for the own value: the detector of out-of-order stores. Each
// routine polls its location in its width and style until it holds the
// thread's value; the predecessor's progress word past the step with the
// value still absent is a store seen out of order, a silent location a
// time-out.
#include <chrono>
#include <cstdint>

#include "atomic_ops.h"
#include "mpcons_util.h"
#include "mpcons_util_impl.h"
#include "mpcons_routines.h"
#include "zeltest.h"

using namespace mpcons_impl;

int cons_get_timecount(int n) { return timecount(n); }
int cons_get_timeout(int n) { return timeout_seconds(n); }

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
  // The other threads stop now; this one reports (a second detection in
  // another thread is reported too: it is a finding of its own).
  mpcons_stop_case();
  trigger(trigger_enable);
  validate_cache_data(address, myval, w < 4 ? w : 4, tstdatap);
  // The value was the predecessor's to store: its progress word, read
  // above, says it went past this location.
  const int writer = mpcons_writer_of(mpcons_ring_id, mpcons_ring_n);
  mp_printf(2, 6123, address, myval, now, display_size(w), progress, step, writer,
            mpcons_noted_cpu(writer));
  dumpline(address, tstdatap);
  dumpline(bytes(address) + linesize, tstdatap);
  mpcons_fail_end(1, cons_fail_pause_seconds);
}

void cons_timeout(int seconds, const void* address, uint32_t, uint32_t last, int w,
                  uint32_t progress, uint32_t step) {
  // A thread of this case reported first and the ring stopped for it: the
  // value cannot come, and that is no second failure.
  if (!mpcons_stop_case()) mpcons_leave_case();
  trigger(trigger_enable);
  validate_cache_data(address, last, w < 4 ? w : 4, tstdatap);
  const int writer = mpcons_writer_of(mpcons_ring_id, mpcons_ring_n);
  mp_printf(2, 6124, seconds, address, display_size(w), progress, step, last, writer,
            mpcons_noted_cpu(writer));
  dumpline(address, tstdatap);
  mpcons_fail_end(1, cons_fail_pause_seconds);
}

namespace mpcons_impl {
// The wait. The progress load is an acquire: the location reads that follow
// it (the next read of the loop and the re-read of cons_missed_myid) cannot
// be satisfied before it, so progress >= step with the value absent means
// the predecessor's value store became visible after its progress store.
//
// The first read of the quick phase is made inline by the routine itself
// (wait_for_myvalue, mpcons_routines.h), so that a location already handed
// over costs one load and a compare; the rest of the quick phase and the
// timed phase are out of line here, with the registers and the clock they
// need.
template <typename R, bool PF>
void wait_slow(const void* a, uint32_t myval, const void* pw, uint32_t step, int n) {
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
    // Timed phase. A case stopped by another thread's report ends here, and
    // at every spin budget below.
    if (mpcons_case_stopped()) mpcons_leave_case();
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
        if (mpcons_case_stopped()) mpcons_leave_case();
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

#define KALTOR_WAIT_SLOW(R)                                                              \
  template void wait_slow<R, false>(const void*, uint32_t, const void*, uint32_t, int); \
  template void wait_slow<R, true>(const void*, uint32_t, const void*, uint32_t, int);
KALTOR_WAIT_SLOW(rd_byte)
KALTOR_WAIT_SLOW(rd_hword)
KALTOR_WAIT_SLOW(rd_hword_bytes)
KALTOR_WAIT_SLOW(rd_word)
KALTOR_WAIT_SLOW(rd_word_bytes)
KALTOR_WAIT_SLOW(rd_dword)
KALTOR_WAIT_SLOW(rd_dword_bytes)
#undef KALTOR_WAIT_SLOW
}  // namespace mpcons_impl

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
