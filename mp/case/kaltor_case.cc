// The running test case and its observers.
#include "kaltor_case.h"

#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform.h"
#include "zeltest.h"

namespace {

// Keeps one process-wide record of the running test case and passes its events to registered
// observers. kaltor_case_begin opens the record, the setters and report notes fill it while
// g_running holds, and kaltor_case_end closes it. g_lock guards the record and the flag; observers
// get a local copy after the lock is released, so a callback can call back in without deadlocking.
// The pass, try, cycle, selection and skip settings sit outside the lock and are read at the next
// begin or selection check.
constexpr int kObserversMax = 8;
const kaltor_case_observer* g_observers[kObserversMax];
int g_nobservers = 0;
int g_pass = 1;
int g_try = 1;
int g_cycle = 1;

// The running case. The method-run thread writes it; the lock lets other
// threads copy it whole and lets any thread note a report.
std::mutex g_lock;
// Keeps the last case's content after that case ends, so it is meaningful only while g_running is
// true.
kaltor_case_record g_case;
bool g_running = false;
pthread_t g_case_thread;  // the method-run thread of the running case

// The one case a restricted run runs (both null: every case).
const char* g_only_method = nullptr;
// Non-null exactly when g_only_method is, which is why the selection checks test the method alone
// before comparing both.
const char* g_only_case = nullptr;

// Cases skipped as if not selected (a resumed pass): set between methods
// by the method-run thread, read by it.
constexpr int kSkipMax = 256;
// Entry i pairs with g_skip_case[i]. Only the pointers are kept, so the strings must outlive the
// list.
const char* g_skip_method[kSkipMax];
const char* g_skip_case[kSkipMax];
int g_nskip = 0;

bool skipped(const char* method, const char* tcase) {
  for (int i = 0; i < g_nskip; i++)
    if (strcmp(method, g_skip_method[i]) == 0 && strcmp(tcase, g_skip_case[i]) == 0) return true;
  return false;
}

double clock_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void call_observers(bool begin, const kaltor_case_record& c) {
  for (int i = 0; i < g_nobservers; i++) {
    auto fn = begin ? g_observers[i]->begin : g_observers[i]->end;
    if (fn != nullptr) fn(&c);
  }
}

}  // namespace

void kaltor_case_observe(const kaltor_case_observer* o) {
  // Sameness is the address of the observer object, which must therefore stay alive while it is
  // registered. Once the table is full, a further observer is ignored.
  for (int i = 0; i < g_nobservers; i++)
    if (g_observers[i] == o) return;
  if (g_nobservers < kObserversMax) g_observers[g_nobservers++] = o;
}

void kaltor_case_clear_observers() { g_nobservers = 0; }

void kaltor_case_set_pass(int pass) { g_pass = pass; }
int kaltor_case_pass() { return g_pass; }
void kaltor_case_set_try(int try_no) { g_try = try_no; }
void kaltor_case_set_cycle(int cycle) { g_cycle = cycle; }

void kaltor_case_begin(const char* cls, const char* method, const char* tcase, const int* cpus,
                       int n) {
  bool still_running;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // Read in a scope of its own because kaltor_case_end takes g_lock too, and a std::mutex must
    // not be locked twice by one thread.
    still_running = g_running;
  }
  if (still_running) kaltor_case_end(KALTOR_CASE_FAILED, "not ended");

  kaltor_case_record c{};
  c.cls = cls;
  c.method = method;
  c.tcase = tcase;
  c.pass = g_pass;
  c.try_no = g_try;
  // An id outside 0 to 1023 enters neither the mask nor the ring order. Id 70 sets bit 6 of word
  // 1.
  for (int i = 0; i < n; i++)
    if (cpus[i] >= 0 && cpus[i] < 64 * KALTOR_CASE_CPU_WORDS) {
      c.cpus[cpus[i] / 64] |= uint64_t{1} << (cpus[i] % 64);
      c.ring_order[c.ring_n++] = static_cast<uint16_t>(cpus[i]);
    }
  c.ring_cycle = g_cycle;
  // Zero would read as a measured count of none, so the zeroed fields are set to -1 here.
  c.signals_sent = c.signals_received = c.tlb_shootdowns = c.ipis = -1;
  // The wall clock only dates the case; the duration comes from the monotonic clock, so a change
  // of the system time cannot distort it.
  c.start_wall = clock_seconds(CLOCK_REALTIME);
  c.start_mono = clock_seconds(CLOCK_MONOTONIC);
  c.result = KALTOR_CASE_RUNNING;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // The record, the flag and the owning thread change under one lock, so a snapshot never sees a
    // half-filled case.
    g_case = c;
    g_running = true;
    g_case_thread = pthread_self();
  }
  call_observers(true, c);
}

void kaltor_case_set_count(uint64_t count, const char* what) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_running) return;
  g_case.has_count = true;
  g_case.count = count;
  g_case.count_name = what;
}

void kaltor_case_set_ring() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_running) g_case.ring = true;
}

void kaltor_case_set_ring_seen(const int* cpus, int n) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_running) return;
  // A later call replaces the earlier ring instead of extending it.
  g_case.ring_seen_n = 0;
  for (int i = 0; i < n && g_case.ring_seen_n < 64 * KALTOR_CASE_CPU_WORDS; i++)
    if (cpus[i] >= 0 && cpus[i] < 64 * KALTOR_CASE_CPU_WORDS)
      g_case.ring_seen[g_case.ring_seen_n++] = static_cast<uint16_t>(cpus[i]);
}

void kaltor_case_set_repeats(uint32_t rounds) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_running) g_case.repeats = rounds;
}

void kaltor_case_set_signals(long long sent, long long received) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_running) return;
  g_case.signals_sent = sent;
  g_case.signals_received = received;
}

void kaltor_case_set_interrupts(long long tlb_shootdowns, long long ipis, bool per_unmap) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_running) return;
  g_case.tlb_shootdowns = tlb_shootdowns;
  g_case.ipis = ipis;
  g_case.per_unmap = per_unmap;
}

namespace {

// Records a report and then tells the observers. If 2002 is raised twice, the number is stored
// once but the observers hear both; number 0 leaves the record unchanged and still reaches them.
void note_report(int number, int cpu, const char* text) {
  kaltor_case_record c;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_running) return;
    if (number != 0) {
      // Done before the duplicate check, so a second CPU raising a known number is still marked as
      // a reporter.
      if (cpu >= 0 && cpu < 64 * KALTOR_CASE_CPU_WORDS)
        g_case.reporters[cpu / 64] |= uint64_t{1} << (cpu % 64);
      bool known = false;
      for (int i = 0; i < g_case.nreports && !known; i++) known = g_case.reports[i] == number;
      if (!known && g_case.nreports < KALTOR_CASE_REPORTS_MAX)
        g_case.reports[g_case.nreports++] = number;
    }
    c = g_case;
  }
  for (int i = 0; i < g_nobservers; i++)
    if (g_observers[i]->report != nullptr) g_observers[i]->report(&c, number, cpu, text);
}

// The CPU of the calling thread when it is a worker of the running case
// (not the method-run thread), else -1.
int worker_cpu() {
  // The lambda drops the lock before the platform call and before note_report locks again.
  const bool worker = [] {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_running && !pthread_equal(g_case_thread, pthread_self());
  }();
  return worker ? platform_reporting_cpu() : -1;
}

}  // namespace

void kaltor_case_note_report(int number) { note_report(number, worker_cpu(), ""); }

void kaltor_case_note_report_text(int number, const char* text) {
  note_report(number, worker_cpu(), text != nullptr ? text : "");
}

void kaltor_case_note_report_from(int number, int cpu, const char* text) {
  note_report(number, cpu, text != nullptr ? text : "");
}

void kaltor_case_end(int result, const char* reason) {
  kaltor_case_record c;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // The first ending wins. A second one finds the flag cleared under the same lock, so the end
    // observers run once per case.
    if (!g_running) return;
    g_case.duration_s = clock_seconds(CLOCK_MONOTONIC) - g_case.start_mono;
    g_case.result = result;
    // A reason longer than the field is cut and still terminated.
    snprintf(g_case.reason, sizeof g_case.reason, "%s", reason != nullptr ? reason : "");
    c = g_case;
    g_running = false;
  }
  call_observers(false, c);
}

void kaltor_case_not_run(const char* cls, const char* method, const char* tcase, const int* cpus,
                         int n, const char* reason) {
  // Going through begin means a case still running is failed first, and observers see the usual
  // begin and end pair.
  kaltor_case_begin(cls, method, tcase, cpus, n);
  kaltor_case_end(KALTOR_CASE_NOT_RUN, reason);
}

void kaltor_case_end_workers(int failed_workers) {
  kaltor_case_end(failed_workers == 0 ? KALTOR_CASE_PASSED : KALTOR_CASE_FAILED, nullptr);
}

bool kaltor_case_snapshot(kaltor_case_record* out) {
  std::lock_guard<std::mutex> hold(g_lock);
  // On false, *out is left untouched.
  if (!g_running) return false;
  *out = g_case;
  return true;
}

// Collapses each run of set bits into a range: bits 0, 1, 2 and 5 give "0-2,5". size must be at
// least 1, since the terminator is written first.
const char* kaltor_case_cpu_list(const uint64_t* cpus, char* out, int size) {
  int used = 0;
  out[0] = '\0';
  const int bits = 64 * KALTOR_CASE_CPU_WORDS;
  auto has = [cpus](int id) { return (cpus[id / 64] >> (id % 64)) & 1; };
  for (int id = 0; id < bits; id++) {
    if (!has(id)) continue;
    int last = id;
    while (last + 1 < bits && has(last + 1)) last++;
    int w = last == id ? snprintf(out + used, size - used, "%s%d", used ? "," : "", id)
                       : snprintf(out + used, size - used, "%s%d-%d", used ? "," : "", id, last);
    // snprintf returns the length it wanted, so a value reaching the space left means the text was
    // cut.
    if (w < 0 || w >= size - used) break;  // cut at the end of out
    used += w;
    id = last;
  }
  return out;
}

bool kaltor_case_in_selection(const char* method, const char* tcase) {
  if (g_only_method == nullptr) return true;
  return strcmp(method, g_only_method) == 0 && strcmp(tcase, g_only_case) == 0;
}

bool kaltor_case_selected(const char* method, const char* tcase) {
  if (zel_sigint_requested()) return false;  // an interrupted long run: no later case
  if (skipped(method, tcase)) return false;
  if (g_only_method == nullptr) return true;
  return strcmp(method, g_only_method) == 0 && strcmp(tcase, g_only_case) == 0;
}

void kaltor_case_select_only(const char* method, const char* tcase) {
  // Both names or neither: if one is null, the restriction is lifted.
  g_only_method = method != nullptr && tcase != nullptr ? method : nullptr;
  g_only_case = g_only_method != nullptr ? tcase : nullptr;
}

int kaltor_case_skip(const char* const* methods, const char* const* cases, int n) {
  // Each call replaces the previous list. With n of 300, the first 256 are kept and 256 is
  // returned, so the caller can notice the rest.
  g_nskip = 0;
  for (int i = 0; i < n && g_nskip < kSkipMax; i++) {
    g_skip_method[g_nskip] = methods[i];
    g_skip_case[g_nskip] = cases[i];
    g_nskip++;
  }
  return g_nskip;
}

void kaltor_case_reset_for_test() {
  g_nskip = 0;
  g_only_method = nullptr;
  g_only_case = nullptr;
  std::lock_guard<std::mutex> hold(g_lock);
  // g_case_thread needs no reset, as it is read only while this flag is true.
  g_running = false;
  g_case = kaltor_case_record{};
  g_nobservers = 0;
  g_pass = 1;
  g_try = 1;
  g_cycle = 1;
}
