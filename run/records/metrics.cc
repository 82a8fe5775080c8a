// The run's outcome for Prometheus (--metrics-file FILE), in the text
// exposition format that node_exporter's textfile collector reads from
// *.prom files in its directory: the result and exit status, the passes,
// the cases of each class and method by result, the hardware errors by
// source, the busy and steal shares of the selected CPUs, the pairs handed
// on, the map's bands, the start and end of the run.
//
// Written by the ending, which may run in a signal handler: the text is
// built with kr_text in a static buffer, the file made with open, write,
// fdatasync and rename only. It goes into a new file beside FILE, hidden
// and not named *.prom (".FILE.PID.tmp"), so that the collector never reads
// half of it, and is renamed over FILE; the ending signals are held off
// from the file's creation to the rename, so that no ending leaves it behind.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kaltor_msg.h"
#include "mputil.h"
#include "platform_longrun.h"
#include "run/kaltor_status.h"
#include "run/kaltor_version.h"
#include "run/records/rows.h"
#include "zeltest.h"

kr_hardware_reader kr_metrics_hardware = nullptr;

namespace {

char g_path[4096];
bool g_on = false;

// The map as the driver told it: its pairs, and each band of each group.
struct map_band {
  const char* group;  // static text: the group's name
  int band;           // 1 for the fastest band of its group
  double median_ns;
  int pairs;
};
constexpr int kBandsMax = 64;
map_band g_bands[kBandsMax];
int g_nbands = 0;
bool g_map = false;
int g_map_pairs = 0, g_map_measured = 0, g_map_outliers = 0;

// The file's text, built at the end of the run.
char g_text[1 << 17];

// Label values and help texts: backslash, double quote (label values) and
// newline escaped as the format asks.
void put_escaped(kr_text& t, const char* s, bool quote) {
  for (; s != nullptr && *s != 0; ++s) {
    if (*s == '\\')
      t.str("\\\\");
    else if (*s == '\n')
      t.str("\\n");
    else if (*s == '"' && quote)
      t.str("\\\"");
    else
      t.ch(*s);
  }
}

// A number with a fixed count of decimals (no stdio here).
void put_fixed(kr_text& t, double v, int decimals) {
  if (!std::isfinite(v)) {
    t.str("NaN");
    return;
  }
  if (v < 0) {
    t.ch('-');
    v = -v;
  }
  unsigned long long scale = 1;
  for (int k = 0; k < decimals; k++) scale *= 10;
  unsigned long long whole = static_cast<unsigned long long>(v);
  unsigned long long part =
      static_cast<unsigned long long>((v - static_cast<double>(whole)) * scale + 0.5);
  if (part >= scale) whole++, part -= scale;
  t.uint(whole);
  if (decimals > 0) {
    t.ch('.');
    t.uint(part, decimals);
  }
}

// One family: its help and type lines, then its samples.
void family(kr_text& t, const char* name, const char* type, const char* help) {
  t.str("# HELP ");
  t.str(name);
  t.ch(' ');
  put_escaped(t, help, false);
  t.str("\n# TYPE ");
  t.str(name);
  t.ch(' ');
  t.str(type);
  t.ch('\n');
}

// A sample's name and labels (keys[k]="values[k]"), up to its value.
void sample(kr_text& t, const char* name, const char* const* keys = nullptr,
            const char* const* values = nullptr, int nlabels = 0) {
  t.str(name);
  for (int k = 0; k < nlabels; k++) {
    t.ch(k == 0 ? '{' : ',');
    t.str(keys[k]);
    t.str("=\"");
    put_escaped(t, values[k], true);
    t.ch('"');
  }
  if (nlabels > 0) t.ch('}');
  t.ch(' ');
}

void gauge(kr_text& t, const char* name, const char* help, long long v) {
  family(t, name, "gauge", help);
  sample(t, name);
  t.num(v);
  t.ch('\n');
}

void gauge_fixed(kr_text& t, const char* name, const char* help, double v, int decimals) {
  family(t, name, "gauge", help);
  sample(t, name);
  put_fixed(t, v, decimals);
  t.ch('\n');
}

// The cases of each class and method, summed over the summary's rows, by
// result: one family a result, a sample a method (0 included, so that a
// method whose cases all passed still has its kaltor_cases_failed).
void cases_by_method(kr_text& t, const kr_row* rows, int n) {
  static const struct {
    const char* name;
    const char* help;
  } kResults[] = {
      {"kaltor_cases_passed", "Test case runs that passed, by class and method (every pass and try)."},
      {"kaltor_cases_failed",
       "Test case runs that failed, by class and method (every pass and try): what the hardware "
       "got wrong, unless kaltor_run_injected is 1."},
      {"kaltor_cases_not_run",
       "Test cases selected and not run, by class and method (the run stopped before them, or "
       "their method could not run them here)."},
      {"kaltor_cases_interrupted",
       "Test case runs that a signal or an interrupt ended, by class and method."},
  };
  if (n <= 0) return;
  for (int r = 0; r < 4; r++) {
    family(t, kResults[r].name, "gauge", kResults[r].help);
    for (int i = 0; i < n; i++) {
      bool seen = false;  // the method's sample was written at its first row
      for (int k = 0; k < i && !seen; k++)
        seen = strcmp(rows[k].cls, rows[i].cls) == 0 && strcmp(rows[k].method, rows[i].method) == 0;
      if (seen) continue;
      long long sum = 0;
      for (int k = i; k < n; k++) {
        if (strcmp(rows[k].cls, rows[i].cls) != 0 || strcmp(rows[k].method, rows[i].method) != 0)
          continue;
        const kr_row& row = rows[k];
        sum += r == 0 ? row.passed : r == 1 ? row.failed : r == 2 ? row.not_run : row.interrupted;
      }
      const char* keys[] = {"class", "method"};
      const char* values[] = {rows[i].cls, rows[i].method};
      sample(t, kResults[r].name, keys, values, 2);
      t.num(sum);
      t.ch('\n');
    }
  }
}

// "Cannot write the metrics file FILE: what (errno N)", at every level; a
// run that passed ends with status 5.
void say_failure(const char* what, int err) {
  zel_ending_raise_status(KALTOR_STATUS_REPORT_FILE);
  char line[4400];
  kr_text t(line, sizeof line);
  t.str(g_path);
  t.str(": ");
  t.str(what);
  if (err != 0) {  // strerror is not for signal handlers
    t.str(" (errno ");
    t.num(err);
    t.ch(')');
  }
  zel_message(KALTOR_STATUS_REPORT_FILE, ZEL_ERROR, test_name, MSG_METRICS_FAILED, line);
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// ".BASE.PID.tmp" in FILE's directory.
bool temp_name(char* out, size_t size) {
  kr_text t(out, size);
  const char* slash = strrchr(g_path, '/');
  if (slash != nullptr)
    for (const char* p = g_path; p <= slash; ++p) t.ch(*p);
  t.ch('.');
  t.str(slash != nullptr ? slash + 1 : g_path);
  t.ch('.');
  t.uint(static_cast<unsigned>(getpid()));
  t.str(".tmp");
  return !t.cut();
}

}  // namespace

void kr_metrics_set_map(int pairs, int pairs_measured, int outliers) {
  g_map = true;
  g_map_pairs = pairs;
  g_map_measured = pairs_measured;
  g_map_outliers = outliers;
  g_nbands = 0;
}

void kr_metrics_add_band(const char* group, int band, double median_ns, int pairs) {
  if (g_nbands < kBandsMax) g_bands[g_nbands++] = {group, band, median_ns, pairs};
}

long kr_metrics_text(char* out, size_t size, const kr_row* rows, int n, int passes, int status,
                     double end_wall) {
  kr_text t(out, size);
  {
    family(t, "kaltor_run_info", "gauge",
           "The run this file describes: kaltor's version, the result its final line gives, and "
           "the fault it injected into itself (inject=; empty when none). Always 1.");
    const char* keys[] = {"version", "result", "injected"};
    const char* values[] = {KALTOR_VERSION,
                            status >= 0 && status <= 255 ? zel_status_word(status) : "failed",
                            kr_injected != nullptr ? kr_injected : ""};
    sample(t, "kaltor_run_info", keys, values, 3);
    t.str("1\n");
  }
  gauge(t, "kaltor_run_exit_status",
        "The exit status of the run: 0 passed, 1 failed, 2 refused command line, 3 fewer than two "
        "CPUs, 4 hardware errors, 5 report file not written, 6 previous run ended with the "
        "machine, 124 time limit, 128+N signal N.",
        status);
  gauge(t, "kaltor_run_passed", "1 when the run passed (exit status 0), else 0.", status == 0);
  gauge(t, "kaltor_run_injected",
        "1 when the run put a fault into itself (inject=): its failure is kaltor's self-test, "
        "never a hardware finding.",
        kr_injected != nullptr);
  if (kr_run_start_wall > 0) {
    gauge_fixed(t, "kaltor_run_start_timestamp_seconds",
                "When the run started, in seconds since the epoch.", kr_run_start_wall, 3);
    gauge_fixed(t, "kaltor_run_duration_seconds", "How long the run took, start to end.",
                end_wall > kr_run_start_wall ? end_wall - kr_run_start_wall : 0, 3);
  }
  gauge_fixed(t, "kaltor_run_end_timestamp_seconds",
              "When the run ended (this file was written), in seconds since the epoch.", end_wall,
              3);
  family(t, "kaltor_passes_total", "counter", "Passes of the selected classes that the run began.");
  sample(t, "kaltor_passes_total");
  t.num(passes);
  t.ch('\n');
  const mp_glbldata_t* g = mp_glbldatap;
  gauge(t, "kaltor_cpus_selected", "CPUs the run tested.", g != nullptr ? g->num_selected : 0);
  cases_by_method(t, rows, n);

  // The hardware's error sources that could be read, each with its errors.
  const char* sources[8];
  long long errors[8];
  const int nsources = kr_metrics_hardware != nullptr ? kr_metrics_hardware(sources, errors, 8) : 0;
  if (nsources > 0) {
    family(t, "kaltor_hardware_errors", "gauge",
           "Errors the machine's own sources reported during the run (edac: memory controller "
           "counters; mce: machine-check interrupts; kmsg: kernel log lines), thermal events "
           "left out; a source that could not be read has no sample.");
    for (int k = 0; k < nsources && k < 8; k++) {
      const char* key = "source";
      sample(t, "kaltor_hardware_errors", &key, &sources[k], 1);
      t.num(errors[k]);
      t.ch('\n');
    }
  }
  if (kr_figures.busy_percent >= 0)
    gauge_fixed(t, "kaltor_cpu_busy_ratio",
                "Share of the selected CPUs' time spent working over the run (user, nice, system, "
                "irq, softirq; steal not counted as work), from /proc/stat.",
                kr_figures.busy_percent / 100.0, 2);
  if (kr_figures.steal_percent >= 0)
    gauge_fixed(t, "kaltor_cpu_steal_ratio",
                "Share of the selected CPUs' time the hypervisor gave to something else over the "
                "run (steal, from /proc/stat): time they were not tested.",
                kr_figures.steal_percent / 100.0, 2);
  if (n > 0) {
    gauge(t, "kaltor_cpu_pairs_adjacent",
          "Pairs of selected CPUs that handed a line on directly in a ring case that passed.",
          kr_figures.pairs_adjacent);
    gauge(t, "kaltor_cpu_pairs", "Pairs of selected CPUs.", kr_figures.pairs_total);
  }

  if (g_map) {
    gauge(t, "kaltor_map_pairs", "Pairs of CPUs of the hand-off map.", g_map_pairs);
    gauge(t, "kaltor_map_pairs_measured", "Pairs of the hand-off map that hold a measured time.",
          g_map_measured);
    gauge(t, "kaltor_map_outliers", "Pairs of the hand-off map far from their band.",
          g_map_outliers);
    if (g_nbands > 0) {
      const char* keys[] = {"group", "band"};
      family(t, "kaltor_map_band_median_seconds", "gauge",
             "Median one-way hand-off time of a cache line between the CPUs of a band of the map, "
             "by the group of what the topology says they share and the band (1 the fastest).");
      for (int k = 0; k < g_nbands; k++) {
        char band[16];
        kr_text b(band, sizeof band);
        b.num(g_bands[k].band);
        const char* values[] = {g_bands[k].group, band};
        sample(t, "kaltor_map_band_median_seconds", keys, values, 2);
        put_fixed(t, g_bands[k].median_ns * 1e-9, 12);
        t.ch('\n');
      }
      family(t, "kaltor_map_band_pairs", "gauge", "Pairs of CPUs in a band of the map.");
      for (int k = 0; k < g_nbands; k++) {
        char band[16];
        kr_text b(band, sizeof band);
        b.num(g_bands[k].band);
        const char* values[] = {g_bands[k].group, band};
        sample(t, "kaltor_map_band_pairs", keys, values, 2);
        t.num(g_bands[k].pairs);
        t.ch('\n');
      }
    }
  }
  return t.cut() ? -1 : static_cast<long>(t.n);
}

void kr_write_metrics(const kr_row* rows, int n, int passes, int status) {
  if (!g_on) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long len = kr_metrics_text(g_text, sizeof g_text, rows, n, passes, status,
                                   static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9);
  if (len < 0) {
    say_failure("the metrics do not fit the buffer", 0);
    return;
  }
  char tmp[4200];
  if (!temp_name(tmp, sizeof tmp)) {
    say_failure("the path is too long", 0);
    return;
  }
  // From the file's creation to the rename no ending may come between.
  sigset_t ending, old;
  zel_ending_signals(&ending);
  pthread_sigmask(SIG_BLOCK, &ending, &old);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    // Left by an earlier process of this pid that was killed outright.
    unlink(tmp);
    fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  const char* failed = nullptr;
  int err = 0;
  if (fd < 0) {
    err = errno;
    failed = "cannot create a new file beside it";
  } else {
    if (!write_all(fd, g_text, static_cast<size_t>(len))) err = errno, failed = "writing failed";
    if (failed == nullptr && fdatasync(fd) != 0) err = errno, failed = "writing failed (fdatasync)";
    if (close(fd) != 0 && failed == nullptr) err = errno, failed = "writing failed (close)";
    if (failed == nullptr && rename(tmp, g_path) != 0)
      err = errno, failed = "cannot rename the new file to it";
    if (failed != nullptr) unlink(tmp);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (failed != nullptr) {
    say_failure(failed, err);
    return;
  }
  int samples = 0;
  for (long k = 0; k < len; k++)
    if (g_text[k] == '\n' && k + 1 < len && g_text[k + 1] != '#') samples++;
  char line[4400];
  kr_text t(line, sizeof line);
  t.str("Metrics written to ");
  t.str(g_path);
  t.str(" (");
  t.num(samples);
  t.str(" samples)");
  zel_message_text(0, ZEL_INFO, test_name, MSG_METRICS_WRITTEN, line);
}

int kr_metrics_set_path(const char* path) {
  if (kr_check_report_path("--metrics-file", "metrics file", path, sizeof g_path - 64) != 0) return 1;
  snprintf(g_path, sizeof g_path, "%s", path);
  g_on = true;
  // node_exporter's textfile collector reads only the *.prom files of its
  // directory: another name is written, and said.
  const size_t len = strlen(path);
  if (len < 5 || strcmp(path + len - 5, ".prom") != 0)
    zel_message(0, ZEL_NOTICE, nullptr, MSG_METRICS_NOT_PROM, path);
  return 0;
}

void kr_metrics_reset() {
  g_on = false;
  g_path[0] = 0;
  g_map = false;
  g_nbands = 0;
  g_map_pairs = g_map_measured = g_map_outliers = 0;
}
