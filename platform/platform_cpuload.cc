// The per-CPU busy share from two readings of /proc/stat.
#include "platform_cpuload.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_root = "/";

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

void platform_set_cpuload_root(const char* root) { g_root = root != nullptr ? root : "/"; }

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
