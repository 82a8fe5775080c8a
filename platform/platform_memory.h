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

// ---------------------------------------------------------------------------
// Memory in 2 MiB pages. The E-cache is physically indexed: two addresses
// one cache size apart fall into the same set for certain only when their
// physical addresses differ by that much too, which a 2 MiB page guarantees
// within it and 4 KiB pages only by chance.

#include <cstddef>

constexpr size_t platform_huge_page_size = size_t{2} << 20;

// Maps length bytes (a whole number of pages) of zero-filled anonymous
// private memory starting on a 2 MiB boundary and asks for transparent huge
// pages over it. Every thread of the process shares it. The kernel can back
// with a 2 MiB page only a 2 MiB extent that lies wholly inside the mapping;
// the rest is in 4 KiB pages. Unmapped with munmap (address, length) like
// any mapping. Returns the address, or null with errno when mmap fails;
// *advice (may be null) receives 0 when the huge-page advice was taken, else
// its error number.
void* platform_map_huge(size_t length, int* advice);

// The advice step of platform_map_huge: 0 or an error number. The default
// is madvise (MADV_HUGEPAGE); a test may put in one that refuses. Null
// restores the default.
typedef int (*platform_huge_advise_fn)(void* address, size_t length);
void platform_set_huge_advise_hook(platform_huge_advise_fn hook);

// Bytes of [address, address + length) the kernel backs with huge pages:
// AnonHugePages of every mapping of proc/self/smaps (below the memory root)
// that overlaps the range, each bounded by the overlap. -1 when the file
// cannot be read.
int64_t platform_huge_bytes(const void* address, size_t length);

// Bytes of [address, address + length) in whole 2 MiB extents: what huge
// pages could back at most.
size_t platform_huge_extent_bytes(const void* address, size_t length);
