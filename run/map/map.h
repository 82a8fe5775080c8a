// The CPU-pair hand-off map (--map): how long one cache line takes to move
// between every pair of selected CPUs, grouped by what the topology says
// the two share, with the pairs and groups that do not fit it. A run of
// --map alone measures the map and nothing else; with --duration (or with
// classes named in -o) the map is the last step of the run.
#pragma once

#include "run/map/model.h"

// The options, as the command line set them: --map-serial, --map-strict,
// --map-svg and --map-order each imply --map.
struct kaltor_map_options {
  bool map;         // --map
  bool serial;      // --map-serial: one pair at a time
  bool strict;      // --map-strict: an outlier fails the run
  const char* svg;  // --map-svg FILE, or null
  int order;        // --map-order: KALTOR_MAP_ORDER_TOPOLOGY (default) or _MEASURED
};
extern kaltor_map_options kaltor_map_opts;

// Registers --map, --map-serial, --map-strict, --map-svg and --map-order
// (before test_init).
void kaltor_map_init();

// After test_init: the map's options as a whole. Creates the heat map's
// temporary file beside --map-svg FILE, so that a file that cannot be made
// is known before anything runs. 0, or 2 after a report of why not (the run
// then ends with status 2).
int kaltor_map_check();

// Whether --map (or one of the flags that imply it) was given.
bool kaltor_map_requested();

// Measures the map of the selected CPUs and reports it, in the order of
// --map-order: the text matrix, the groups, outliers and notices, the JSON
// record with -j, the heat map with --map-svg. Returns 0, or 1 when a pair
// did not answer or holds no time, a worker could not be started or bound,
// the heat map could not be written, or an outlier was found under
// --map-strict.
int kaltor_map_run();

// For tests: every option back to its default, a temporary file removed.
void kaltor_map_reset_for_test();

// What the last map reported found, for the run's metrics: its findings,
// its pairs and those that hold a time. False before a map was reported.
bool kaltor_map_last(kaltor_map_findings* f, int* pairs, int* pairs_measured);

// What the run does with a measured matrix (status: the measurement's):
// the findings, the report lines, the record, the heat map, and the verdict
// of --map-strict. Returns status, or 1 when a pair holds no time (8437
// names them), the heat map could not be written or an outlier fails the
// run.
int kaltor_map_report(const kaltor_map_matrix& m, int status);
