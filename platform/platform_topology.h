// Where each CPU sits, as sysfs tells it: the package, the core (its SMT
// siblings), and the L2 and L3 it shares with other CPUs. The CPU-pair
// hand-off map groups pairs by what they share and orders CPUs by it.
#pragma once

// The place of one CPU. Every domain is named by the lowest CPU id of its
// list in sysfs (thread_siblings_list, the cache index's shared_cpu_list),
// so two CPUs share a core, an L2 or an L3 exactly when their keys are
// equal. -1: sysfs does not say (no such file, or a list that is no list),
// and the CPU then shares that level with no other.
struct platform_cpu_place {
  int cpu;
  int package;  // topology/physical_package_id
  int l3;       // cache/index*/ of level 3 (not an instruction cache)
  int l2;       // the same for level 2
  int core;     // topology/thread_siblings_list
};

// The places of n CPUs, read under root (a directory laid out as
// /sys/devices/system/cpu; null: the device tree's root, di_sysfs_root()).
// Returns how many of them have anything in sysfs at all; the others get
// -1 everywhere.
int platform_cpu_places(const char* root, const int* cpus, int n, platform_cpu_place* out);

// The lowest CPU id of a sysfs CPU list ("0-3,8,10-11"), or -1 when the
// text is empty or not such a list.
int platform_cpu_list_lowest(const char* text);
