// The frames shared by the memory-consistency cases: thread count, passes
// and iterations, the reporter, the barriers, the mode order and the restore
// of the side bytes; and the evaluation of the rules of a case record that
// the driver and the tests read (thread limits, block counts, extra bytes,
// private sizes, access sizes, list addresses, side values).
#include "mpcons_cases.h"

#include <algorithm>
#include <chrono>

#include "atomic_ops.h"
#include "mputil.h"
#include "mpcons_cases_frame.h"
#include "mpcons_util.h"
#include "zeltest.h"

void (*mpcons_iteration_hook)(const mpcons_case& c, int id, uint32_t k) = nullptr;
std::atomic<uint64_t> mpcons_case_handoffs{0};
std::atomic<uint32_t> mpcons_case_passes{0};

// ---------------------------------------------------------------------------
// The record's rules.

int mpcons_case_thread_limit(const mpcons_case& c, int line_size) {
  const mpcons_thread_rule& r = c.threads;
  // Without a bound from the line: ids 1 to 255 have a progress word and a
  // distinct pattern.
  const int limit = r.per_thread ? (r.side_lines * line_size - r.reserved) / r.per_thread : 255;
  return std::clamp(limit, 1, 255);
}

int mpcons_case_threads(const mpcons_case& c, int num_selected, int line_size) {
  return std::min(num_selected, mpcons_case_thread_limit(c, line_size));
}

int64_t mpcons_case_min_blocks(const mpcons_case& c, int n) {
  return c.blocks.min_fixed + c.blocks.min_per_thread * n;
}

namespace {
uint32_t bytes_of(const mpcons_bytes_rule& r, uint32_t bufsize, int line_size, int cache_size) {
  return r.bufs * bufsize + r.lines * uint32_t(line_size) + r.caches * uint32_t(cache_size);
}
}  // namespace

uint32_t mpcons_case_extra_bytes(const mpcons_case& c, int line_size, int cache_size) {
  return bytes_of(c.extra, 0, line_size, cache_size);
}

uint32_t mpcons_case_private_size(const mpcons_case& c, uint32_t bufsize, int line_size,
                                  int cache_size) {
  return bytes_of(c.priv, bufsize, line_size, cache_size);
}

uint32_t mpcons_case_access_size(const mpcons_case& c, int pass, uint32_t k) {
  switch (c.access) {
    case mpcons_access_rule::per_iteration:
      return 1u << (k % 4);
    case mpcons_access_rule::per_pass:
      return 1u << (uint32_t(pass - 1) % 4);
    case mpcons_access_rule::token:
      break;
  }
  return 0;  // list tokens: size code 0, a doubleword
}

uintptr_t mpcons_list_area(const mpcons_case& c, uintptr_t bufp, uint32_t line_size) {
  return c.list.area(bufp, line_size);
}

uintptr_t mpcons_list_side(const mpcons_case& c, uintptr_t bufp, uintptr_t priv, uint32_t base,
                           uint32_t k, int id, uint32_t line_size) {
  return c.list.side ? c.list.side(bufp, priv, base, k, id, line_size) : 0;
}

uint32_t mpcons_list_slot_base(const mpcons_case& c, uint32_t drawn, int n) {
  return c.list.slot_base ? c.list.slot_base(drawn, n) : drawn;
}

mpcons_side_values mpcons_case_side_values(const mpcons_case& c, uint32_t t, int idinfo,
                                           uintptr_t ring) {
  switch (c.side) {
    case mpcons_side_kind::st1b_ld1b:
      return {cons_get_stbdata(int32_t(t), idinfo), 0};
    case mpcons_side_kind::st2b_ld1h:
    case mpcons_side_kind::st2b_ld2b:
      return {cons_get_stbdata(int32_t(t), idinfo), cons_get_stbdata(int32_t(~t), idinfo)};
    case mpcons_side_kind::st2d_ld4w:
      return {cons_get_stwdata(t, uint32_t(idinfo), uint32_t(ring)),
              cons_get_stwdata(~t, uint32_t(idinfo), uint32_t(ring))};
    case mpcons_side_kind::none:
      break;
  }
  return {0, 0};
}

// ---------------------------------------------------------------------------
// The frames.
namespace {

// The case's n: the workers the driver launched (the selected CPUs, or
// fewer when the driver already applied the limit), lowered to the case's
// limit. Every worker computes the same number.
int frame_threads(const mpcons_case& c, int line_size) {
  int launched = mpcons_numworkers > 0 ? mpcons_numworkers : mp_glbldatap->num_selected;
  return mpcons_case_threads(c, launched, line_size);
}

// Said once per case, by id 1, when more workers were launched than the
// case may run with (the driver normally launches only n and says so).
void note_limit(const char* name, int n, int line_size) {
  const int launched = mpcons_numworkers > 0 ? mpcons_numworkers : mp_glbldatap->num_selected;
  if (launched <= n) return;
  zel_printf(0, ZEL_DEBUG, nullptr,
             "%s runs with %d threads, the first %d of the %d workers: with more, the side "
             "stores of different threads would share bytes (line size %d)",
             name, n, n, launched, line_size);
}

// The framework's side routine of the kind, chosen by the options as the
// walks run (null for none).
mpcons_side_routine side_routine(mpcons_side_kind kind) {
  mpcons_side_routine r = {};
  switch (kind) {
    case mpcons_side_kind::st1b_ld1b:
      r.st1b_ld1b = cons_get_st1b_ld1b_func();
      break;
    case mpcons_side_kind::st2b_ld1h:
      r.st2b_ld1h = cons_get_st2b_ld1h_func();
      break;
    case mpcons_side_kind::st2b_ld2b:
      r.st2b_ld2b = cons_get_st2b_ld2b_func();
      break;
    case mpcons_side_kind::st2d_ld4w:
      r.st2d_ld4w = cons_get_st2d_ld4w_func();
      break;
    case mpcons_side_kind::none:
      break;
  }
  return r;
}

inline const void* as_ptr(uintptr_t a) { return reinterpret_cast<const void*>(a); }

// Puts the pattern of id 1 back into every side byte of the walk, in the
// walk's order, so the next iteration finds 0x01 in its new ring slot. No
// other thread touches these bytes; the next start barrier orders the
// stores before the next walk.
template <bool W>
void restore_side_bytes_as(const mpcons_geom& g, mpcons_restore kind, bool prefetch,
                           uint32_t line_size) {
  const uint64_t count = mpcons_geom_count(g);
  if (count == 0) return;
  if (prefetch) prefetch_write_as<W>(as_ptr(mpcons_geom_side(g, 0)));
  for (uint64_t i = 0; i < count; i++) {
    const uintptr_t s = mpcons_geom_side(g, i);
    if (prefetch) {
      const uintptr_t next =
          kind == mpcons_restore::along_walk ? mpcons_geom_side(g, i + 1) : s + line_size;
      prefetch_write_as<W>(as_ptr(next));
    }
    store_8(reinterpret_cast<void*>(s), 0x01);
  }
}

// With prefetchw where the processor has it, chosen before the loop.
void restore_side_bytes(const mpcons_geom& g, mpcons_restore kind, bool prefetch,
                        uint32_t line_size) {
  if (prefetch && platform_prefetchw)
    restore_side_bytes_as<true>(g, kind, prefetch, line_size);
  else
    restore_side_bytes_as<false>(g, kind, prefetch, line_size);
}

void ring_report(const mpcons_case& c, int pass, uint32_t size, const mpcons_geom& g,
                 const tstdata* d) {
  const void* first = as_ptr(g.first);
  switch (c.report) {
    case mpcons_report::info1:
      cons_info1(pass, int(size), first, d->bufsize, d->rand_seed, d->reverse);
      break;
    case mpcons_report::info2:
      cons_info2(pass, int(size), first, as_ptr(g.side1), d->bufsize, d->rand_seed, d->reverse);
      break;
    case mpcons_report::info3:
      cons_info3(pass, int(size), first, as_ptr(g.side1), d->bufsize, c.suffix, d->rand_seed,
                 d->reverse);
      break;
    default:
      cons_info4(pass, int(size), first, as_ptr(g.side1), as_ptr(g.side2), d->bufsize, c.suffix,
                 d->rand_seed, d->reverse);
      break;
  }
}

// The report of a list case, by the reporter while every other thread is
// between barriers 1 and 2.
void list_report(const mpcons_case& c, int pass, const tstdata* d, uintptr_t area,
                 uintptr_t side, int links) {
  if (c.report == mpcons_report::info5)
    cons_info5(pass, 0, d->bufp, d->bufsize, d->rand_seed, links);
  else
    cons_info6(pass, 0, as_ptr(area), as_ptr(side), d->bufsize, d->rand_seed, links);
}

}  // namespace

void mpcons_ring_frame(mp_thrarg* arg, const mpcons_case& c) {
  const tstdata* d = static_cast<const tstdata*>(arg->data);
  const int id = arg->ordinal + 1;
  const int n = frame_threads(c, d->linesize);
  if (id > n) return;  // beyond the case's limit: takes no part, touches nothing
  mpcons_ring_id = id;  // for the headers of this thread's reports
  mpcons_ring_n = n;
  mpcons_worker_arg = arg;
  mpcons_note_cpu();
  if (id == 1) note_limit(c.name, n, d->linesize);

  void* own = cons_get_nextwrp(d->lastwr, id);
  const void* pred = cons_get_lastwrp(d->lastwr, id, n);
  mpcons_own_progress = own;
  const uint32_t psize =
      mpcons_case_private_size(c, uint32_t(d->bufsize), d->linesize, d->cachesize);
  void* priv = psize ? cons_getprivatemem(int64_t(psize), d->bufp) : nullptr;

  mpcons_geom_in in = {};
  in.bufp = reinterpret_cast<uintptr_t>(d->bufp);
  in.bufsize = uint32_t(d->bufsize);
  in.linesize = uint32_t(d->linesize);
  in.cachesize = uint32_t(d->cachesize);
  in.id = id;
  in.n = n;
  in.reverse = d->reverse != 0;
  in.priv = reinterpret_cast<uintptr_t>(priv);
  in.size = 1;
  // The initialisation is a step the first barrier's wait has to cover.
  const auto init_start = std::chrono::steady_clock::now();
  cons_init(reinterpret_cast<void*>(c.geometry(in).ring_start), d->bufsize, id, n, d->rand_seed);
  mpcons_barrier_note_step(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - init_start)
                               .count());

  int mode = cons_get_mode(id);
  if (!c.immediate) mode &= 1;  // the token-only cases know only the prefetch mode
  const mpcons_walk_fn walk = c.walk[mode];

  mpcons_walk_args a = {};
  a.own = own;
  a.pred = pred;
  a.n = n;
  a.idinfo = (get_idsize(uint32_t(n)) << 8) | id;
  a.side = side_routine(c.side);

  int reporter = 1;
  const int first_pass = c.pass0 ? 0 : 1;
  const int last_pass = c.pass0 ? 0 : d->num_pass;
  // With a case time the passes go on after the last one, each walked and
  // checked as the others (access sizes of the later passes follow the
  // case's rule); every thread asks for the next between the last end
  // barrier and the pass barrier, the first asking decides for all.
  for (int pass = first_pass;; pass++) {
    for (uint32_t k = 0; k < uint32_t(d->num_iter); k++) {
      const uint32_t size = mpcons_case_access_size(c, pass, k);
      store_32(own, 0);  // the predecessor reads it only after the start barrier
      a.myval = cons_get_myval(int(size), id);
      a.nextval = cons_get_nextval(int(size), id, n);
      a.wait = cons_get_wait_func(int(size));
      a.write = cons_get_write_func(int(size));
      in.k = k;
      in.size = size;
      a.g = c.geometry(in);
      if (id == reporter) ring_report(c, pass, size, a.g, d);
      if (mode & 1) {
        prefetch_read(as_ptr(a.g.first));
        if (a.g.side1) prefetch_write(as_ptr(a.g.side1));
        if (a.g.side2) prefetch_write(as_ptr(a.g.side2));
        if (c.prestart_own) prefetch_write(own);
      }
      barrier(c.barrier_start, n);
      walk(a);
      barrier(c.barrier_end, n);
      if (id == 1)
        mpcons_case_handoffs.fetch_add(mpcons_geom_count(a.g) * uint64_t(n),
                                       std::memory_order_relaxed);
      if (c.restore != mpcons_restore::none)
        restore_side_bytes(a.g, c.restore, (mode & 1) != 0, uint32_t(d->linesize));
      if (mpcons_iteration_hook) mpcons_iteration_hook(c, id, k);
      reporter = reporter + 1 > n ? 1 : reporter + 1;
    }
    if (id == reporter) pass_info(pass);
    const bool more =
        pass < last_pass || mp_repeats_next(&mp_case_repeats, uint32_t(pass - last_pass + 1));
    if (id == 1) mpcons_case_passes.fetch_add(1, std::memory_order_relaxed);
    barrier(c.barrier_pass, n);
    if (!more) break;
  }
  // Nobody else uses this thread's private region: give it back now rather
  // than at the end of the process.
  if (priv) cons_freeprivatemem(priv);
  mpcons_ring_id = 0;
  mpcons_ring_n = 0;
  mpcons_own_progress = nullptr;
  mpcons_worker_arg = nullptr;
}

void mpcons_list_frame(mp_thrarg* arg, const mpcons_case& c) {
  const tstdata* d = static_cast<const tstdata*>(arg->data);
  const int id = arg->ordinal + 1;
  const int n = frame_threads(c, d->linesize);
  if (id > n) return;  // beyond the case's limit: takes no part, touches nothing
  mpcons_ring_id = id;  // for the headers of this thread's reports
  mpcons_ring_n = n;
  mpcons_worker_arg = arg;
  mpcons_note_cpu();
  if (id == 1) note_limit(c.name, n, d->linesize);

  void* own = cons_get_nextwrp(d->lastwr, id);
  const void* pred = cons_get_lastwrp(d->lastwr, id, n);
  mpcons_own_progress = own;
  const uint32_t L = uint32_t(d->linesize);
  const uintptr_t bufp = reinterpret_cast<uintptr_t>(d->bufp);
  const uintptr_t area = mpcons_list_area(c, bufp, L);

  mpcons_walk_args a = {};
  a.own = own;
  a.pred = pred;
  a.n = n;
  a.area = area;
  // Seeds the process's generator. Unsigned: a seed up to 2^32 - 1 plus the
  // id wraps instead of overflowing an int.
  a.load = cons_get_load_func(int(uint32_t(d->rand_seed) + uint32_t(id)));
  const uint32_t psize =
      mpcons_case_private_size(c, uint32_t(d->bufsize), d->linesize, d->cachesize);
  void* priv = psize ? cons_getprivatemem(int64_t(psize), d->bufp) : nullptr;
  if (c.side != mpcons_side_kind::none) a.idinfo = (get_idsize(uint32_t(n)) << 8) | id;

  int reporter = 1;
  uint32_t base = 0;  // slot base of the side byte
  // More passes with a case time, as in the ring frame.
  for (int pass = 1;; pass++) {
    for (uint32_t k = 0; k < uint32_t(d->num_iter); k++) {
      int sel;
      bool write_first = false;
      if (c.write_first) {
        if (id == 1) write_first = ran_get(1) == 1;
        sel = (write_first ? 2 : 0) | (d->prefetch_enable ? 1 : 0);
      } else {
        sel = cons_get_mode(id);
        a.side = side_routine(c.side);
        if (id == reporter) base = mpcons_list_slot_base(c, ran_get(0xFFFFFFFFu), n);
      }
      barrier(1, n);

      store_32(own, 0);  // the predecessor reads it only after barrier 2
      a.myval = cons_get_myval(d->size, id);
      a.nextval = cons_get_nextval(d->size, id, n);
      a.wait = cons_get_wait_func(d->size);
      a.write = cons_get_write_func(d->size);
      a.g.side1 = mpcons_list_side(c, bufp, reinterpret_cast<uintptr_t>(priv), base, k, id, L);
      if (id == reporter) {
        // Every other thread is between barriers 1 and 2: nobody reads the list.
        const int links = cons_rand_init(reinterpret_cast<void*>(area), d->bufsize);
        list_report(c, pass, d, area, a.g.side1, links);
        // Every thread waits at and hands on every node with a link.
        mpcons_case_handoffs.fetch_add(uint64_t(links) * uint64_t(n), std::memory_order_relaxed);
      }
      if (sel & 1) {
        if (c.write_first) {
          if (write_first)
            prefetch_write(as_ptr(area));
          else
            prefetch_read(as_ptr(area));
        } else {
          prefetch_read(as_ptr(area));
          prefetch_write(as_ptr(a.g.side1));
        }
        prefetch_write(own);
      }
      barrier(2, n);
      c.walk[sel](a);
      barrier(3, n);
      if (mpcons_iteration_hook) mpcons_iteration_hook(c, id, k);
      reporter = reporter + 1 > n ? 1 : reporter + 1;
    }
    if (id == reporter) pass_info(pass);
    const bool more =
        pass < d->num_pass || mp_repeats_next(&mp_case_repeats, uint32_t(pass - d->num_pass + 1));
    if (id == 1) mpcons_case_passes.fetch_add(1, std::memory_order_relaxed);
    barrier(4, n);
    if (!more) break;
  }
  if (priv) cons_freeprivatemem(priv);
  mpcons_ring_id = 0;
  mpcons_ring_n = 0;
  mpcons_own_progress = nullptr;
  mpcons_worker_arg = nullptr;
}
