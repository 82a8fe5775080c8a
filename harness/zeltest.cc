// The harness core: the globals the test program sets, the state the
// harness files share, the clocks and sleeping. What each harness file does
// is listed in zel_internal.h.
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include "harness/zel_internal.h"
#include "zeltest.h"

// ---------------------------------------------------------------------------
// Globals the test program sets.
const char* versionid = nullptr;
const char* test_name = nullptr;
const char* device_name = nullptr;
int test_modes = 0;

zel_shared_state zel_state;
const char* zel_given_suboptions = "";

const char* zel_suboptions() { return zel_given_suboptions; }

long long zel_monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void zel_compute_tz_offset() {
  time_t now = time(nullptr);
  tm local;
  if (localtime_r(&now, &local) != nullptr) zel_state.tz_offset.store(local.tm_gmtoff);
}

namespace {

int startup() {
  zel_state.main_pid.store(static_cast<int>(getpid()));
  zel_state.start_ns.store(zel_monotonic_ns());
  zel_compute_tz_offset();
  return 0;
}
const int g_startup_done = startup();

}  // namespace

void msleep(int milliseconds) {
  if (milliseconds <= 0) return;
  timespec req;
  req.tv_sec = milliseconds / 1000;
  req.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

int zel_main_pid() { return zel_state.main_pid.load(std::memory_order_relaxed); }
