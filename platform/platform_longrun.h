// What a long run needs of Linux besides the tests themselves: a small file
// that survives a reset of the machine, whether an output is a terminal,
// the threads of the process, and the retest child that dies with kaltor.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Replaces path with the n bytes of data so that it is never seen half
// written, and puts it on disk: writes path.tmp (tmp names it, built by the
// caller), fdatasync, renames it over path and syncs the directory. Uses
// only async-signal-safe calls (open, write, fdatasync, rename, fsync,
// close), so an exit hook may call it. Returns 0 or an error number.
int platform_replace_file_synced(const char* path, const char* tmp, const char* data, size_t n);

// Whether fd is a terminal.
bool platform_is_terminal(int fd);

// Threads of this process now (/proc/self/task), -1 when it cannot be read.
int platform_thread_count();

// In a child of fork: end with SIGKILL when the parent ends, and end at
// once if it has already ended.
void platform_die_with_parent(pid_t parent);
