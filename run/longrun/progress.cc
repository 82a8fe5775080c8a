// The progress thread.
#include "run/longrun/progress.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "harness/zel_harness.h"
#include "kaltor_msg.h"
#include "platform_longrun.h"
#include "zeltest.h"

namespace {

// Reports how a long test case is getting on, from a thread of its own that wakes about once a
// second. Start fixes the mode and creates the thread; each wake-up takes a snapshot of the
// running case and hands it to the tick, which decides by monotonic time whether a report is due
// and writes it. Two locks split the work: g_stop_lock guards the stop flag, and g_work covers a
// tick, so that a fork can be kept out of one.
std::mutex g_work;  // held by the thread during a tick (kaltor_progress_hold)
std::mutex g_stop_lock;
std::condition_variable g_stop_cv;
bool g_stop = false;
bool g_running = false;
// Not made by thr_create: the launchers' join of any worker they made
// (thr_join with 0) must never wait for this thread.
pthread_t g_thread;
// Set before the thread is created and left alone while it runs, so the thread reads it without a
// lock.
kaltor_progress_mode g_mode = KALTOR_PROGRESS_NONE;

double monotonic_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void* progress_main(void*) {
  // The progress thread takes no part in the test: the signals go to others.
  sigset_t set;
  zel_ending_signals(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  func_name = "kaltor_progress";
  kaltor_progress_state st{};
  std::unique_lock<std::mutex> hold(g_stop_lock);
  while (!g_stop) {
    g_stop_cv.wait_for(hold, std::chrono::seconds(1));
    if (g_stop) break;
    // The stop lock is not held during a tick, so kaltor_progress_stop can set the flag while
    // output is being written.
    hold.unlock();
    {
      std::lock_guard<std::mutex> work(g_work);
      kaltor_case_record c;
      const bool running = kaltor_case_snapshot(&c);
      kaltor_progress_tick(&st, running ? &c : nullptr, monotonic_s(), g_mode);
    }
    hold.lock();
  }
  return nullptr;
}

}  // namespace

// The order decides: quiet wins over JSON, and JSON wins over a terminal, so JSON output on a
// terminal gives records and no status line.
kaltor_progress_mode kaltor_progress_mode_now() {
  if (zel_get_level() <= ZEL_LEVEL_QUIET) return KALTOR_PROGRESS_NONE;
  if (zel_json_output()) return KALTOR_PROGRESS_RECORDS;
  if (platform_is_terminal(zel_output_fd())) return KALTOR_PROGRESS_TERMINAL;
  return KALTOR_PROGRESS_NONE;
}

bool kaltor_progress_tick(kaltor_progress_state* st, const kaltor_case_record* c, double now,
                          kaltor_progress_mode mode) {
  if (mode == KALTOR_PROGRESS_NONE) return false;
  // The start time identifies the case. It is a copied value, so the exact comparison of doubles
  // holds.
  if (c == nullptr || c->start_mono != st->case_start) {
    // Another case, or none: its line goes (the case's own end line
    // clears it too).
    if (st->line_shown) zel_status_line(nullptr);
    st->line_shown = false;
    st->case_start = c != nullptr ? c->start_mono : 0;
    st->last = 0;
    if (c == nullptr) return false;
  }
  const double running = now - c->start_mono;
  if (running < KALTOR_PROGRESS_AFTER_S) return false;
  const double every =
      mode == KALTOR_PROGRESS_TERMINAL ? KALTOR_PROGRESS_LINE_EVERY_S : KALTOR_PROGRESS_RECORD_EVERY_S;
  // JSON records at 30, 60, 90 s of the case; the terminal line from 10 s on.
  if (st->last != 0 ? now - st->last < every : (mode == KALTOR_PROGRESS_RECORDS && running < every))
    return false;
  st->last = now;

  char cpus[256];
  kaltor_case_cpu_list(c->cpus, cpus, sizeof cpus);
  char count[96] = "";
  if (c->has_count)
    snprintf(count, sizeof count, ", %llu %s so far", static_cast<unsigned long long>(c->count),
             c->count_name != nullptr ? c->count_name : "counted");
  if (mode == KALTOR_PROGRESS_TERMINAL) {
    char line[400];
    snprintf(line, sizeof line, "pass %d, %s (%s) on CPUs %s: %.0f s%s", c->pass,
             c->tcase != nullptr ? c->tcase : "?", c->method != nullptr ? c->method : "?", cpus,
             running, count);
    zel_status_line(line);
    st->line_shown = true;
  } else {
    // A progress record in the JSON output.
    const zel_field fields[] = {
        {"pass", ZEL_FIELD_INT, nullptr, c->pass, 0},
        {"class", ZEL_FIELD_STRING, c->cls, 0, 0},
        {"method", ZEL_FIELD_STRING, c->method, 0, 0},
        {"case", ZEL_FIELD_STRING, c->tcase, 0, 0},
        {"elapsed_s", ZEL_FIELD_SECONDS, nullptr, 0, running},
        {"done", c->has_count ? ZEL_FIELD_INT : ZEL_FIELD_NULL, nullptr,
         static_cast<long long>(c->count), 0},
        {"total", ZEL_FIELD_NULL, nullptr, 0, 0},
    };
    // The 7 must equal the number of entries in fields.
    zel_write_fields("progress", fields, 7);
  }
  return true;
}

int kaltor_progress_start() {
  if (g_running) return 0;
  g_mode = kaltor_progress_mode_now();
  if (g_mode == KALTOR_PROGRESS_NONE) return 0;
  g_stop = false;
  int r = pthread_create(&g_thread, nullptr, progress_main, nullptr);
  if (r != 0) return r;
  // Set only once the thread exists, because kaltor_progress_stop joins whenever this is true.
  g_running = true;
  return 0;
}

void kaltor_progress_stop() {
  if (!g_running) return;
  {
    // Setting the flag under the lock keeps it from falling between the thread's check and its
    // wait, where the wake-up would be lost.
    std::lock_guard<std::mutex> hold(g_stop_lock);
    g_stop = true;
  }
  g_stop_cv.notify_all();
  pthread_join(g_thread, nullptr);
  g_running = false;
  // Cleared after the join, when no tick can draw the line again.
  if (g_mode == KALTOR_PROGRESS_TERMINAL) zel_status_line(nullptr);
}

bool kaltor_progress_running() { return g_running; }

// In a forked child the thread that called fork must release its copy too, as fork_reporting_child
// does on both sides.
void kaltor_progress_hold() { g_work.lock(); }
void kaltor_progress_release() { g_work.unlock(); }
