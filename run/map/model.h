// What the parts of the hand-off map share: the matrix of one-way times in
// topology order, what the analysis finds in it, and the procedures of each
// part: the measurement (kaltor_map_measure.cc), the groups, bands and
// outliers (kaltor_map_analysis.cc), the text matrix and JSON record
// (kaltor_map_output.cc), the heat map (kaltor_map_svg.cc), and the
// options and the run (kaltor_map.cc).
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
// The matrix.

// One-way times of the pairs of n CPUs, in topology order. ns and spread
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

  double at(int i, int j) const { return ns[static_cast<size_t>(i) * n + j]; }
  double spread_at(int i, int j) const { return spread[static_cast<size_t>(i) * n + j]; }
  int cpu(int i) const { return places[i].cpu; }
};
// A matrix of n CPUs in this order, every pair not measured.
void kaltor_map_matrix_init(kaltor_map_matrix* m, const std::vector<platform_cpu_place>& places);
void kaltor_map_set(kaltor_map_matrix* m, int i, int j, double ns, double spread);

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
// Measurement.

// How a pair is measured: batches of round trips, each timed as a whole
// (one clock read per batch, not per round trip), the first batches left
// out while the line settles.
struct kaltor_map_params {
  int batch;      // round trips a timed batch
  int samples;    // batches kept
  int warmup;     // batches before them
  int answer_ms;  // how long a thread waits for its partner's token
};
extern kaltor_map_params kaltor_map_params_used;

// The figures of one pair measured in one round (1-based).
struct kaltor_map_result {
  int a, b;  // indices into the CPU list
  double ns, spread;
  int round;
};
// Measures the pairs of each round in turn, the pairs of a round all at
// once, with a thread bound to each of cpus; appends each pair's figures
// to out as its round ends, and the time it took to *seconds. 0, or 1
// after the report of a worker that could not start or bind, or of a pair
// that did not answer in time (out then holds the rounds before).
int kaltor_map_measure_rounds(const std::vector<int>& cpus,
                              const std::vector<std::vector<kaltor_map_pair>>& rounds,
                              std::vector<kaltor_map_result>* out, double* seconds);
// Every pair of m's CPUs (m set up by kaltor_map_matrix_init), in the
// rounds of kaltor_map_rounds, into m.
int kaltor_map_measure(kaltor_map_matrix* m, bool serial);

// Test seam (no command-line option reaches it): when set, the answering
// thread of a pair hands its answer on through it instead of a plain store,
// so that a test can make a CPU that never answers. Chosen once per thread,
// before its loop.
typedef void (*kaltor_map_answer_fn)(void* line, uint16_t token);
extern kaltor_map_answer_fn kaltor_map_answer_hook;

// ---------------------------------------------------------------------------
// Analysis.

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

double kaltor_map_median(std::vector<double> v);
// The median absolute deviation from median.
double kaltor_map_mad(const std::vector<double>& v, double median);
kaltor_map_findings kaltor_map_analyse(const kaltor_map_matrix& m);

// ---------------------------------------------------------------------------
// Output.

// The text matrix, the groups, the outliers and the notices as report
// lines (the matrix and groups at the default level, outliers and notices
// as notices).
void kaltor_map_print(const kaltor_map_matrix& m, const kaltor_map_findings& f);
// The map record of -j (host, cpus, ns, spread_ns, groups, outliers,
// notices), written whole however many CPUs it has.
void kaltor_map_write_record(const kaltor_map_matrix& m, const kaltor_map_findings& f,
                             const char* host);
// JSON texts of the record's fields, for the record and for tests.
std::string kaltor_map_json_cpus(const kaltor_map_matrix& m);
std::string kaltor_map_json_matrix(const kaltor_map_matrix& m, bool spread);
std::string kaltor_map_json_groups(const kaltor_map_findings& f);
std::string kaltor_map_json_outliers(const kaltor_map_matrix& m, const kaltor_map_findings& f);
std::string kaltor_map_json_notices(const kaltor_map_findings& f);

// The heat map as an SVG document: CPUs in topology order on both axes, a
// cell per ordered pair, a colour scale with its legend in ns, outliers
// outlined, the host and date in the title.
std::string kaltor_map_svg(const kaltor_map_matrix& m, const kaltor_map_findings& f,
                           const char* host, const char* date);

// What the run does with a measured matrix (status: the measurement's):
// the findings, the report lines, the record, the heat map, and the verdict
// of --map-strict. Returns status, or 1 when the heat map could not be
// written or an outlier fails the run.
int kaltor_map_report(const kaltor_map_matrix& m, int status);
