// The addresses of the memory-consistency cases: the worked examples of each
// case (first ring and side locations, steps and counts in both directions),
// the side values, the thread limits, and a check over every address each
// case of the case table computes that it stays inside its regions and that
// the side bytes of different threads never meet each other or a ring slot.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "mpcons_cases.h"
#include "mpcons_cases_frame.h"
#include "mpcons_util.h"
#include "test_mpcons_case_table.h"

namespace {

constexpr uintptr_t P = 0x10000000;  // bufp of the worked examples
constexpr uint32_t L = 64;
constexpr uint32_t C = 4096;

mpcons_geom_in input(uint32_t bufsize, int id, int n, uint32_t k, uint32_t size, bool rev,
                     uintptr_t priv = 0, uint32_t cache = C, uint32_t line = L) {
  mpcons_geom_in in = {};
  in.bufp = P;
  in.bufsize = bufsize;
  in.linesize = line;
  in.cachesize = cache;
  in.id = id;
  in.n = n;
  in.k = k;
  in.size = size;
  in.reverse = rev;
  in.priv = priv;
  return in;
}

// ---------------------------------------------------------------------------
// Thread limits and the driver's numbers.

TEST(MpconsCaseLimits, LimitsFor64ByteLines) {
  // "MP Cons1", "MP Cons2", ...
  const int expect[] = {255, 255, 255, 56, 56, 64,  32, 255, 255,
                        255, 64,  8,   64, 64, 255, 64, 255};
  for (int k = 1; k <= int(std::size(expect)); k++)
    EXPECT_EQ(mpcons_case_thread_limit(cons(k), 64), expect[k - 1]) << k;
}

TEST(MpconsCaseLimits, NeverAbove255AndLowersTheLaunch) {
  for (const mpcons_case* c : mpcons_case_table) {
    EXPECT_LE(mpcons_case_thread_limit(*c, 1024), 255) << c->name;
    EXPECT_GE(mpcons_case_thread_limit(*c, 8), 1) << c->name;
  }
  EXPECT_EQ(mpcons_case_threads(cons(12), 15, 64), 8);  // 15 CPUs, Cons12: the first 8
  EXPECT_EQ(mpcons_case_threads(cons(12), 2, 64), 2);
  EXPECT_EQ(mpcons_case_threads(cons(4), 300, 64), 56);
  EXPECT_EQ(mpcons_case_threads(cons(1), 300, 64), 255);
}

TEST(MpconsCaseLimits, PrivateSizesAndAccessSizes) {
  EXPECT_EQ(mpcons_case_private_size(cons(8), 5 * C, L, C), 5 * C + 2 * C);
  EXPECT_EQ(mpcons_case_private_size(cons(9), 5 * C, L, C), 2 * L);
  EXPECT_EQ(mpcons_case_private_size(cons(10), 5 * C, L, C), 3 * C);
  EXPECT_EQ(mpcons_case_private_size(cons(17), 5 * C, L, C), 2 * L);
  for (int k : {1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14, 15, 16})
    EXPECT_EQ(mpcons_case_private_size(cons(k), 5 * C, L, C), 0u) << k;
  // Per iteration for Cons1 to Cons4: 1, 2, 4, 8, 1; per pass for the others.
  const uint32_t per_iter[5] = {1, 2, 4, 8, 1};
  for (uint32_t i = 0; i < 5; i++) {
    for (int k = 1; k <= 4; k++) EXPECT_EQ(mpcons_case_access_size(cons(k), 1, i), per_iter[i]);
    for (int k = 5; k <= 14; k++) EXPECT_EQ(mpcons_case_access_size(cons(k), 1, i), 1u);
    EXPECT_EQ(mpcons_case_access_size(cons(15), 1, i), 0u);
  }
  EXPECT_EQ(mpcons_case_access_size(cons(5), 2, 0), 2u);
  EXPECT_EQ(mpcons_case_access_size(cons(5), 5, 0), 1u);
}

// ---------------------------------------------------------------------------
// Worked examples per case: first ring and side locations, steps, counts.

struct geom_row {
  int caseno;
  bool rev;
  uint32_t k;
  uint32_t size;
  int id;
  uint32_t blocks;
  uintptr_t first;  // offset from P
  intptr_t step;
  uint64_t count;
  intptr_t side1;    // offset from P (or from priv when the case has one); -1 none
  intptr_t side2;    // -1 none
  uintptr_t second;  // offset of ring location 1
};

constexpr uintptr_t PRIV = 0x20000000;  // an address congruent to P modulo C

class MpconsGeometry : public ::testing::TestWithParam<geom_row> {};

TEST_P(MpconsGeometry, WorkedAddresses) {
  const geom_row& r = GetParam();
  const mpcons_case& c = cons(r.caseno);
  const bool has_priv = mpcons_case_private_size(c, r.blocks * C, L, C) != 0;
  mpcons_geom_in in = input(r.blocks * C, r.id, 2, r.k, r.size, r.rev, has_priv ? PRIV : 0);
  mpcons_geom g = c.geometry(in);
  // The side locations of the cases with private memory lie in it.
  const uintptr_t side_base = has_priv ? PRIV : P;
  EXPECT_EQ(g.first, P + r.first);
  EXPECT_EQ(g.step, r.step);
  EXPECT_EQ(mpcons_geom_count(g), r.count);
  if (r.count > 1) {
    EXPECT_EQ(mpcons_geom_ring(g, 1), P + r.second);
  }
  if (r.side1 < 0) {
    EXPECT_EQ(g.side1, 0u);
  } else {
    EXPECT_EQ(g.side1, side_base + uintptr_t(r.side1));
    EXPECT_EQ(mpcons_geom_side(g, 0), side_base + uintptr_t(r.side1));
  }
  if (r.side2 < 0) {
    EXPECT_EQ(g.side2, 0u);
  } else {
    EXPECT_EQ(g.side2, side_base + uintptr_t(r.side2));
  }
}

// One cache size is 4096 bytes = 64 lines of 64 bytes.
constexpr uint32_t S1 = C, S2 = 2 * C, S3 = 3 * C;
INSTANTIATE_TEST_SUITE_P(
    Cases, MpconsGeometry,
    ::testing::Values(
        // Cons1: every location of the size; reverse from bufsize - size.
        geom_row{1, false, 0, 1, 1, 1, 0, 1, S1, -1, -1, 1},
        geom_row{1, true, 0, 1, 1, 1, S1 - 1, -1, S1, -1, -1, S1 - 2},
        geom_row{1, false, 3, 8, 1, 1, 0, 8, S1 / 8, -1, -1, 8},
        geom_row{1, true, 3, 8, 1, 1, S1 - 8, -8, S1 / 8, -1, -1, S1 - 16},
        // Cons2: line position by line position, across the blocks.
        geom_row{2, false, 0, 1, 1, 2, 0, C, 64 * 2, -1, -1, C},
        geom_row{2, false, 1, 2, 2, 2, 8, C, 64 * 2, -1, -1, 8 + C},
        geom_row{2, true, 0, 1, 1, 2, S2 - L, -intptr_t(C), 64 * 2, -1, -1, S2 - L - C},
        // Cons3: line after line.
        geom_row{3, false, 2, 4, 1, 1, 16, L, S1 / L, -1, -1, 16 + L},
        geom_row{3, true, 2, 4, 1, 1, 16 + S1 - L, -intptr_t(L), S1 / L, -1, -1, 16 + S1 - 2 * L},
        // Cons4: side one cache size and (id + 7) mod L above the ring location.
        geom_row{4, false, 0, 1, 1, 2, 0, C, 128, C + 8, -1, C},
        geom_row{4, false, 1, 2, 2, 2, 8, C, 128, 8 + C + 9, -1, 8 + C},
        geom_row{4, true, 0, 1, 1, 2, S2 - L, -intptr_t(C), 128, S2 - L + C + 8, -1, S2 - L - C},
        // Cons5: the next slot of the same line; k = 7 wraps to byte 0.
        geom_row{5, false, 0, 1, 1, 1, 0, L, 64, 8, -1, L},
        geom_row{5, false, 0, 1, 3, 1, 0, L, 64, 10, -1, L},
        geom_row{5, false, 7, 1, 1, 1, 56, L, 64, 0, -1, 56 + L},
        geom_row{5, true, 7, 1, 1, 1, 56 + S1 - L, -intptr_t(L), 64, S1 - L, -1, 56 + S1 - 2 * L},
        // Cons6: ring above the first line; side bytes 0.. of the first line,
        // in reverse mode in the line after the ring memory.
        geom_row{6, false, 0, 1, 1, 1, L, L, 64, 0, -1, 2 * L},
        geom_row{6, false, 0, 1, 4, 1, L, L, 64, 3, -1, 2 * L},
        geom_row{6, true, 0, 1, 1, 1, S1, -intptr_t(L), 64, S1 + L, -1, S1 - L},
        // Cons7: halfword id - 1 of the first line.
        geom_row{7, false, 0, 1, 4, 1, L, L, 64, 6, -1, 2 * L},
        geom_row{7, true, 1, 1, 2, 1, S1 + 8, -intptr_t(L), 64, S1 + L + 10, -1, S1 + 8 - L},
        // Cons8: private memory at the ring location's offset.
        geom_row{8, false, 2, 1, 1, 11, 16, L, 11 * 64, 16, -1, 16 + L},
        geom_row{8, true, 2, 1, 1, 11, 16 + 11 * C - L, -intptr_t(L), 11 * 64, 16 + 11 * C - L, -1,
                 16 + 11 * C - 2 * L},
        // Cons9: fixed private slot in both directions.
        geom_row{9, false, 3, 1, 1, 3, 24, L, 3 * 64, 24, -1, 24 + L},
        geom_row{9, true, 3, 1, 1, 3, 24 + S3 - L, -intptr_t(L), 3 * 64, 24, -1, 24 + S3 - 2 * L},
        // Cons10: two private bytes one cache size apart.
        geom_row{10, true, 1, 1, 2, 3, 8 + S3 - L, -intptr_t(L), 3 * 64, 8, 8 + C, 8 + S3 - 2 * L},
        // Cons11: ring above two cache sizes; side bytes in the first line of
        // blocks 0 and 1, in reverse mode past the ring memory.
        geom_row{11, false, 0, 1, 1, 1, 2 * C, L, 64, 0, C, 2 * C + L},
        geom_row{11, true, 0, 1, 2, 1, 2 * C + S1 - L, -intptr_t(L), 64, S1 + 2 * C + 1,
                 S1 + 3 * C + 1, 2 * C + S1 - 2 * L},
        // Cons12: id 1 at bufp and bufp + 8, id 4 at bufp + 48 and + 56.
        geom_row{12, false, 0, 1, 1, 3, 2 * L, L, 3 * 64, 0, 8, 3 * L},
        geom_row{12, false, 0, 1, 4, 3, 2 * L, L, 3 * 64, 48, 56, 3 * L},
        geom_row{12, true, 0, 1, 4, 3, 2 * L + S3 - L, -intptr_t(L), 3 * 64, S3 + 2 * L + 48,
                 S3 + 2 * L + 56, 2 * L + S3 - 2 * L},
        // Cons13: every second line from the first, side in the following line.
        geom_row{13, false, 1, 1, 2, 1, 8, 2 * L, 32, L + 9, -1, 8 + 2 * L},
        geom_row{13, true, 1, 1, 2, 1, 8 + S1 - 2 * L, -2 * intptr_t(L), 32, S1 - L + 9, -1,
                 8 + S1 - 4 * L},
        // Cons14: every second line from the second, side in the preceding line.
        geom_row{14, false, 1, 1, 2, 1, L + 8, 2 * L, 32, 9, -1, 3 * L + 8},
        geom_row{14, true, 1, 1, 2, 1, L + 8 + S1 - 2 * L, -2 * intptr_t(L), 32, S1 - 2 * L + 9, -1,
                 8 + S1 - 3 * L}));

TEST(MpconsGeometryEdges, EmptyWalks) {
  // Cons1 with a size above bufsize visits nothing, forward and reverse.
  for (bool rev : {false, true}) {
    mpcons_geom_in in = input(4, 1, 2, 3, 8, rev);
    EXPECT_EQ(mpcons_geom_count(mpcons1_geometry(in)), 0u);
  }
  // Cons2 with bufsize below the cache size visits nothing.
  EXPECT_EQ(mpcons_geom_count(mpcons2_geometry(input(C / 2, 1, 2, 0, 1, false))), 0u);
}

TEST(MpconsGeometryEdges, Cons2VisitsAtMost1000LinePositions) {
  const uint32_t big = 128 * 1024;  // 2048 lines per cache size
  mpcons_geom g = mpcons2_geometry(input(2 * big, 1, 2, 0, 1, false, 0, big));
  EXPECT_EQ(g.rows, 1000u);
  EXPECT_EQ(g.per_row, 2u);
  EXPECT_EQ(mpcons_geom_ring(g, 1999), P + 999 * L + big);
}

TEST(MpconsGeometryEdges, StepNumbers) {
  // Cons1: the bytes walked so far; Cons2: 1, 2, ... across line positions.
  EXPECT_EQ(mpcons1_geometry(input(C, 1, 2, 2, 4, false)).step_inc, 4u);
  EXPECT_EQ(mpcons2_geometry(input(2 * C, 1, 2, 0, 1, false)).step_inc, 1u);
  EXPECT_EQ(mpcons4_geometry(input(2 * C, 1, 2, 0, 1, true)).side_delta, intptr_t(C + 8));
}

// ---------------------------------------------------------------------------
// Side values.

TEST(MpconsSideValues, TwoThreadsId1) {
  const int idinfo = (get_idsize(2) << 8) | 1;
  EXPECT_EQ(idinfo, (2 << 8) | 1);
  // 5, 9, 13, ..., 253, then 1, 5, ... again: a period of 64 steps.
  for (uint32_t t = 1; t <= 130; t++)
    EXPECT_EQ(mpcons_case_side_values(cons(5), t, idinfo, 0).first, ((t << 2) | 1) & 0xFF) << t;
  EXPECT_EQ(mpcons_case_side_values(cons(4), 1, idinfo, 0).first, 5u);
  EXPECT_EQ(mpcons_case_side_values(cons(4), 2, idinfo, 0).first, 9u);
  EXPECT_EQ(mpcons_case_side_values(cons(4), 3, idinfo, 0).first, 13u);
  EXPECT_EQ(mpcons_case_side_values(cons(4), 63, idinfo, 0).first, 253u);
  EXPECT_EQ(mpcons_case_side_values(cons(4), 64, idinfo, 0).first, 1u);
  // Cons7, Cons10, Cons11: the step and its complement, 5 and 0xF9.
  for (int k : {7, 10, 11}) {
    mpcons_side_values v = mpcons_case_side_values(cons(k), 1, idinfo, 0);
    EXPECT_EQ(v.first, 5u) << k;
    EXPECT_EQ(v.second, 0xF9u) << k;
  }
  // Cons12: the words carry the low 21 bits of the ring location.
  mpcons_side_values w = mpcons_case_side_values(cons(12), 1, idinfo, P + 0x12345);
  EXPECT_EQ(w.first, cons_get_stwdata(1, uint32_t(idinfo), uint32_t(P + 0x12345)));
  EXPECT_EQ(w.first & 0x1FFFFF, 0x12345u);
  EXPECT_EQ(w.second, cons_get_stwdata(~1u, uint32_t(idinfo), uint32_t(P + 0x12345)));
  EXPECT_NE(mpcons_case_side_values(cons(12), 1, idinfo, P + 0x40).first, w.first);
}

// ---------------------------------------------------------------------------
// List cases.

TEST(MpconsListCases, AreasAndSideBytes) {
  EXPECT_EQ(mpcons_list_area(cons(15), P, L), P);
  EXPECT_EQ(mpcons_list_area(cons(16), P, L), P + L);
  EXPECT_EQ(mpcons_list_area(cons(17), P, L), P + L);
  EXPECT_EQ(mpcons_list_side(cons(15), P, 0, 0, 0, 1, L), 0u);
  EXPECT_EQ(mpcons_list_side(cons(16), P, 0, 0, 0, 1, L), P);
  EXPECT_EQ(mpcons_list_side(cons(16), P, 0, 0, 2, 3, L), P + 18);
  EXPECT_EQ(mpcons_list_side(cons(16), P, 0, 5, 2, 3, L), P + ((8 * 7 + 2) & 63));
  EXPECT_EQ(mpcons_list_side(cons(17), P, PRIV, 1, 0, 2, L), PRIV + 9);
  // The slot base is up to 2^31 - 1: base + k wraps as unsigned arithmetic.
  EXPECT_EQ(mpcons_list_side(cons(16), P, 0, 0xFFFFFFFFu, 1, 1, L), P);
  EXPECT_EQ(mpcons_list_side(cons(16), P, 0, 0x7FFFFFFFu, 4, 1, L),
            P + ((8u * 0x80000003u) & 63));
}

TEST(MpconsListCases, Cons16SideBytesStayApartWithMoreThan8Threads) {
  const mpcons_case& c16 = cons(16);
  EXPECT_EQ(mpcons_list_slot_base(c16, 0x1235, 8), 0x1235u);  // up to 8 threads: as drawn
  EXPECT_EQ(mpcons_list_slot_base(c16, 0x1235, 9), 0x1234u);
  EXPECT_EQ(mpcons_list_slot_base(c16, 0x1237, 15), 0x1236u);
  EXPECT_EQ(mpcons_list_slot_base(c16, 0x1237, 17), 0x1234u);
  EXPECT_EQ(mpcons_list_slot_base(cons(17), 0x1237, 15), 0x1237u);  // private lines: as drawn
  std::mt19937 gen(7);
  for (int n : {2, 8, 9, 15, 16, 33, 64}) {
    for (int round = 0; round < 2000; round++) {
      for (uint32_t k = 0; k < 5; k++) {
        std::set<uintptr_t> seen;
        for (int id = 1; id <= n; id++) {
          uint32_t base = mpcons_list_slot_base(c16, gen() & 0x7FFFFFFF, n);
          uintptr_t s = mpcons_list_side(c16, P, 0, base, k, id, L);
          ASSERT_GE(s, P);
          ASSERT_LT(s, P + L);
          ASSERT_TRUE(seen.insert(s).second) << "n " << n << " id " << id;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Every address of every case, in both directions: inside the regions, and
// the side bytes of different threads apart from each other and from the
// ring slots.

struct touched {
  uintptr_t lo, hi;  // [lo, hi)
  int id;
};

int side_width(const mpcons_case& c) {
  switch (c.side) {
    case mpcons_side_kind::st1b_ld1b:
    case mpcons_side_kind::st2b_ld2b:
      return 1;
    case mpcons_side_kind::st2b_ld1h:
      return 2;
    case mpcons_side_kind::st2d_ld4w:
      return 8;
    case mpcons_side_kind::none:
      break;
  }
  return 0;
}

// The blocks the driver gives the case with mpcons_memsize 0 (its record's
// minimum), and two more.
std::vector<uint32_t> block_counts(const mpcons_case& c, int n) {
  const uint32_t m = uint32_t(mpcons_case_min_blocks(c, n));
  return {m, m + 1, m + 3};
}

// Checks one side location (width w) against its region and records it.
void check_side(const char* name, uintptr_t s, int w, int id, uintptr_t priv, uintptr_t pstart,
                uint32_t preg, uint32_t shared_end, bool record, std::vector<touched>* side) {
  ASSERT_EQ(s % uintptr_t(w), 0u) << "case " << name << ": unaligned side location";
  if (priv) {
    ASSERT_GE(s, pstart) << "case " << name << ": side below its private region";
    ASSERT_LE(s + w, pstart + preg) << "case " << name << ": side past its private region";
    return;
  }
  ASSERT_GE(s, P) << "case " << name << ": side below bufp";
  ASSERT_LE(s + w, P + shared_end)
      << "case " << name << " id " << id << ": side byte past the extra bytes";
  if (record) side->push_back({s, s + w, id});
}

// Every ring and side byte of every thread over one iteration: inside the
// regions; then the side bytes of different threads apart and clear of
// every ring slot.
void check_case(const mpcons_case& c, uint32_t line, uint32_t cache, int n, bool rev,
                uint32_t blocks, uint32_t k, int pass) {
  const char* name = c.name;
  SCOPED_TRACE(::testing::Message() << "case " << name << " line " << line << " cache " << cache
                                    << " n " << n << (rev ? " reverse" : " forward") << " blocks "
                                    << blocks << " k " << k << " pass " << pass);
  const uint32_t bufsize = blocks * cache;
  const uint32_t extra = mpcons_case_extra_bytes(c, int(line), int(cache));
  const uint32_t psize = mpcons_case_private_size(c, bufsize, int(line), int(cache));
  const uint32_t preg = std::max(psize, 2 * cache);  // cons_getprivatemem maps at least 2C
  const uint32_t size = mpcons_case_access_size(c, pass, k);
  const int w = side_width(c);
  std::vector<touched> ring, side;
  for (int id = 1; id <= n; id++) {
    // Each thread's private region, with the address cons_getprivatemem
    // returns at either end of its range: one or almost two cache sizes in.
    const uintptr_t pstart = 0x70000000 + uintptr_t(id) * 0x1000000;
    for (uintptr_t into : {uintptr_t(cache), uintptr_t(2 * cache - 4096)}) {
      const uintptr_t priv = psize ? pstart + into : 0;
      const bool record = into == cache;
      const mpcons_geom g = c.geometry(input(bufsize, id, n, k, size, rev, priv, cache, line));
      ASSERT_GE(g.ring_start, P);
      ASSERT_LE(g.ring_start + bufsize, P + bufsize + extra);
      const uint64_t count = mpcons_geom_count(g);
      for (uint64_t i = 0; i < count; i++) {
        const uintptr_t r = mpcons_geom_ring(g, i);
        ASSERT_EQ(r % size, 0u) << "unaligned ring location";
        ASSERT_GE(r, g.ring_start) << "ring below its memory";
        ASSERT_LE(r + size, g.ring_start + bufsize) << "ring past its memory";
        if (id == 1 && record) ring.push_back({r - r % 8, r - r % 8 + 8, 0});  // its 8-byte slot
        if (w && g.side_moves) {
          const uintptr_t s = mpcons_geom_side(g, i);
          check_side(name, s, w, id, priv, pstart, preg, bufsize + extra, record, &side);
          if (g.side2)
            check_side(name, s + (g.side2 - g.side1), w, id, priv, pstart, preg, bufsize + extra,
                       record, &side);
        }
        if (::testing::Test::HasFatalFailure()) return;
      }
      if (w && !g.side_moves && count > 0) {
        check_side(name, g.side1, w, id, priv, pstart, preg, bufsize + extra, record, &side);
        if (g.side2)
          check_side(name, g.side2, w, id, priv, pstart, preg, bufsize + extra, record, &side);
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  std::sort(side.begin(), side.end(),
            [](const touched& a, const touched& b) { return a.lo < b.lo; });
  for (size_t i = 1; i < side.size(); i++) {
    if (side[i].lo < side[i - 1].hi && side[i].id != side[i - 1].id) {
      ADD_FAILURE() << "ids " << side[i - 1].id << " and " << side[i].id
                    << " share the side byte at bufp + " << side[i].lo - P;
      return;
    }
  }
  std::sort(ring.begin(), ring.end(),
            [](const touched& a, const touched& b) { return a.lo < b.lo; });
  for (const touched& s : side) {
    auto it = std::upper_bound(ring.begin(), ring.end(), s.lo,
                               [](uintptr_t v, const touched& t) { return v < t.lo; });
    if (it != ring.begin() && std::prev(it)->hi > s.lo) {
      ADD_FAILURE() << "id " << s.id << ": side byte at bufp + " << s.lo - P
                    << " in the ring slot at bufp + " << std::prev(it)->lo - P;
      return;
    }
  }
}

TEST(MpconsAddressRange, EveryCaseStaysInItsRegionsBothWays) {
  for (uint32_t line : {64u, 128u}) {
    for (uint32_t cache : {8192u, 16384u}) {
      for (const mpcons_case* c : mpcons_case_table) {
        if (c->kind != mpcons_case_kind::ring) continue;
        const int limit = mpcons_case_thread_limit(*c, int(line));
        std::vector<int> ns = {2, std::min(limit, 15)};
        if (limit < 255) ns.push_back(limit);  // the most threads the case runs with
        for (int n : ns) {
          for (bool rev : {false, true}) {
            const std::vector<uint32_t> blocks = block_counts(*c, std::min(n, 15));
            // Iterations through a whole line of slots and the wrap, on the
            // fewest blocks; a few on more blocks and a later pass.
            for (uint32_t k = 0; k < line / 8 + 2; k++) {
              check_case(*c, line, cache, n, rev, blocks[0], k, 1);
              if (HasFailure()) return;
            }
            for (uint32_t b : {blocks[1], blocks[2]}) {
              for (uint32_t k : {0u, 5u}) {
                check_case(*c, line, cache, n, rev, b, k, 4);
                if (HasFailure()) return;
              }
            }
          }
        }
      }
    }
  }
}

TEST(MpconsAddressRange, OneThreadBeyondTheLimitCollides) {
  // The limits are the points where the layout breaks: with one thread more
  // a side byte meets another thread's or a ring slot, or leaves the memory.
  // These are the ring cases with a limit from the line ("MP Cons4" to
  // "MP Cons7", "MP Cons11" to "MP Cons14").
  int limited = 0;
  for (const mpcons_case* c : mpcons_case_table) {
    if (c->kind != mpcons_case_kind::ring || mpcons_case_thread_limit(*c, 64) == 255) continue;
    limited++;
    const int n = mpcons_case_thread_limit(*c, 64) + 1;
    bool broke = false;
    for (bool rev : {false, true}) {
      ::testing::TestPartResultArray results;
      {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        check_case(*c, 64, 8192, n, rev, block_counts(*c, n)[0], 0, 1);
      }
      if (results.size() > 0) broke = true;
    }
    EXPECT_TRUE(broke) << "case " << c->name << " with " << n << " threads";
  }
  EXPECT_GT(limited, 0);
}

TEST(MpconsAddressRange, DriverGivesTheExtraBytes) {
  // The driver sizes each case with the same numbers (mpcons_size_case).
  tstdata rec = {};
  rec.cachesize = 8192;
  rec.linesize = 64;
  rec.mem_size = 0;
  for (const mpcons_case* c : mpcons_case_table) {
    mpcons_size_plan s = mpcons_size_case(*c, 2, &rec);
    EXPECT_GE(s.extra, mpcons_case_extra_bytes(*c, 64, 8192)) << c->name;
  }
}

TEST(MpconsAddressRange, ListCasesStayInTheirAreas) {
  for (const mpcons_case* c : mpcons_case_table) {
    if (c->kind != mpcons_case_kind::list) continue;
    const uint32_t bufsize = 8192;
    const uintptr_t area = mpcons_list_area(*c, P, L);
    EXPECT_GE(area, P);
    EXPECT_LE(area + bufsize, P + bufsize + mpcons_case_extra_bytes(*c, L, C));
    if (c->list.side != nullptr && mpcons_case_private_size(*c, bufsize, L, C) == 0) {
      // Side bytes in the test memory ("MP Cons16") lie in the first line,
      // below the list area.
      for (uint32_t base : {0u, 3u, 0x7FFFFFFFu})
        for (uint32_t k = 0; k < 9; k++)
          for (int id = 1; id <= 64; id++) {
            uintptr_t s =
                mpcons_list_side(*c, P, 0, mpcons_list_slot_base(*c, base, 64), k, id, L);
            EXPECT_GE(s, P);
            EXPECT_LT(s, area);
          }
    }
  }
}

}  // namespace
