// Synced state files, the terminal check, the thread count and the retest
// child's tie to its parent.
#include "platform_longrun.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The directory part of path ("." when none), into out.
void dir_of(const char* path, char* out, size_t size) {
  // Only the last slash counts: "/var/run/state" gives k = 8 and the directory "/var/run".
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    strncpy(out, ".", size);
  } else if (slash == path) {
    // For "/state" the slash is at offset 0, so the general branch would copy nothing and leave an
    // empty name instead of the root.
    strncpy(out, "/", size);
  } else {
    size_t k = static_cast<size_t>(slash - path);
    if (k >= size) k = size - 1;
    memcpy(out, path, k);
    out[k] = 0;
  }
  out[size - 1] = 0;
}

}  // namespace

int platform_file_can_be_created(const char* path) {
  struct stat st{};
  // A directory has to be caught here, since the probe beside it could succeed although no file
  // can be renamed over it.
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  char probe[4200];
  const int n = snprintf(probe, sizeof probe, "%s.%d.probe", path, static_cast<int>(getpid()));
  if (n < 0 || static_cast<size_t>(n) >= sizeof probe) return ENAMETOOLONG;
  // O_EXCL refuses a name that already exists, so the unlink below removes only a file made by
  // this call.
  const int fd = open(probe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  close(fd);
  unlink(probe);
  return 0;
}

int platform_replace_file_synced(const char* path, const char* tmp, const char* data, size_t n) {
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  // A write may take fewer bytes than asked, so done advances by what was accepted. A result of 0
  // becomes EIO, otherwise the loop could spin forever.
  while (done < n) {
    ssize_t w = write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = w < 0 ? errno : EIO;
      close(fd);
      unlink(tmp);
      return e;
    }
    done += static_cast<size_t>(w);
  }
  // The data must be on disk before the rename, or a reset could leave path naming a file without
  // its contents.
  if (fdatasync(fd) != 0) {
    int e = errno;
    close(fd);
    unlink(tmp);
    return e;
  }
  close(fd);
  if (rename(tmp, path) != 0) {
    int e = errno;
    unlink(tmp);
    return e;
  }
  // The rename itself reaches the disk with the directory.
  char dir[4096];
  dir_of(path, dir, sizeof dir);
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

bool platform_is_terminal(int fd) { return isatty(fd) == 1; }

int platform_thread_count() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

void platform_die_with_parent(pid_t parent) {
  // The signal is armed before the parent is checked: a parent that ended earlier sends none, but
  // getppid then differs. The caller must take parent before the fork. 137 is 128 + 9, the shell's
  // status for SIGKILL.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(137);
}
