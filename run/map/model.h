// What the parts of the hand-off map share (model.cc): the topology groups,
// the orders of the axes, the matrix of one-way times, the rounds of disjoint
// pairs, and the form of what the analysis finds. Each part includes this
// header and its own; map.cc alone includes them all and runs them in turn:
//   measure.h   the measurement of the pairs, round by round
//   analysis.h  the groups, bands and outliers
//   output.h    the text matrix and the JSON record
//   svg.h       the heat map
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform_topology.h"

// ---------------------------------------------------------------------------
// Topology.

// The groups of pairs, by the closest thing the two CPUs share.
enum kaltor_map_share {
  KALTOR_MAP_SMT = 0,  // one core (SMT siblings)
  KALTOR_MAP_L2,       // one L2, not one core
  KALTOR_MAP_L3,       // one L3, not one L2
  KALTOR_MAP_PACKAGE,  // one package, not one L3
  KALTOR_MAP_APART,    // different packages (or nothing known)
  KALTOR_MAP_NSHARES
};
// "SMT siblings", "same L2", "same L3", "same package", "different packages".
extern const char* const kaltor_map_share_names[KALTOR_MAP_NSHARES];

int kaltor_map_share_of(const platform_cpu_place& a, const platform_cpu_place& b);
// Sorts places into topology order: package, L3, L2, core, CPU id.
void kaltor_map_topology_order(std::vector<platform_cpu_place>* places);

// ---------------------------------------------------------------------------
// The order of the CPUs on the matrix's axes: the reported topology
// (package, L3, L2, core, id), or what was measured (blocks of CPUs that
// the fastest bands join, nested in the blocks of the slower ones).
enum kaltor_map_order_kind { KALTOR_MAP_ORDER_TOPOLOGY = 0, KALTOR_MAP_ORDER_MEASURED };
// "topology", "measured".
extern const char* const kaltor_map_order_names[2];

// The blocks of one band level: CPUs joined by the pairs of the bands whose
// times reach up to_ns (and of every faster band), each block numbered by
// its first matrix index.
struct kaltor_map_block_level {
  double up_to_ns;
  std::vector<int> of;  // of[i]: the block of matrix index i
};

// ---------------------------------------------------------------------------
// The matrix.

// One-way times of the pairs of n CPUs, in the order of places (topology
// order as measured; measured order once reordered). ns and spread
// are n x n, symmetric; the diagonal and a pair not measured hold NaN.
struct kaltor_map_matrix {
  int n = 0;
  std::vector<platform_cpu_place> places;
  std::vector<double> ns;      // the median of the round trips, halved
  std::vector<double> spread;  // their median absolute deviation, halved
  long round_trips = 0;        // round trips timed per pair
  int rounds = 0;              // rounds the pairs were measured in
  bool serial = false;         // one pair a round (--map-serial)
  double seconds = 0;          // the measurement, from the first thread to the last join
  int order = KALTOR_MAP_ORDER_TOPOLOGY;
  // In measured order, the blocks of each band level, finest first (empty
  // in topology order).
  std::vector<kaltor_map_block_level> blocks;

  double at(int i, int j) const { return ns[static_cast<size_t>(i) * n + j]; }
  double spread_at(int i, int j) const { return spread[static_cast<size_t>(i) * n + j]; }
  int cpu(int i) const { return places[i].cpu; }
};
// A matrix of n CPUs in this order, every pair not measured.
void kaltor_map_matrix_init(kaltor_map_matrix* m, const std::vector<platform_cpu_place>& places);
void kaltor_map_set(kaltor_map_matrix* m, int i, int j, double ns, double spread);
// The pairs (i < j) that hold a time.
int kaltor_map_pairs_measured(const kaltor_map_matrix& m);

// ---------------------------------------------------------------------------
// The rounds: disjoint pairs of matrix indices, the circle method's
// tournament of the signal method (every pair once in n - 1 rounds, n
// rounded up to even); serial: one pair a round, in the same order and
// orientation. The first index of a pair sends the token first.
struct kaltor_map_pair {
  int a;
  int b;
};
std::vector<std::vector<kaltor_map_pair>> kaltor_map_rounds(int n, bool serial);

// ---------------------------------------------------------------------------
// What the analysis finds.

struct kaltor_map_band {
  int pairs;
  double lo, hi, median;
};
struct kaltor_map_group {
  int share;  // kaltor_map_share
  int pairs;
  double median, mad;
  double typical_spread;  // the median of its pairs' spreads
  std::vector<kaltor_map_band> bands;
};
struct kaltor_map_outlier {
  int i, j;  // matrix indices, i < j
  double ns;
  int share;
  double median;  // the median it was judged against: its band's
  double mad;     // and the deviation (at least the typical spread)
};
struct kaltor_map_findings {
  std::vector<kaltor_map_group> groups;  // groups with pairs, in share order
  std::vector<kaltor_map_outlier> outliers;
  std::vector<std::string> notices;
};

// The median of v, and the median absolute deviation from median.
double kaltor_map_median(std::vector<double> v);
double kaltor_map_mad(const std::vector<double>& v, double median);
