// How busy the CPUs are with work of other processes: the per-CPU time
// counters and the runnable task count of /proc/stat, read below a root
// that tests can point at a fixture directory laid out as / is.
#pragma once

#include <cstdint>

struct platform_cpu_times {
  bool present;   // the CPU has a cpuN line
  uint64_t busy;  // user + nice + system + irq + softirq + steal, in ticks
  uint64_t total; // busy + idle + iowait
};

// One reading of proc/stat: times[id] for the CPUs 0 .. n - 1 (absent CPUs
// are not present) and the runnable tasks (procs_running, -1 when the line
// is missing). Returns 0, or -1 with errno when the file cannot be read.
int platform_cpu_times_read(platform_cpu_times* times, int n, int* procs_running);

// The busy share of each of the n CPUs ids[] over interval_ms: busy[i] in
// 0 .. 1, or -1 where the CPU has no line or no tick passed. *procs_running
// is the larger count of the two readings (it counts this thread too).
// Returns 0, or -1 with errno when /proc/stat cannot be read.
// Under a fixture root the second reading is proc/stat.1 when that file
// exists, so that a fixture holds both readings.
int platform_cpu_busy(const int* ids, int n, int interval_ms, double* busy, int* procs_running);

// The root the files are read under; null restores "/".
void platform_set_cpuload_root(const char* root);

// The ticks of the n CPUs ids[] summed, from one reading of proc/stat (CPUs
// without a line add nothing): the work done on them (user + nice + system
// + irq + softirq), the time the hypervisor ran something else on them
// (steal, the 8th field: no work of this machine's), and all their time
// (work + idle + iowait + steal). Async-signal-safe: open, read and close
// into a static buffer, no allocation, so that the ending of a run may call
// it from a signal handler. Returns 0, or -1 when the file cannot be read
// or holds none of the CPUs. Not reentrant.
struct platform_cpu_tick_sums {
  uint64_t busy;
  uint64_t steal;
  uint64_t total;
};
int platform_cpu_ticks(const int* ids, int n, platform_cpu_tick_sums* sums);
