// The seventeen memory-consistency cases "MP Cons1" to "MP Cons17": what
// each case is (its trace name, its ring and side locations in each
// direction, the order of its accesses in each mode), the thread limit and
// the extra memory each needs, and the two frames that run them.
//
// Every case is a token ring: n threads with ids 1 to n visit the same
// locations in the same order; at each one a thread waits for its own id
// pattern, then stores the next id's pattern and its step number. The cases
// differ in where the ring goes and in the side stores they add. The
// addresses are computed by pure functions (mpconsN_geometry) over plain
// numbers, so the tests can check every address without running a walk,
// and the walk reads them from the same record.
#pragma once

#include <cstdint>

#include "mp_teststruct.h"

// Run operations of the seventeen cases, started once per selected CPU by
// the memory-consistency driver through its test-case table.
void mpcons1_run(mp_thrarg* arg);
void mpcons2_run(mp_thrarg* arg);
void mpcons3_run(mp_thrarg* arg);
void mpcons4_run(mp_thrarg* arg);
void mpcons5_run(mp_thrarg* arg);
void mpcons6_run(mp_thrarg* arg);
void mpcons7_run(mp_thrarg* arg);
void mpcons8_run(mp_thrarg* arg);
void mpcons9_run(mp_thrarg* arg);
void mpcons10_run(mp_thrarg* arg);
void mpcons11_run(mp_thrarg* arg);
void mpcons12_run(mp_thrarg* arg);
void mpcons13_run(mp_thrarg* arg);
void mpcons14_run(mp_thrarg* arg);
void mpcons15_run(mp_thrarg* arg);
void mpcons16_run(mp_thrarg* arg);
void mpcons17_run(mp_thrarg* arg);

// ---------------------------------------------------------------------------
// What the driver asks of a case before it launches it (caseno 1 to 17).

// The most threads the case runs with: beyond it the side stores of
// different threads would share bytes or land on ring locations. Every case
// is at most 255 (the progress area has a word for ids 1 to 255).
//   "MP Cons4", "MP Cons5": linesize - 8
//   "MP Cons6", "MP Cons11", "MP Cons13", "MP Cons14", "MP Cons16": linesize
//   "MP Cons7": linesize / 2        "MP Cons12": linesize / 8
//   every other case: 255
// The driver launches min(num_selected, limit) workers, the first ones of
// the selection. A case also enforces it itself: a worker whose ordinal is
// at or above the limit leaves at once, before it touches anything shared.
int mpcons_case_thread_limit(int caseno, int linesize);

// The number of threads a case runs with for num_selected selected CPUs:
// min(num_selected, limit). Every worker of the case uses it as n.
int mpcons_case_threads(int caseno, int num_selected, int linesize);

// Bytes the case touches past bufsize bytes from bufp (in either walking
// direction); the driver allocates bufsize plus these. Nothing is ever
// touched below bufp.
//   "MP Cons4": 2 x cachesize   "MP Cons6", "MP Cons7": 2 x linesize
//   "MP Cons11", "MP Cons12": 4 x cachesize
//   "MP Cons16", "MP Cons17": linesize           every other case: 0
uint32_t mpcons_case_extra_bytes(int caseno, int linesize, int cachesize);

// Size asked of cons_getprivatemem by each thread of the case, 0 when the
// case has no private memory ("MP Cons8": bufsize + 2 x cachesize; "MP
// Cons9", "MP Cons17": 2 x linesize; "MP Cons10": 3 x cachesize).
uint32_t mpcons_case_private_size(int caseno, uint32_t bufsize, int linesize, int cachesize);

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

// One address computation per case (caseno 1 to 14; the list cases have
// their own below).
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
// The geometry of case caseno (1 to 14), through its case record.
mpcons_geom mpcons_case_geometry(int caseno, const mpcons_geom_in& in);

// Access size of iteration k of pass pass: "MP Cons1" to "MP Cons4" change
// it per iteration (1, 2, 4, 8, 1, ...), the others per pass.
uint32_t mpcons_case_access_size(int caseno, int pass, uint32_t k);

// List cases ("MP Cons15" to "MP Cons17"): the list area and the side
// location of iteration k with slot base base (unsigned: the base is up to
// 2^31 - 1 and base + k must wrap, not overflow). priv as above.
uintptr_t mpcons_list_area(int caseno, uintptr_t bufp, uint32_t linesize);
uintptr_t mpcons_list_side(int caseno, uintptr_t bufp, uintptr_t priv, uint32_t base, uint32_t k,
                           int id, uint32_t linesize);
// "MP Cons16" keeps the side bytes of different threads apart when more
// than 8 threads run: a drawn slot base is rounded down to a multiple of m,
// the smallest power of two with 8 x m >= n. Two ids then differ by less
// than 8 x m bytes while their slot bases differ by a multiple of 8 x m, so
// no two threads ever get the same byte. With up to 8 threads m is 1 and
// the base is used as drawn. "MP Cons17" (private lines) uses it as drawn.
uint32_t mpcons_list_slot_base(int caseno, uint32_t drawn, int n);

// ---------------------------------------------------------------------------
// Side values of step t for id information idinfo = (get_idsize (n) << 8)
// | id (the framework's cons_get_stbdata and cons_get_stwdata).
struct mpcons_side_values {
  uint32_t first;
  uint32_t second;
};
// One byte ("MP Cons4" to "MP Cons6", "MP Cons8", "MP Cons9", "MP Cons13",
// "MP Cons14", "MP Cons16", "MP Cons17"); two bytes, step and its
// complement ("MP Cons7", "MP Cons10", "MP Cons11"); two words that also
// carry the low 21 bits of the ring location ("MP Cons12").
mpcons_side_values mpcons_case_side_values(int caseno, uint32_t t, int idinfo, uintptr_t ring);

// ---------------------------------------------------------------------------
// Test hook: when set, every worker of a case calls it once per iteration
// after the iteration's end barrier and its restore, with the case, the
// worker's id and the iteration index. Null in the program.
extern void (*mpcons_iteration_hook)(int caseno, int id, uint32_t k);
