// The boots of the machine: boot id, btime, pstore, the previous boot's
// kernel log from the journal, processes (platform_boot.h).
#include "platform_boot.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

std::string boot_root = "/";

std::string under_root(const char* path) {
  std::string p = boot_root;
  if (p.empty() || p.back() != '/') p += '/';
  return p + path;
}

double monotonic_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// At most max bytes of a file into *out; *cut when it holds more. False
// with errno when it cannot be opened or read.
bool read_bounded(const std::string& path, size_t max, std::string* out, bool* cut) {
  out->clear();
  *cut = false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    const size_t room = max - out->size();
    if (static_cast<size_t>(n) > room) {
      out->append(buf, room);
      *cut = true;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// The first executable regular file `name` in an absolute directory of
// PATH ("" when none). Relative entries are skipped: the program must not
// depend on the directory it was started in.
std::string find_on_path(const char* name) {
  const char* path = getenv("PATH");
  if (path == nullptr) return "";
  std::string all = path;
  size_t start = 0;
  while (start <= all.size()) {
    size_t colon = all.find(':', start);
    if (colon == std::string::npos) colon = all.size();
    const std::string dir = all.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty() || dir[0] != '/') continue;
    const std::string cand = dir + (dir.back() == '/' ? "" : "/") + name;
    struct stat st{};
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0)
      return cand;
  }
  return "";
}

}  // namespace

void platform_boot_set_root(const char* root) {
  boot_root = root != nullptr && root[0] != 0 ? root : "/";
}

const std::string& platform_boot_root() { return boot_root; }

bool platform_boot_replaced() { return boot_root != "/"; }

bool platform_boot_id(std::string* out) {
  std::string s;
  bool cut = false;
  out->clear();
  if (!read_bounded(under_root("proc/sys/kernel/random/boot_id"), 128, &s, &cut)) return false;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // A UUID: hexadecimal digits and dashes only.
  if (s.empty() || cut || s.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos)
    return false;
  *out = s;
  return true;
}

long long platform_boot_time() {
  std::string s;
  bool cut = false;
  if (!read_bounded(under_root("proc/stat"), 1 << 20, &s, &cut)) return -1;
  size_t at = 0;
  while (at < s.size()) {
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos) nl = s.size();
    if (s.compare(at, 6, "btime ") == 0) {
      char* end = nullptr;
      const long long t = strtoll(s.c_str() + at + 6, &end, 10);
      return end != s.c_str() + at + 6 && t > 0 ? t : -1;
    }
    at = nl + 1;
  }
  return -1;
}

int platform_pstore_read(std::vector<platform_pstore_record>* out, int max_records,
                         size_t max_bytes, bool* more) {
  *more = false;
  const std::string dir = under_root("sys/fs/pstore");
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return errno;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, "dmesg-", 6) == 0 || strncmp(e->d_name, "console-", 8) == 0)
      names.push_back(e->d_name);
    if (names.size() > 100000) break;  // a directory that never ends
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (static_cast<int>(out->size()) >= max_records) {
      *more = true;
      break;
    }
    platform_pstore_record r{name, "", false};
    // A record that cannot be read is still named.
    read_bounded(dir + "/" + name, max_bytes, &r.text, &r.cut);
    out->push_back(std::move(r));
  }
  return 0;
}

platform_journal_output platform_journal_previous_boot_kernel(double timeout_s, size_t max_bytes) {
  platform_journal_output o{0, "", -1, false, false, ""};
  o.path = find_on_path("journalctl");
  if (o.path.empty()) {
    o.error = ENOENT;
    return o;
  }
  // Everything the child uses is made before the fork: between fork and
  // exec it makes only async-signal-safe calls.
  const char* const argv[] = {"journalctl", "-k", "-b", "-1", "-p", "warning", "--no-pager",
                              nullptr};
  const char* const exe = o.path.c_str();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    o.error = errno;
    return o;
  }
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // It ends with kaltor, whatever ends kaltor.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 2);
    }
    dup2(fds[1], 1);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execve(exe, const_cast<char* const*>(argv), environ);
    _exit(127);
  }
  const int fork_errno = errno;
  close(fds[1]);
  if (null_fd >= 0) close(null_fd);
  if (pid < 0) {
    close(fds[0]);
    o.error = fork_errno;
    return o;
  }
  const double deadline = monotonic_s() + timeout_s;
  bool killed = false;
  char buf[8192];
  for (;;) {
    const double left = deadline - monotonic_s();
    if (left <= 0) {
      o.timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;  // the deadline is checked above
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    const size_t room = max_bytes - o.text.size();
    if (static_cast<size_t>(n) > room) {
      o.text.append(buf, room);
      o.cut = true;
      break;
    }
    o.text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (o.timed_out || o.cut) {
    kill(pid, SIGKILL);
    killed = true;
  }
  // A journalctl that closed its output but does not end is killed at
  // the deadline too.
  int st = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &st, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      if (monotonic_s() >= deadline) {
        o.timed_out = true;
        kill(pid, SIGKILL);
        killed = true;
        continue;
      }
      const timespec step{0, 10000000};
      nanosleep(&step, nullptr);
    }
  }
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return o;
}

bool platform_process_exists(int pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

bool platform_process_name(int pid, std::string* out) {
  const std::string path =
      pid == 0 ? std::string("/proc/self/comm") : "/proc/" + std::to_string(pid) + "/comm";
  std::string s;
  bool cut = false;
  out->clear();
  if (!read_bounded(path, 256, &s, &cut)) return false;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  *out = s;
  return true;
}
