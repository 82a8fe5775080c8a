// The hand-off map's measurement: a thread bound to every selected CPU; in
// each round the coordinator (the driver's thread) pairs them off, and every
// pair of the round hands a 16-bit token back and forth through a cache line
// of its own, all pairs at once. The sender of a pair times batches of round
// trips; a pair's figure is the median of its batches, halved.
#include <errno.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "atomic_ops.h"
#include "run/map/measure.h"
#include "kaltor_msg.h"
#include "platform.h"
#include "zeltest.h"

// 32 round trips a batch keep the clock read (about 25 ns here) under 1 %
// of a batch of line moves of 50 to 500 ns each; 301 timed batches after 8
// that let the line settle are 9888 round trips, 1 to 10 ms a pair.
kaltor_map_params kaltor_map_params_used = {
    .batch = 32,
    .samples = 301,
    .warmup = 8,
    .answer_ms = 5000,
};
kaltor_map_answer_fn kaltor_map_answer_hook = nullptr;

namespace {

// Each pair's line sits alone in 128 bytes: the adjacent-line prefetcher
// fetches lines in aligned pairs, and a neighbour pair's line in the other
// half would move with it.
constexpr size_t kLineStride = 128;
constexpr uint32_t kStop = 0xFFFFFFFFu;

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void pause_us(long us) {
  timespec ts = {0, us * 1000};
  nanosleep(&ts, nullptr);
}

// What a worker does in a round: hand off with partner (a worker index)
// through line, sending first or answering; partner -1 sits the round out.
// The coordinator writes a worker's task between rounds, while the worker
// waits for the next round: the round word's release and acquire order it.
struct map_task {
  int partner;
  int line;
  bool sends;
};

// One worker, bound to cpu. The coordinator reads progress while the round
// runs (relaxed: a count that only has to move), and the samples after the
// worker has counted itself done (the done count orders them).
struct alignas(64) map_worker {
  int index = 0;  // matrix index
  int cpu = -1;
  int bind_errno = 0;
  map_task task{-1, 0, false};
  std::atomic<uint32_t> progress{0};  // batches timed, or answered, this round
  double* samples = nullptr;
};

// The control words, each on its own line. round: the coordinator's store
// (release) starts a round, the workers load it (acquire); done and ready:
// each worker adds itself (release), the coordinator loads them (acquire);
// abort: set once by the first thread to see a pair not answer.
struct map_control {
  alignas(64) std::atomic<uint32_t> round{0};
  alignas(64) std::atomic<uint32_t> done{0};
  alignas(64) std::atomic<uint32_t> ready{0};
  alignas(64) uint32_t abort = 0;
};

struct map_run {
  map_control ctl;
  map_worker* workers = nullptr;
  char* lines = nullptr;
  kaltor_map_params p{};
};

map_run* g_run = nullptr;  // the running measurement, for its workers

bool aborted(const map_run& r) { return load_32(&r.ctl.abort, acquire) != 0; }

// A wait that saw no token for the answer limit: the first such report ends
// every pair at its next check.
[[gnu::cold, gnu::noinline]] void report_silent(map_run& r, const map_worker& w, const char* line,
                                                uint16_t want, long done_trips, long long limit_ns) {
  if (exchange_32(&r.ctl.abort, 1) != 0) return;
  const map_worker& partner = r.workers[w.task.partner];
  zel_message(1, ZEL_ERROR, test_name, MSG_MAP_SILENT, w.cpu,
              w.task.sends ? "answer" : "next token", partner.cpu, limit_ns / 1e9,
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(line)),
              static_cast<unsigned>(load_16(line, relaxed)), static_cast<unsigned>(want),
              static_cast<int>(done_trips));
}

// Spins on the line until it holds want. Every 4096 loads (some 10 us) one
// clock read and a look at the abort word; false after limit_ns without the
// token, or when another pair gave up. When a pair stops, both its threads
// wait: the sender for an answer, the answerer for the next token, which
// only comes after that answer. The answerer waits twice as long, so that
// the sender, whose wait is the first one that cannot end, is the one that
// reports, with the line as it reads then.
[[gnu::always_inline]] inline bool await_token(map_run& r, const map_worker& w, const char* line,
                                               uint16_t want, long done_trips, long long limit_ns) {
  if (load_16(line, acquire) == want) return true;
  long long since = -1;
  for (unsigned spins = 1;; spins++) {
    if (load_16(line, acquire) == want) return true;
    if ((spins & 0xFFF) != 0) continue;
    if (aborted(r)) return false;
    const long long now = now_ns();
    if (since < 0) {
      since = now;
    } else if (now - since > limit_ns) {
      report_silent(r, w, line, want, done_trips, limit_ns);
      return false;
    }
  }
}

// The sender: stores the odd tokens (release: the partner that sees one
// sees the round set up), waits for each answer, and times every batch.
void send(map_run& r, map_worker& w, char* line) {
  const kaltor_map_params& p = r.p;
  const long long limit = static_cast<long long>(p.answer_ms) * 1000000LL;
  uint16_t v = 1;
  for (int s = 0; s < p.warmup + p.samples; s++) {
    const long long t0 = now_ns();
    for (int k = 0; k < p.batch; k++) {
      store_16(line, v, release);
      if (!await_token(r, w, line, static_cast<uint16_t>(v + 1),
                       static_cast<long>(s) * p.batch + k, limit))
        return;
      v = static_cast<uint16_t>(v + 2);
    }
    const long long t1 = now_ns();
    if (s >= p.warmup) w.samples[s - p.warmup] = static_cast<double>(t1 - t0) / p.batch;
    w.progress.store(static_cast<uint32_t>(s + 1), std::memory_order_relaxed);
  }
}

// The answering side: waits for each odd token and hands back the next
// even one through answer (the plain release store, or a test's).
template <typename Answer>
void answer_all(map_run& r, map_worker& w, char* line, Answer answer) {
  const kaltor_map_params& p = r.p;
  const long long limit = 2LL * p.answer_ms * 1000000LL;
  uint16_t want = 1;
  for (int s = 0; s < p.warmup + p.samples; s++) {
    for (int k = 0; k < p.batch; k++) {
      if (!await_token(r, w, line, want, static_cast<long>(s) * p.batch + k, limit)) return;
      answer(line, static_cast<uint16_t>(want + 1));
      want = static_cast<uint16_t>(want + 2);
    }
    w.progress.store(static_cast<uint32_t>(s + 1), std::memory_order_relaxed);
  }
}

void answer(map_run& r, map_worker& w, char* line) {
  if (kaltor_map_answer_hook != nullptr)
    answer_all(r, w, line, kaltor_map_answer_hook);
  else
    answer_all(r, w, line, [](void* l, uint16_t t) { store_16(l, t, release); });
}

// Between rounds a worker spins a little (a round follows the last one by
// microseconds), then sleeps until the coordinator wakes it, so that idle
// workers take nothing from the pairs of a round, or from their SMT
// siblings.
uint32_t next_round(map_run& r, uint32_t seen) {
  for (int k = 0; k < 20000; k++) {
    const uint32_t v = r.ctl.round.load(std::memory_order_acquire);
    if (v != seen) return v;
    cpu_relax();
  }
  for (;;) {
    r.ctl.round.wait(seen, std::memory_order_acquire);
    const uint32_t v = r.ctl.round.load(std::memory_order_acquire);
    if (v != seen) return v;
  }
}

void* worker_main(void* arg) {
  map_worker& w = *static_cast<map_worker*>(arg);
  map_run& r = *g_run;
  func_name = "kaltor_map_worker";
  if (processor_bind(P_LWPID, P_MYID, w.cpu, nullptr) != 0)
    w.bind_errno = errno != 0 ? errno : EINVAL;
  else if (platform_current_cpu() != w.cpu)
    w.bind_errno = EINVAL;
  r.ctl.ready.fetch_add(1, std::memory_order_release);
  if (w.bind_errno != 0) return nullptr;
  uint32_t seen = 0;
  for (;;) {
    seen = next_round(r, seen);
    if (seen == kStop) return nullptr;
    const map_task t = w.task;
    if (t.partner >= 0 && !aborted(r)) {
      func_name = t.sends ? "kaltor_map_send" : "kaltor_map_answer";
      char* line = r.lines + static_cast<size_t>(t.line) * kLineStride;
      if (t.sends)
        send(r, w, line);
      else
        answer(r, w, line);
      func_name = "kaltor_map_worker";
    }
    r.ctl.done.fetch_add(1, std::memory_order_release);
  }
}

// Ends the workers and joins those that were created.
void stop_and_join(map_run& r, const thread_t* tids, const bool* created, int n) {
  r.ctl.round.store(kStop, std::memory_order_release);
  r.ctl.round.notify_all();
  for (int i = 0; i < n; i++)
    if (created[i]) thr_join(tids[i], nullptr, nullptr);
}

// Waits for the workers of a round to count themselves done. A pair whose
// sender and answerer both stop moving for longer than either of their
// waits lasts (both CPUs held, so neither wait can end and report) is
// reported here. Returns false when the round did not end: its workers are
// left running, as joining them could wait for ever.
bool wait_round(map_run& r, const std::vector<kaltor_map_pair>& pairs, int n, int round) {
  const long long limit = 2LL * r.p.answer_ms * 1000000LL + 2000000000LL;
  std::vector<uint32_t> last(n, 0);
  std::vector<long long> moved(n, now_ns());
  long long abort_seen = -1;
  for (;;) {
    if (r.ctl.done.load(std::memory_order_acquire) == static_cast<uint32_t>(n)) return true;
    pause_us(200);
    const long long now = now_ns();
    if (aborted(r)) {
      if (abort_seen < 0) abort_seen = now;
      // Every wait looks at the abort word some 100000 times a second.
      if (now - abort_seen > 2000000000LL) return false;
      continue;
    }
    for (const kaltor_map_pair& p : pairs) {
      const uint32_t a = r.workers[p.a].progress.load(std::memory_order_relaxed);
      const uint32_t b = r.workers[p.b].progress.load(std::memory_order_relaxed);
      const uint32_t both = a + b;
      if (both != last[p.a]) {
        last[p.a] = both;
        moved[p.a] = now;
      } else if (now - moved[p.a] > limit && exchange_32(&r.ctl.abort, 1) == 0) {
        zel_message(1, ZEL_ERROR, test_name, MSG_MAP_STUCK, r.workers[p.a].cpu, r.workers[p.b].cpu,
                    static_cast<double>(now - moved[p.a]) / 1e9, round);
      }
    }
  }
}

}  // namespace

int kaltor_map_measure_rounds(const std::vector<int>& cpus,
                              const std::vector<std::vector<kaltor_map_pair>>& rounds,
                              std::vector<kaltor_map_result>* out, double* seconds) {
  func_name = "kaltor_map_measure";
  const int n = static_cast<int>(cpus.size());
  const long long start = now_ns();
  map_run* r = new map_run;
  r->p = kaltor_map_params_used;
  r->workers = new map_worker[n];
  // Each sender's samples start on a line of their own, so that two senders
  // never store into one line.
  const size_t stride = (static_cast<size_t>(r->p.samples) + 15) / 16 * 16;
  void* samples_p = nullptr;
  void* lines = nullptr;
  const size_t nlines = static_cast<size_t>(n / 2 + 1);
  if (posix_memalign(&samples_p, kLineStride, static_cast<size_t>(n) * stride * sizeof(double)) !=
      0)
    samples_p = nullptr;
  double* samples = static_cast<double*>(samples_p);
  if (samples == nullptr || posix_memalign(&lines, kLineStride, nlines * kLineStride) != 0) {
    zel_message(1, ZEL_ERROR, test_name, MSG_NOMEM, strerror(ENOMEM));
    free(samples);
    delete[] r->workers;
    delete r;
    return 1;
  }
  r->lines = static_cast<char*>(lines);
  memset(r->lines, 0, nlines * kLineStride);
  for (int i = 0; i < n; i++) {
    r->workers[i].index = i;
    r->workers[i].cpu = cpus[i];
    r->workers[i].samples = samples + static_cast<size_t>(i) * stride;
  }
  g_run = r;

  std::vector<thread_t> tids(n);
  bool* created = new bool[n]();
  int made = 0;
  int failed = 0;
  for (int i = 0; i < n; i++) {
    const int e = thr_create(nullptr, 0, worker_main, &r->workers[i], THR_BOUND, &tids[i]);
    if (e != 0) {
      zel_message(1, ZEL_ERROR, test_name, 8105, "thr_create", strerror(e));
      failed = 1;
      break;
    }
    created[i] = true;
    made++;
  }
  // Every worker binds itself and says so; binding takes microseconds.
  for (int waited = 0; r->ctl.ready.load(std::memory_order_acquire) < static_cast<uint32_t>(made);
       waited++) {
    if (waited > 30000) {
      zel_message(1, ZEL_ERROR, test_name, MSG_MAP_NOT_READY,
                  made - static_cast<int>(r->ctl.ready.load()), 30);
      failed = 1;
      break;
    }
    pause_us(1000);
  }
  for (int i = 0; i < made && failed == 0; i++)
    if (r->workers[i].bind_errno != 0) {
      zel_message(1, ZEL_ERROR, test_name, MSG_MAP_BIND, r->workers[i].cpu,
                  strerror(r->workers[i].bind_errno));
      failed = 1;
    }

  int round_no = 0;
  bool ended = true;
  for (const std::vector<kaltor_map_pair>& round : rounds) {
    if (failed != 0) break;
    round_no++;
    for (int i = 0; i < n; i++) {
      r->workers[i].task = map_task{-1, 0, false};
      r->workers[i].progress.store(0, std::memory_order_relaxed);
    }
    for (size_t k = 0; k < round.size(); k++) {
      r->workers[round[k].a].task = map_task{round[k].b, static_cast<int>(k), true};
      r->workers[round[k].b].task = map_task{round[k].a, static_cast<int>(k), false};
      store_16(r->lines + k * kLineStride, 0, relaxed);
    }
    r->ctl.done.store(0, std::memory_order_relaxed);
    r->ctl.round.store(static_cast<uint32_t>(round_no), std::memory_order_release);
    r->ctl.round.notify_all();
    if (!wait_round(*r, round, n, round_no)) {
      ended = false;
      failed = 1;
      break;
    }
    if (aborted(*r)) {
      failed = 1;
      break;
    }
    for (const kaltor_map_pair& p : round) {
      const map_worker& w = r->workers[p.a];
      std::vector<double> s(w.samples, w.samples + r->p.samples);
      const double med = kaltor_map_median(s);
      out->push_back({p.a, p.b, med / 2, kaltor_map_mad(s, med) / 2, round_no});
    }
  }
  *seconds = static_cast<double>(now_ns() - start) / 1e9;
  // A worker that never ended its round still spins on a CPU that does not
  // run it: joining it could wait for ever. The run ends with the failure;
  // the threads, and the memory they use, stay until then.
  if (!ended) return 1;
  stop_and_join(*r, tids.data(), created, n);
  g_run = nullptr;
  free(r->lines);
  free(samples);
  delete[] r->workers;
  delete[] created;
  delete r;
  return failed;
}

int kaltor_map_measure(kaltor_map_matrix* m, bool serial) {
  std::vector<int> cpus(m->n);
  for (int i = 0; i < m->n; i++) cpus[i] = m->cpu(i);
  const std::vector<std::vector<kaltor_map_pair>> rounds = kaltor_map_rounds(m->n, serial);
  std::vector<kaltor_map_result> results;
  const int r = kaltor_map_measure_rounds(cpus, rounds, &results, &m->seconds);
  for (const kaltor_map_result& p : results) kaltor_map_set(m, p.a, p.b, p.ns, p.spread);
  m->rounds = static_cast<int>(rounds.size());
  m->serial = serial;
  m->round_trips = static_cast<long>(kaltor_map_params_used.samples) * kaltor_map_params_used.batch;
  return r;
}
