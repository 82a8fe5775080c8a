// The per-CPU busy share from two readings of /proc/stat.
#include "platform_cpuload.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_root = "/";
// proc/stat under the root, for the async-signal-safe reader.
char g_stat_path[4096] = "/proc/stat";

std::string path_of(const char* rel) {
  std::string p = g_root;
  if (p.empty() || p.back() != '/') p += '/';
  return p + rel;
}

bool file_exists(const std::string& p) {
  FILE* f = fopen(p.c_str(), "r");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

int read_file(const std::string& path, platform_cpu_times* times, int n, int* procs_running) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return -1;
  for (int i = 0; i < n; i++) times[i] = platform_cpu_times{};
  *procs_running = -1;
  char line[1024];
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "procs_running ", 14) == 0) {
      *procs_running = atoi(line + 14);
      continue;
    }
    // "cpuN user nice system idle iowait irq softirq steal ..."; the
    // aggregate "cpu " line has no number and is skipped.
    if (strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9') continue;
    char* p = line + 3;
    long id = strtol(p, &p, 10);
    if (id < 0 || id >= n) continue;
    uint64_t v[8] = {};
    for (int k = 0; k < 8; k++) {
      char* end = nullptr;
      unsigned long long x = strtoull(p, &end, 10);
      if (end == p) break;
      v[k] = x;
      p = end;
    }
    platform_cpu_times& t = times[id];
    t.present = true;
    t.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    t.total = t.busy + v[3] + v[4];
  }
  fclose(f);
  return 0;
}

}  // namespace

void platform_set_cpuload_root(const char* root) {
  g_root = root != nullptr ? root : "/";
  snprintf(g_stat_path, sizeof g_stat_path, "%s", path_of("proc/stat").c_str());
}

namespace {

// Whether id is one of ids[0 .. n - 1].
bool among(long id, const int* ids, int n) {
  for (int i = 0; i < n; i++)
    if (ids[i] == id) return true;
  return false;
}

// One "cpuN user nice system idle iowait irq softirq steal ..." line of
// len bytes: adds N's ticks when N is among ids. Other lines, and the
// aggregate "cpu " line, add nothing.
bool add_cpu_line(const char* line, size_t len, const int* ids, int n,
                  platform_cpu_tick_sums* sums) {
  if (len < 4 || line[0] != 'c' || line[1] != 'p' || line[2] != 'u' || line[3] < '0' ||
      line[3] > '9')
    return false;
  size_t i = 3;
  long id = 0;
  while (i < len && line[i] >= '0' && line[i] <= '9') id = id * 10 + (line[i++] - '0');
  if (!among(id, ids, n)) return false;
  uint64_t v[8] = {};
  for (int k = 0; k < 8; k++) {
    while (i < len && line[i] == ' ') i++;
    if (i >= len || line[i] < '0' || line[i] > '9') break;
    uint64_t x = 0;
    while (i < len && line[i] >= '0' && line[i] <= '9') x = x * 10 + uint64_t(line[i++] - '0');
    v[k] = x;
  }
  const uint64_t b = v[0] + v[1] + v[2] + v[5] + v[6];
  sums->busy += b;
  sums->steal += v[7];
  sums->total += b + v[3] + v[4] + v[7];
  return true;
}

}  // namespace

int platform_cpu_ticks(const int* ids, int n, platform_cpu_tick_sums* sums) {
  *sums = platform_cpu_tick_sums{0, 0, 0};
  const int fd = open(g_stat_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Lines are taken whole up to the size of line; longer ones (the intr
  // line) are skipped, and no cpu line is that long.
  static char buf[4096];
  static char line[512];
  size_t used = 0;
  bool overlong = false;
  int found = 0;
  for (;;) {
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (ssize_t i = 0; i < r; i++) {
      const char ch = buf[i];
      if (ch == '\n') {
        if (!overlong && add_cpu_line(line, used, ids, n, sums)) found++;
        used = 0;
        overlong = false;
      } else if (used < sizeof line) {
        line[used++] = ch;
      } else {
        overlong = true;
      }
    }
  }
  if (!overlong && used > 0 && add_cpu_line(line, used, ids, n, sums)) found++;
  close(fd);
  return found > 0 ? 0 : -1;
}

int platform_cpu_times_read(platform_cpu_times* times, int n, int* procs_running) {
  return read_file(path_of("proc/stat"), times, n, procs_running);
}

int platform_cpu_busy(const int* ids, int n, int interval_ms, double* busy, int* procs_running) {
  int top = 0;
  for (int i = 0; i < n; i++)
    if (ids[i] + 1 > top) top = ids[i] + 1;
  std::vector<platform_cpu_times> a(top), b(top);
  int run_a = -1, run_b = -1;
  if (platform_cpu_times_read(a.data(), top, &run_a) != 0) return -1;
  timespec ts{interval_ms / 1000, (interval_ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  std::string second = path_of("proc/stat");
  if (g_root != "/" && file_exists(path_of("proc/stat.1"))) second = path_of("proc/stat.1");
  if (read_file(second, b.data(), top, &run_b) != 0) return -1;
  for (int i = 0; i < n; i++) {
    busy[i] = -1;
    if (ids[i] < 0) continue;
    const platform_cpu_times& x = a[ids[i]];
    const platform_cpu_times& y = b[ids[i]];
    if (!x.present || !y.present || y.total <= x.total || y.busy < x.busy) continue;
    busy[i] = static_cast<double>(y.busy - x.busy) / static_cast<double>(y.total - x.total);
  }
  *procs_running = run_a > run_b ? run_a : run_b;
  return 0;
}
