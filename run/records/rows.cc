// What the writers of a run's results share (rows.h): the run's fields and
// figures, the clock and the words of a result.
#include "run/records/rows.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "kaltor_msg.h"
#include "platform_longrun.h"
#include "zeltest.h"

// Gives the result writers their clocks, result words, run-wide settings and the check of a report
// path. Two clocks are in play: this monotonic one has an arbitrary zero, so only differences of
// its readings mean anything, while kr_iso_time takes seconds since the epoch. The globals are
// plain variables without a lock, so they must be set before a writer reads them.
double kr_monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Local time as ISO 8601 with milliseconds and the UTC offset.
void kr_iso_time(double wall, char* out, size_t size) {
  time_t sec = static_cast<time_t>(wall);
  // The fraction is cut, not rounded: 10.25 gives 250. A time before the epoch leaves a negative
  // remainder, which becomes 0.
  int ms = static_cast<int>((wall - static_cast<double>(sec)) * 1000.0);
  if (ms < 0) ms = 0;
  if (ms > 999) ms = 999;
  tm local{};
  localtime_r(&sec, &local);
  long off = local.tm_gmtoff;
  // The sign is printed apart, so the division works on the magnitude: -12600 gives 3 hours and
  // 210 % 60 = 30 minutes, "-03:30".
  long a = off < 0 ? -off : off;
  snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
           (local.tm_year + 1900) % 10000, (local.tm_mon + 1) % 100, local.tm_mday % 100,
           local.tm_hour % 100, local.tm_min % 100, local.tm_sec % 100, ms, off < 0 ? '-' : '+',
           static_cast<int>(a / 3600 % 100), static_cast<int>(a / 60 % 60));
}

const char* kr_result_word(int result) {
  switch (result) {
    case KALTOR_CASE_PASSED: return "passed";
    case KALTOR_CASE_FAILED: return "failed";
    case KALTOR_CASE_NOT_RUN: return "not run";
    case KALTOR_CASE_INTERRUPTED: return "interrupted";
    default: return "running";
  }
}

// ---------------------------------------------------------------------------
// State.

kr_run_figures kr_figures = {0, 0, false, -1, -1};
double kr_duration_s = -1;
bool kr_keep_going = false;
int kr_retest = 0;
char kr_host[256];
char kr_run_start_iso[64];
double kr_run_start_wall = 0;
char kr_run_id[128];
int kr_boot = 1;
bool kr_interrupted = false;
const char* kr_injected = nullptr;
const char* kr_injected_fault = nullptr;

int kr_check_report_path(const char* option, const char* what, const char* path, size_t room) {
  if (path == nullptr || *path == 0) {
    zel_printf(2, ZEL_ERROR, nullptr, "%s needs the path of the %s", option, what);
    return 1;
  }
  // Equality is refused too, as the terminating null needs a byte: a room of 256 takes at most 255
  // characters.
  if (strlen(path) >= room) {
    zel_printf(2, ZEL_ERROR, nullptr, "%s %.80s...: the path is too long", option, path);
    return 1;
  }
  struct stat st{};
  // A failing stat is no error here, since the report need not exist yet; the creation check below
  // decides.
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_FILE_OPEN, path, "it is a directory");
    return 1;
  }
  if (const int e = platform_file_can_be_created(path); e != 0) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_FILE_OPEN, path, strerror(e));
    return 1;
  }
  return 0;
}
