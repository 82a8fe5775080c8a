// Lanes of CPUs for the test suite: the process's CPU set split so that the
// long end-to-end runs on disjoint CPUs can go at the same time without
// loading each other's CPUs. The set is split from its end into `lanes`
// pairs, lanes 1 to `lanes`; lane 0 ("wide") is what is left, at least two
// CPUs (the suite's configuration keeps four), and holds the unit tests. When
// the set is too small for that split, every lane is the whole set.
#pragma once

#include <sched.h>

#include <cstdlib>
#include <string>
#include <vector>

inline std::vector<int> cpu_lane_cpus(const std::vector<int>& cpus, int lanes, int lane) {
  const int n = static_cast<int>(cpus.size());
  if (lanes <= 0 || lane < 0 || lane > lanes || n < 2 * lanes + 2) return cpus;
  const int first = lane == 0 ? 0 : n - 2 * lane;
  const int last = lane == 0 ? n - 2 * lanes : first + 2;
  return std::vector<int>(cpus.begin() + first, cpus.begin() + last);
}

// Restricts the calling thread (and so what it starts) to its lane of the
// current CPU set; returns the lane's CPUs, empty on failure.
inline std::vector<int> cpu_lane_enter(int lanes, int lane) {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  std::vector<int> mine = cpu_lane_cpus(cpus, lanes, lane);
  cpu_set_t to;
  CPU_ZERO(&to);
  for (int c : mine) CPU_SET(c, &to);
  if (sched_setaffinity(0, sizeof to, &to) != 0) mine.clear();
  return mine;
}

// "LANES:LANE" as ctest hands it to the unit tests in KALTOR_TEST_LANE.
inline bool cpu_lane_parse(const char* s, int& lanes, int& lane) {
  if (s == nullptr) return false;
  char* end = nullptr;
  lanes = static_cast<int>(strtol(s, &end, 10));
  if (end == s || *end != ':') return false;
  const char* l = end + 1;
  lane = static_cast<int>(strtol(l, &end, 10));
  return end != l && *end == '\0' && lanes >= 0 && lanes <= 64 && lane >= 0 && lane <= lanes;
}

// Every kaltor the suite runs reads its kernel log from an empty fixture
// instead of the machine's /dev/kmsg (unless the caller already chose a
// source): a test must neither fail on a hardware-error line that another
// program wrote into the machine's log nor depend on that log. The tests of
// the kernel-log reading give their own fixture; the one test of the real
// log runs only when KALTOR_TEST_REAL_KMSG=1 is set.
// The same for the machine's boots: the boot id, btime and pstore come from
// a fixture of a quiet boot, and a stand-in journalctl that keeps no
// earlier boot comes first on PATH, so that no run that finds a state file
// of another boot reads the machine's pstore or journal. A test that gives
// KALTOR_TEST_BOOT_ROOT itself chooses its journalctl too.
inline void cpu_lane_quiet_kernel_log() {
#ifdef KALTOR_FIXTURES
  setenv("KALTOR_TEST_KMSG", KALTOR_FIXTURES "/kmsg-empty/kmsg", 0);
  if (getenv("KALTOR_TEST_BOOT_ROOT") == nullptr) {
    setenv("KALTOR_TEST_BOOT_ROOT", KALTOR_FIXTURES "/boot-quiet", 1);
    const char* path = getenv("PATH");
    const std::string bin = KALTOR_FIXTURES "/boot-quiet/bin";
    setenv("PATH", (bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  }
#endif
}
