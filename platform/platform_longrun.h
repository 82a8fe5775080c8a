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

// Whether a new file can be made at path now, as the writers above make
// it: 0, or the error number (EISDIR for a directory; what creating a file
// beside it gave: ENOENT for a missing directory, EACCES, EROFS, and the
// error of a file system that takes no files, such as /proc). Creates a
// probe file beside path and removes it.
int platform_file_can_be_created(const char* path);

// Whether fd is a terminal.
bool platform_is_terminal(int fd);

// Threads of this process now (/proc/self/task), -1 when it cannot be read.
int platform_thread_count();

// In a child of fork: end with SIGKILL when the parent ends, and end at
// once if it has already ended.
void platform_die_with_parent(pid_t parent);
