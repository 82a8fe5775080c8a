// The memory this process may still use: MemAvailable of /proc/meminfo and
// the headroom of the process's memory cgroup (v2: memory.max minus
// memory.current; v1: memory.limit_in_bytes minus memory.usage_in_bytes),
// read below a root that tests can point at a fixture directory laid out as
// / is (proc/meminfo, proc/self/cgroup, sys/fs/cgroup/...).
#pragma once

#include <cstdint>

struct platform_memory {
  int64_t available;        // MemAvailable in bytes; -1 when it cannot be read
  int64_t cgroup_headroom;  // smallest limit minus usage of the process's cgroup and
                            // its ancestors, at least 0; -1 when no limit is set
};

// Reads both. Every cgroup level from the process's own up to the root of
// the hierarchy counts: a limit on a parent binds the children too. The
// unified hierarchy is looked for at sys/fs/cgroup and, on hybrid
// systems, sys/fs/cgroup/unified; version 1 at sys/fs/cgroup/memory.
platform_memory platform_memory_read();

// The smaller of the two that are known; -1 when neither is.
int64_t platform_memory_usable();
// The same from one reading (MemAvailable moves between two readings).
int64_t platform_memory_usable_of(const platform_memory& m);

// The root the files are read under; null restores "/".
void platform_set_memory_root(const char* root);
