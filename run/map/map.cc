// The CPU-pair hand-off map: its options, the heat map's file (made safely
// beside its name before anything runs, renamed into place at the end), and
// the run of the map, part by part: topology, measurement (measure.cc),
// findings (analysis.cc), text and record (output.cc), heat map (svg.cc).
#include "run/map/map.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kaltor_msg.h"
#include "mputil.h"
#include "platform_sysinfo.h"
#include "run/map/analysis.h"
#include "run/map/measure.h"
#include "run/map/order.h"
#include "run/map/output.h"
#include "run/map/svg.h"
#include "zeltest.h"

kaltor_map_options kaltor_map_opts = {false, false, false, nullptr, KALTOR_MAP_ORDER_TOPOLOGY};

namespace {

kaltor_map_options& o = kaltor_map_opts;

// The heat map's temporary file beside FILE: made by kaltor_map_check, filled
// and renamed onto FILE at the end of the map. The exit hook removes it on
// any other ending; it may run in a signal handler, so the name is a fixed
// buffer and the hook only calls unlink.
char g_temp[PATH_MAX];
std::atomic<bool> g_temp_live{false};
int g_temp_fd = -1;
bool g_hook_added = false;

// What the last map reported found (kaltor_map_last).
bool g_last_done = false;
kaltor_map_findings g_last_findings;
int g_last_pairs = 0, g_last_measured = 0;

void remove_temp_hook() {
  if (g_temp_live.exchange(false)) unlink(g_temp);
}

int set_map(const char*) {
  o.map = true;
  return 0;
}
int set_serial(const char*) {
  o.map = o.serial = true;
  return 0;
}
int set_strict(const char*) {
  o.map = o.strict = true;
  return 0;
}
int set_svg(const char* v) {
  if (v == nullptr || v[0] == '\0') {
    zel_printf(0, ZEL_ERROR, test_name, "--map-svg needs a file name");
    return 1;
  }
  o.map = true;
  o.svg = v;
  return 0;
}

int set_order(const char* v) {
  for (int k = 0; k < 2; k++)
    if (v != nullptr && strcmp(v, kaltor_map_order_names[k]) == 0) {
      o.map = true;
      o.order = k;
      return 0;
    }
  zel_message(2, ZEL_ERROR, test_name, MSG_MAP_ORDER_BAD, v != nullptr ? v : "");
  return 1;
}

const zel_long_option kOptions[] = {
    {"map", 0, nullptr,
     "measure the hand-off time of every pair of selected CPUs (alone: nothing else runs; "
     "with --duration: after the last pass)",
     set_map},
    {"map-serial", 0, nullptr,
     "the map one pair at a time, not in rounds of disjoint pairs (implies --map)", set_serial},
    {"map-strict", 0, nullptr, "an outlier pair of the map fails the run, status 1 (implies --map)",
     set_strict},
    {"map-svg", 0, "FILE", "write the map as an SVG heat map to FILE (implies --map)", set_svg},
    {"map-order", 0, "ORDER",
     "the order of the CPUs on the map's axes: topology (package, L3, core; the default) or "
     "measured (blocks of the CPUs its bands join) (implies --map)",
     set_order},
};

// The directory part of path ("." when it has none) and the last part.
void split_path(const std::string& path, std::string* dir, std::string* base) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

// Makes the temporary file "<dir>/.<base>.<suffix>" with O_EXCL and
// O_NOFOLLOW: nothing left in its place (a symlink above all) is ever
// followed or reused. 0, or an error number.
int make_temp(const std::string& dir, const std::string& base) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  unsigned long long seed = static_cast<unsigned long long>(ts.tv_nsec) ^
                            (static_cast<unsigned long long>(getpid()) << 32) ^
                            static_cast<unsigned long long>(ts.tv_sec) * 0x9E3779B97F4A7C15ULL;
  for (int attempt = 0; attempt < 64; attempt++) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const int w = snprintf(g_temp, sizeof g_temp, "%s/.%s.%012llx.tmp", dir.c_str(), base.c_str(),
                           (seed >> 16) & 0xFFFFFFFFFFFFULL);
    if (w < 0 || static_cast<size_t>(w) >= sizeof g_temp) return ENAMETOOLONG;
    // No ending may come between the file's creation and the arming of the
    // hook that removes it.
    sigset_t ending, old;
    zel_ending_signals(&ending);
    pthread_sigmask(SIG_BLOCK, &ending, &old);
    const int fd = open(g_temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    const int e = errno;
    if (fd >= 0) {
      g_temp_fd = fd;
      g_temp_live.store(true);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (fd >= 0) return 0;
    if (e != EEXIST) return e;
  }
  return EEXIST;
}

int prepare_svg() {
  const std::string path = o.svg;
  std::string dir, base;
  split_path(path, &dir, &base);
  struct stat st;
  if (base.empty() || (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    zel_message(2, ZEL_ERROR, test_name, MSG_MAP_SVG_BAD, o.svg, "names a directory, not a file");
    return 2;
  }
  if (!g_hook_added) {
    zel_add_exit_hook(remove_temp_hook);
    g_hook_added = true;
  }
  const int e = make_temp(dir, base);
  if (e != 0) {
    char why[PATH_MAX + 128];
    snprintf(why, sizeof why, "cannot create a file in %s: %s", dir.c_str(), strerror(e));
    zel_message(2, ZEL_ERROR, test_name, MSG_MAP_SVG_BAD, o.svg, why);
    return 2;
  }
  return 0;
}

// Writes the heat map into the temporary file and renames it onto FILE.
// 0, or 1 after the report.
int write_svg(const std::string& svg) {
  const char* failed = nullptr;
  int e = 0;
  for (size_t done = 0; done < svg.size() && failed == nullptr;) {
    const ssize_t w = write(g_temp_fd, svg.data() + done, svg.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      e = w < 0 ? errno : ENOSPC;
      failed = "write";
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (failed == nullptr && fsync(g_temp_fd) != 0) e = errno, failed = "fsync";
  if (close(g_temp_fd) != 0 && failed == nullptr) e = errno, failed = "close";
  g_temp_fd = -1;
  if (failed == nullptr && rename(g_temp, o.svg) != 0) e = errno, failed = "rename";
  if (failed != nullptr) {
    remove_temp_hook();
    char why[256];
    snprintf(why, sizeof why, "%s: %s", failed, strerror(e));
    zel_message(1, ZEL_ERROR, test_name, MSG_MAP_SVG_FAILED, o.svg, why);
    return 1;
  }
  g_temp_live.store(false);
  return 0;
}

// The blocks of a matrix in measured order, a line a level: "4 blocks of
// CPUs joined by pairs within 61 ns: 0,2,4 | 1 | 3,5 | 6-7".
void say_blocks(const kaltor_map_matrix& m) {
  for (const kaltor_map_block_level& l : m.blocks) {
    std::string lists;
    int blocks = 0;
    for (int first = 0; first < m.n;) {
      int end = first;
      std::vector<int> ids;
      while (end < m.n && l.of[end] == l.of[first]) ids.push_back(m.cpu(end++));
      std::sort(ids.begin(), ids.end());
      char list[512];
      kaltor_cpu_list_text(ids.data(), static_cast<int>(ids.size()), list, sizeof list);
      lists += (blocks++ ? " | " : "") + std::string(list);
      first = end;
    }
    char head[128];
    snprintf(head, sizeof head, "%s of CPUs joined by pairs within %.0f ns: ",
             blocks == 1 ? "one block" : (std::to_string(blocks) + " blocks").c_str(), l.up_to_ns);
    zel_message(0, ZEL_INFO, test_name, MSG_MAP_BLOCKS, (head + lists).c_str());
  }
}

// The local date and time for the heat map's title.
std::string local_date() {
  time_t t = time(nullptr);
  tm parts{};
  localtime_r(&t, &parts);
  char b[64];
  strftime(b, sizeof b, "%Y-%m-%d %H:%M %Z", &parts);
  return b;
}

}  // namespace

void kaltor_map_init() {
  zel_add_long_options(kOptions, static_cast<int>(sizeof kOptions / sizeof kOptions[0]));
}

int kaltor_map_check() {
  if (!o.map) return 0;
  return o.svg != nullptr ? prepare_svg() : 0;
}

bool kaltor_map_requested() { return o.map; }

int kaltor_map_run() {
  func_name = "kaltor_map_run";
  const mp_glbldata_t* g = mp_glbldatap;
  const int n = g->num_selected;
  std::vector<platform_cpu_place> places(n);
  const int known = platform_cpu_places(nullptr, g->selected_ids, n, places.data());
  if (known < n) {
    std::vector<int> unknown;
    for (const platform_cpu_place& p : places)
      if (p.package < 0 && p.l3 < 0 && p.l2 < 0 && p.core < 0) unknown.push_back(p.cpu);
    char list[512];
    zel_message(
        0, ZEL_NOTICE, test_name, MSG_MAP_NO_TOPOLOGY,
        kaltor_cpu_list_text(unknown.data(), static_cast<int>(unknown.size()), list, sizeof list));
  }
  kaltor_map_topology_order(&places);
  kaltor_map_matrix m;
  kaltor_map_matrix_init(&m, places);
  const int status = kaltor_map_measure(&m, o.serial);
  if (o.order == KALTOR_MAP_ORDER_MEASURED)
    return kaltor_map_report(kaltor_map_in_measured_order(m, kaltor_map_analyse(m)), status);
  return kaltor_map_report(m, status);
}

bool kaltor_map_last(kaltor_map_findings* f, int* pairs, int* pairs_measured) {
  if (!g_last_done) return false;
  *f = g_last_findings;
  *pairs = g_last_pairs;
  *pairs_measured = g_last_measured;
  return true;
}

int kaltor_map_report(const kaltor_map_matrix& m, int status) {
  const int n = m.n;
  const kaltor_map_findings f = kaltor_map_analyse(m);
  g_last_done = true;
  g_last_findings = f;
  g_last_pairs = n * (n - 1) / 2;
  g_last_measured = kaltor_map_pairs_measured(m);
  char host[256];
  if (!platform_host_name(host, sizeof host)) snprintf(host, sizeof host, "this host");
  std::vector<int> ids;
  for (int i = 0; i < n; i++) ids.push_back(m.cpu(i));
  std::sort(ids.begin(), ids.end());
  char list[512];
  kaltor_cpu_list_text(ids.data(), n, list, sizeof list);
  int widest = 0;
  for (const std::vector<kaltor_map_pair>& r : kaltor_map_rounds(n, false))
    widest = std::max(widest, static_cast<int>(r.size()));
  // What the map says it measured is what holds a time.
  const int pairs = n * (n - 1) / 2;
  const int measured = kaltor_map_pairs_measured(m);
  char how[160];
  if (m.serial)
    snprintf(how, sizeof how, "%d of %d pair%s measured one at a time", measured, pairs,
             pairs == 1 ? "" : "s");
  else if (m.rounds == 1)
    snprintf(how, sizeof how, "%d of %d pair%s measured in one round", measured, pairs,
             pairs == 1 ? "" : "s");
  else
    snprintf(how, sizeof how, "%d of %d pairs measured in %d rounds of up to %d pairs at once",
             measured, pairs, m.rounds, widest);
  zel_message(0, ZEL_INFO, test_name, MSG_MAP_HEAD, n, list, host, static_cast<int>(m.round_trips),
              how, m.seconds);
  if (m.order == KALTOR_MAP_ORDER_MEASURED) say_blocks(m);
  kaltor_map_print(m, f);
  kaltor_map_write_record(m, f, host);
  // A pair without a time is a pair the map does not know: the map fails.
  if (measured < pairs) {
    std::string which;
    int named = 0;
    for (int i = 0; i < n; i++)
      for (int j = i + 1; j < n; j++) {
        if (std::isfinite(m.at(i, j))) continue;
        if (named == 16) {
          which += ", ...";
        } else if (named < 16) {
          char one[48];
          snprintf(one, sizeof one, "%sCPUs %d and %d", named ? ", " : "", m.cpu(i), m.cpu(j));
          which += one;
        }
        named++;
      }
    zel_message(1, ZEL_ERROR, test_name, MSG_MAP_UNMEASURED, pairs - measured, pairs,
                which.c_str());
    status = 1;
  }
  if (o.svg != nullptr) {
    // The file made before the run, or (when the map runs without that
    // check, in a test) made now.
    if ((g_temp_fd < 0 && prepare_svg() != 0) ||
        write_svg(kaltor_map_svg(m, f, host, local_date().c_str())) != 0) {
      status = 1;
    } else {
      char what[96];
      snprintf(what, sizeof what, "%d CPUs, %d outliers marked", n,
               static_cast<int>(f.outliers.size()));
      zel_message(0, ZEL_INFO, test_name, MSG_MAP_SVG_WRITTEN, o.svg, what);
    }
  }
  zel_message(0, ZEL_INFO, test_name, MSG_MAP_DONE, n, measured, pairs,
              static_cast<int>(f.outliers.size()), static_cast<int>(f.notices.size()), m.seconds);
  if (o.strict && !f.outliers.empty()) {
    zel_message(1, ZEL_ERROR, test_name, MSG_MAP_STRICT, static_cast<int>(f.outliers.size()));
    status = 1;
  }
  return status;
}

void kaltor_map_reset_for_test() {
  remove_temp_hook();
  if (g_temp_fd >= 0) close(g_temp_fd);
  g_temp_fd = -1;
  kaltor_map_opts = kaltor_map_options{false, false, false, nullptr, KALTOR_MAP_ORDER_TOPOLOGY};
  g_last_done = false;
}
