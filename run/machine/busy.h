// The busy-CPU check before a run: CPUs that something else already keeps
// busy give the test's workers less of their time, so the run says so
// before the first pass (or before the map), with each CPU's share.
#pragma once

// Measures the n CPUs over half a second and sends the notice when one is
// more than KALTOR_BUSY_SHARE busy. Returns how many are. The /proc root is
// platform_set_cpuload_root's.
constexpr double KALTOR_BUSY_SHARE = 0.30;
int kaltor_busy_check(const int* ids, int n);
