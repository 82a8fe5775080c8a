// The map's measurement (measure.cc): a thread bound to each CPU, the
// pairs of a round handing a line back and forth at once, timed in batches.
#pragma once

#include <cstdint>
#include <vector>

#include "run/map/model.h"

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
