// The memory-consistency cases "MP Cons1" to "MP Cons17": one record per
// case, defined at the end of its own file (mpconsN.cc), and the table that
// lists them in order. The driver, the frames and the tests learn everything
// about a case from its record: its name and kind, its thread limit, how its
// test memory is sized, the extra and private memory it needs, its access
// sizes, its side stores, its addresses, its report and its walks.
//
// Every case is a token ring: n threads with ids 1 to n visit the same
// locations in the same order; at each one a thread waits for its own id
// pattern, then stores the next id's pattern and its step number. The cases
// differ in where the ring goes and in the side stores they add. The
// addresses are computed by pure functions (mpconsN_geometry) over plain
// numbers, so the tests can check every address without running a walk,
// and the walk reads them from the same record.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>

#include "mp_teststruct.h"

// ---------------------------------------------------------------------------
// Addresses of one iteration.

// Inputs of the address computation: plain numbers, so that a test can use
// any base. priv is the address cons_getprivatemem returned (0 when the
// case has none); k the iteration index within the pass; size the access
// size of the iteration.
struct mpcons_geom_in {
  uintptr_t bufp;
  uint32_t bufsize;
  uint32_t linesize;
  uint32_t cachesize;
  int id;
  int n;
  uint32_t k;
  uint32_t size;
  bool reverse;
  uintptr_t priv;
};

// The walk of one iteration: rows of locations. Location (j, b), j < rows,
// b < per_row, is first + j x row_step + b x step (steps are negative in
// reverse mode); its step number is (j x per_row + b + 1) x step_inc.
// A moving side location is the ring location + side_delta; a fixed one is
// side1 (and side2, the second of a pair) for the whole walk.
struct mpcons_geom {
  uintptr_t first;       // first ring location
  intptr_t step;         // between locations of a row
  intptr_t row_step;     // between rows ("MP Cons2", "MP Cons4"), else 0
  uint32_t per_row;      // locations per row
  uint32_t rows;         // rows (1 for every case but "MP Cons2", "MP Cons4")
  uint32_t step_inc;     // "MP Cons1": the access size (bytes walked); else 1
  bool side_moves;       // the side location moves with the ring location
  intptr_t side_delta;   // moving side: side location - ring location
  uintptr_t side1;       // first side location (first location of the walk's side
                         // for a moving side); 0 = no side store
  uintptr_t side2;       // second side location of a pair, 0 = none
  intptr_t pf_ring;      // in-walk read prefetch: ring location + pf_ring
  intptr_t pf_side;      // in-walk write prefetch: side location + pf_side
  uintptr_t ring_start;  // start of the ring memory (cons_init's address)
};

// Locations per iteration (rows x per_row).
inline uint64_t mpcons_geom_count(const mpcons_geom& g) {
  return static_cast<uint64_t>(g.rows) * g.per_row;
}
// Ring location number i (0-based, visiting order) of the walk.
inline uintptr_t mpcons_geom_ring(const mpcons_geom& g, uint64_t i) {
  uint64_t j = g.per_row ? i / g.per_row : 0;
  uint64_t b = g.per_row ? i % g.per_row : 0;
  return g.first + static_cast<uintptr_t>(static_cast<intptr_t>(j) * g.row_step) +
         static_cast<uintptr_t>(static_cast<intptr_t>(b) * g.step);
}
// Side location number i of the walk (the first of a pair).
inline uintptr_t mpcons_geom_side(const mpcons_geom& g, uint64_t i) {
  if (!g.side_moves) return g.side1;
  return mpcons_geom_ring(g, i) + static_cast<uintptr_t>(g.side_delta);
}

// The address computation of a ring case. The ring cases' own are declared
// here for the tests that check their worked addresses; the frame reaches
// them through the records.
typedef mpcons_geom (*mpcons_geometry_fn)(const mpcons_geom_in& in);
mpcons_geom mpcons1_geometry(const mpcons_geom_in& in);
mpcons_geom mpcons2_geometry(const mpcons_geom_in& in);
mpcons_geom mpcons3_geometry(const mpcons_geom_in& in);
mpcons_geom mpcons4_geometry(const mpcons_geom_in& in);
mpcons_geom mpcons5_geometry(const mpcons_geom_in& in);
mpcons_geom mpcons6_geometry(const mpcons_geom_in& in);
mpcons_geom mpcons7_geometry(const mpcons_geom_in& in);
mpcons_geom mpcons8_geometry(const mpcons_geom_in& in);
mpcons_geom mpcons9_geometry(const mpcons_geom_in& in);
mpcons_geom mpcons10_geometry(const mpcons_geom_in& in);
mpcons_geom mpcons11_geometry(const mpcons_geom_in& in);
mpcons_geom mpcons12_geometry(const mpcons_geom_in& in);
mpcons_geom mpcons13_geometry(const mpcons_geom_in& in);
mpcons_geom mpcons14_geometry(const mpcons_geom_in& in);

// The address computation of a list case: the list area, the side location
// of iteration k with slot base base (unsigned: the base is up to 2^31 - 1
// and base + k must wrap, not overflow; null: no side store), and the slot
// base made of a drawn number for n threads (null: the base as drawn). priv
// as above.
struct mpcons_list_geometry {
  uintptr_t (*area)(uintptr_t bufp, uint32_t linesize);
  uintptr_t (*side)(uintptr_t bufp, uintptr_t priv, uint32_t base, uint32_t k, int id,
                    uint32_t linesize);
  uint32_t (*slot_base)(uint32_t drawn, int n);
};

// ---------------------------------------------------------------------------
// The case record.

struct mpcons_walk_args;
// A walk of one iteration (instantiated in mpcons_cases_frame.h).
typedef void (*mpcons_walk_fn)(const mpcons_walk_args& a);

// A ring case walks the locations of its geometry; a list case hands the
// token along a random linked list laid out anew before every iteration.
enum class mpcons_case_kind : uint8_t { ring, list };

// The most threads a case runs with, from the line size: beyond it the side
// stores of different threads would share bytes or land on ring locations.
// The limit is (side_lines x linesize - reserved) / per_thread, the threads
// whose side bytes fit the lines that hold them; per_thread 0 gives no bound
// from the line. Every case is at most 255 (the progress area has a word
// for ids 1 to 255) and at least 1.
struct mpcons_thread_rule {
  int side_lines;  // lines that hold the side bytes of all threads
  int reserved;    // bytes of them that belong to the ring
  int per_thread;  // side bytes of one thread; 0: no bound from the line
};

// Blocks of one cache size in the test memory for n framework threads:
// (8 MiB / cachesize) x scale / n proposed, never fewer than min_fixed +
// min_per_thread x n, then bounded by the memory size option (the driver's
// mpcons_size_case and mpcons_plan_case).
struct mpcons_block_rule {
  int64_t min_fixed;
  int64_t min_per_thread;
  int64_t scale;
};

// A size from the case's memory: bufs x bufsize + lines x linesize + caches
// x cachesize bytes (the extra bytes past the test memory, the private
// region of each thread).
struct mpcons_bytes_rule {
  uint32_t bufs;
  uint32_t lines;
  uint32_t caches;
};

// Access size of iteration k of pass pass.
enum class mpcons_access_rule : uint8_t {
  per_iteration,  // 1, 2, 4, 8, 1, ... by iteration
  per_pass,       // 1, 2, 4, 8, 1, ... by pass
  token,          // size code 0, a doubleword token (the list cases)
};

// Side routine family of a case: the framework's store-then-load routine
// (cons_get_*_func) the walk calls at its side location(s).
enum class mpcons_side_kind : uint8_t {
  none,       // no side store
  st1b_ld1b,  // one byte, read back as a byte
  st2b_ld1h,  // two bytes, read back as one halfword
  st2b_ld2b,  // a byte at each of two locations
  st2d_ld4w,  // a doubleword at each of two locations
};

// The iteration report of a case: the framework's cons_info1 .. cons_info6.
enum class mpcons_report : uint8_t { info1, info2, info3, info4, info5, info6 };

// Prefetch before the start barrier and restore of the side bytes after the
// end barrier (ring cases whose side bytes move into the next ring slots).
enum class mpcons_restore : uint8_t {
  none,
  along_walk,  // "MP Cons4": prefetch the next side byte of the walk
  line_up,     // "MP Cons5": prefetch the side byte one line higher
};

// Everything the driver, the frames and the tests know about a case. Some
// fields belong to one kind only (marked ring or list); the other kind
// leaves them zero.
struct mpcons_case {
  const char* name;  // "MP ConsN": the case's name in the matrix and the reports
  mpcons_case_kind kind;
  void (*run)(mp_thrarg* arg);  // started once per launched worker
  mpcons_thread_rule threads;
  mpcons_block_rule blocks;
  mpcons_bytes_rule extra;  // touched past bufsize bytes from bufp, never below bufp
  mpcons_bytes_rule priv;   // asked of cons_getprivatemem per thread; zero: none
  mpcons_access_rule access;
  mpcons_side_kind side;  // the family the walks were instantiated for
  mpcons_geometry_fn geometry;  // ring
  mpcons_list_geometry list;    // list
  mpcons_report report;
  const char* suffix;  // of cons_info3 and cons_info4
  int barrier_start, barrier_end, barrier_pass;  // ring
  bool pass0;         // ring: a single pass numbered 0 ("MP Cons1")
  bool immediate;     // ring: the mode word's immediate bit changes the order
  bool prestart_own;  // ring: the start prefetches include the own progress word
  bool write_first;   // list: thread 1 may write first ("MP Cons15")
  mpcons_restore restore;  // ring
  // Ring cases and list cases with side stores: by mode word (prefetch bit
  // 0, immediate bit 1). "MP Cons15": [wait first, wait first with
  // prefetch, write first, write first with prefetch].
  mpcons_walk_fn walk[4];
};

// The records, defined at the end of their files, and the table of the
// cases in the order the driver runs them. The count of cases is the size
// of the table. A new case is a new file ending with its record, its name
// here and one line in the table.
extern const mpcons_case mpcons1_case, mpcons2_case, mpcons3_case, mpcons4_case, mpcons5_case,
    mpcons6_case, mpcons7_case, mpcons8_case, mpcons9_case, mpcons10_case, mpcons11_case,
    mpcons12_case, mpcons13_case, mpcons14_case, mpcons15_case, mpcons16_case, mpcons17_case;
inline constexpr const mpcons_case* mpcons_case_table[] = {
    &mpcons1_case,
    &mpcons2_case,
    &mpcons3_case,
    &mpcons4_case,
    &mpcons5_case,
    &mpcons6_case,
    &mpcons7_case,
    &mpcons8_case,
    &mpcons9_case,
    &mpcons10_case,
    &mpcons11_case,
    &mpcons12_case,
    &mpcons13_case,
    &mpcons14_case,
    &mpcons15_case,
    &mpcons16_case,
    &mpcons17_case,
};
inline constexpr int mpcons_case_count = int(std::size(mpcons_case_table));

// What the last method run did with each case, by its position in the
// table, for a summary of the run. Written by the driver between cases.
enum class mpcons_case_status : uint8_t { not_run, passed, failed, skipped };
struct mpcons_case_result {
  mpcons_case_status status;
  int threads;       // that took part (0: none)
  char reason[256];  // of a skip, or of fewer threads than asked; empty otherwise
};
extern mpcons_case_result mpcons_case_results[mpcons_case_count];

// ---------------------------------------------------------------------------
// The record's rules, evaluated.

// The thread limit of the case for the line size, 1 to 255. The driver
// launches min(num_selected, limit) workers, the first ones of the
// selection. A case also enforces it itself: a worker whose ordinal is at or
// above the limit leaves at once, before it touches anything shared.
int mpcons_case_thread_limit(const mpcons_case& c, int linesize);

// The number of threads a case runs with for num_selected selected CPUs:
// min(num_selected, limit). Every worker of the case uses it as n.
int mpcons_case_threads(const mpcons_case& c, int num_selected, int linesize);

// The fewest blocks of the case's test memory for n framework threads.
int64_t mpcons_case_min_blocks(const mpcons_case& c, int n);

// Bytes the case touches past bufsize bytes from bufp (in either walking
// direction); the driver allocates bufsize plus these. Nothing is ever
// touched below bufp.
uint32_t mpcons_case_extra_bytes(const mpcons_case& c, int linesize, int cachesize);

// Size asked of cons_getprivatemem by each thread of the case, 0 when the
// case has no private memory.
uint32_t mpcons_case_private_size(const mpcons_case& c, uint32_t bufsize, int linesize,
                                  int cachesize);

// Access size of iteration k of pass pass (0 for the list tokens).
uint32_t mpcons_case_access_size(const mpcons_case& c, int pass, uint32_t k);

// List cases: the list area, the side location of iteration k (0 when the
// case has no side store) and the slot base for a drawn number.
uintptr_t mpcons_list_area(const mpcons_case& c, uintptr_t bufp, uint32_t linesize);
uintptr_t mpcons_list_side(const mpcons_case& c, uintptr_t bufp, uintptr_t priv, uint32_t base,
                           uint32_t k, int id, uint32_t linesize);
uint32_t mpcons_list_slot_base(const mpcons_case& c, uint32_t drawn, int n);

// ---------------------------------------------------------------------------
// Side values of step t for id information idinfo = (get_idsize (n) << 8)
// | id (the framework's cons_get_stbdata and cons_get_stwdata), by the
// case's side kind: one byte; two bytes, step and its complement; or two
// words that also carry the low 21 bits of the ring location.
struct mpcons_side_values {
  uint32_t first;
  uint32_t second;
};
mpcons_side_values mpcons_case_side_values(const mpcons_case& c, uint32_t t, int idinfo,
                                           uintptr_t ring);

// ---------------------------------------------------------------------------
// Test hook: when set, every worker of a case calls it once per iteration
// after the iteration's end barrier and its restore, with the case, the
// worker's id and the iteration index. Null in the program.
extern void (*mpcons_iteration_hook)(const mpcons_case& c, int id, uint32_t k);

// What the frames of the last case did, for its record: the hand-offs
// (every thread once at every location of every walk) and the passes.
// Counted per walk by one thread, outside the walk (no instruction in the
// loops); the driver reads them after the launch, and sets them to 0
// before it.
extern std::atomic<uint64_t> mpcons_case_handoffs;
extern std::atomic<uint32_t> mpcons_case_passes;
