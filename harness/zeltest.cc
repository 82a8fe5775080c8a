// The harness: command line, output of messages (plain lines or JSON), the
// per-thread function names and trace, the time limit, and the one routine
// that ends the run. Every output record is built in memory and written with
// one write call, so lines of concurrent threads never interleave.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "harness/zel_catalogue.h"
#include "harness/zel_harness.h"
#include "platform.h"
#include "zeltest.h"

// ---------------------------------------------------------------------------
// Globals the test program sets.
const char* versionid = nullptr;
const char* test_name = nullptr;
const char* device_name = nullptr;
int test_modes = 0;

thread_local zel_func_name_slot func_name;

namespace {

// Output configuration. Written by test_init before any worker exists and by
// the tests; read by every thread that sends a message. Atomics (relaxed)
// keep those reads free of data races.
std::atomic<int> g_out_fd{1};
std::atomic<int> g_level{ZEL_LEVEL_DEFAULT};
std::atomic<bool> g_json{false};
std::atomic<bool> g_force_usage{false};  // usage shown whatever the level

std::atomic<int> g_main_pid{0};
std::atomic<long long> g_start_ns{0};  // monotonic clock at start
std::atomic<long> g_tz_offset{0};      // seconds east of UTC, for timestamps

// The ending of the run: the kernel thread id of the thread that ends it,
// claimed once (compare-exchange) by test_exit, the time limit or a signal.
std::atomic<int> g_ending_tid{0};
std::atomic<bool> g_signal_during_end{false};

// Exit hooks, appended lock-free and run in reverse order at the end.
constexpr int kMaxHooks = 64;
std::atomic<zel_exit_hook> g_hooks[kMaxHooks];
std::atomic<int> g_nhooks{0};

// Time limit in seconds (0: none), and whether the watchdog runs.
std::atomic<double> g_limit_seconds{0.0};
std::atomic<bool> g_watchdog_started{false};

// Registry of the live threads' func_name slots, for the time-limit report.
// Slots add and remove themselves under the mutex; the watchdog copies the
// list under it and reads each slot's value atomically. Never destroyed, so
// that threads ending during process exit still find it.
struct reg_entry {
  zel_func_name_slot* slot;
  int tid;
  int seq;
};
pthread_mutex_t g_reg_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<reg_entry>* g_reg = nullptr;
int g_reg_seq = 0;

// A child of fork must not find the registry locked by a thread that does
// not exist in it.
void reg_prepare() { pthread_mutex_lock(&g_reg_mutex); }
void reg_release() { pthread_mutex_unlock(&g_reg_mutex); }

long long monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void compute_tz_offset() {
  time_t now = time(nullptr);
  tm local;
  if (localtime_r(&now, &local) != nullptr) g_tz_offset.store(local.tm_gmtoff);
}

int startup() {
  g_main_pid.store(static_cast<int>(getpid()));
  g_start_ns.store(monotonic_ns());
  compute_tz_offset();
  pthread_atfork(reg_prepare, reg_release, reg_release);
  return 0;
}
const int g_startup_done = startup();

// ---------------------------------------------------------------------------
// Async-signal-safe text building: no stdio, no allocation.
struct outbuf {
  char* p;
  size_t cap;  // usable bytes, the terminator excluded
  size_t n = 0;
  bool full = false;

  bool room(size_t k) const { return n + k <= cap; }
  void put(char c) {
    if (n < cap) {
      p[n++] = c;
    } else {
      full = true;
    }
  }
  void puts(const char* s) {
    while (*s != 0) put(*s++);
  }
  void put_uint(unsigned long long v, int width = 0) {
    char tmp[24];
    int k = 0;
    do {
      tmp[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (k < width) tmp[k++] = '0';
    while (k > 0) put(tmp[--k]);
  }
  void put_int(long long v) {
    if (v < 0) {
      put('-');
      put_uint(0ULL - static_cast<unsigned long long>(v));
    } else {
      put_uint(static_cast<unsigned long long>(v));
    }
  }
  // Seconds from nanoseconds, with three decimals.
  void put_seconds(long long ns) {
    if (ns < 0) ns = 0;
    long long ms = ns / 1000000;
    put_uint(static_cast<unsigned long long>(ms / 1000));
    put('.');
    put_uint(static_cast<unsigned long long>(ms % 1000), 3);
  }
  void pad_to(size_t col) {
    while (n < col && n < cap) put(' ');
  }
  void terminate() { p[n < cap ? n : cap] = 0; }
};

// Local time as "YYYY-MM-DD HH:MM:SS.mmm" (iso: 'T' and the UTC offset),
// computed from the offset found at start, so that no time-zone code runs
// here.
void put_timestamp(outbuf& b, bool iso) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long off = g_tz_offset.load(std::memory_order_relaxed);
  long long t = static_cast<long long>(ts.tv_sec) + off;
  long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  long long sod = t - days * 86400;
  // Civil date from days since 1970-01-01.
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  b.put_uint(static_cast<unsigned long long>(y), 4);
  b.put('-');
  b.put_uint(static_cast<unsigned long long>(m), 2);
  b.put('-');
  b.put_uint(static_cast<unsigned long long>(d), 2);
  b.put(iso ? 'T' : ' ');
  b.put_uint(static_cast<unsigned long long>(sod / 3600), 2);
  b.put(':');
  b.put_uint(static_cast<unsigned long long>(sod / 60 % 60), 2);
  b.put(':');
  b.put_uint(static_cast<unsigned long long>(sod % 60), 2);
  b.put('.');
  b.put_uint(static_cast<unsigned long long>(ts.tv_nsec / 1000000), 3);
  if (iso) {
    long a = off < 0 ? -off : off;
    b.put(off < 0 ? '-' : '+');
    b.put_uint(static_cast<unsigned long long>(a / 3600), 2);
    b.put(':');
    b.put_uint(static_cast<unsigned long long>(a / 60 % 60), 2);
  }
}

const char* type_word(int type) {
  switch (type) {
    case ZEL_ERROR: return "ERROR";
    case ZEL_SETUP_ERROR: return "RUN-ERROR";
    case ZEL_NOTICE: return "NOTICE";
    case ZEL_INFO: return "INFO";
    case ZEL_USAGE: return "USAGE";
    case ZEL_MARKER: return "MARKER";
    case ZEL_DEBUG: return "DEBUG";
    default: return nullptr;
  }
}

// Length of the text without its trailing newlines and blanks: many formats
// end with "\n", the line's own end is added by the record.
size_t trimmed_length(const char* text) {
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' ')) --len;
  return len;
}

// Plain text of a line: an embedded newline becomes " | " so that one
// message stays one line; other control characters (tab excepted) become '?'.
void put_plain_text(outbuf& b, const char* text, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      b.puts(" | ");
    } else if (c == '\r') {
      continue;
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      b.put('?');
    } else {
      b.put(static_cast<char>(c));
    }
  }
}

// Length of a valid UTF-8 sequence at s (of at most left bytes), 0 if the
// bytes there are not one.
size_t utf8_sequence(const unsigned char* s, size_t left) {
  unsigned char c = s[0];
  size_t k;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    k = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    k = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    k = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (k > left) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < k; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  }
  return k;
}

// A JSON string body; bytes that are not UTF-8 become U+FFFD. Stops before
// overrunning reserve bytes at the end of the buffer (the record's tail).
void put_json_string(outbuf& b, const char* text, size_t len, size_t reserve) {
  static const char hex[] = "0123456789abcdef";
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < len;) {
    unsigned char c = s[i];
    char esc[8];
    size_t k = 0;
    size_t consumed = 1;
    if (c == '"' || c == '\\') {
      esc[k++] = '\\';
      esc[k++] = static_cast<char>(c);
    } else if (c == '\n') {
      esc[k++] = '\\';
      esc[k++] = 'n';
    } else if (c == '\t') {
      esc[k++] = '\\';
      esc[k++] = 't';
    } else if (c == '\r') {
      esc[k++] = '\\';
      esc[k++] = 'r';
    } else if (c < 0x20 || c == 0x7f) {
      esc[k++] = '\\';
      esc[k++] = 'u';
      esc[k++] = '0';
      esc[k++] = '0';
      esc[k++] = hex[c >> 4];
      esc[k++] = hex[c & 15];
    } else if (c < 0x80) {
      esc[k++] = static_cast<char>(c);
    } else {
      size_t seq = utf8_sequence(s + i, len - i);
      if (seq == 0) {
        memcpy(esc, "\\ufffd", 6);
        k = 6;
      } else {
        memcpy(esc, s + i, seq);
        k = seq;
        consumed = seq;
      }
    }
    if (!b.room(k + reserve)) {
      b.full = true;
      return;
    }
    for (size_t j = 0; j < k; ++j) b.put(esc[j]);
    i += consumed;
  }
}

void write_all(const char* p, size_t n) {
  int fd = g_out_fd.load(std::memory_order_relaxed);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Room for one record: a plain line stays within PIPE_BUF (4096), so it is
// one atomic write even into a pipe; JSON escapes may need more.
constexpr size_t kTextMax = 3000;
constexpr size_t kRecordMax = 6 * kTextMax + 512;

void emit_text(int code, int type, const char* name, int number, const char* text) {
  char rec[kRecordMax];
  size_t n = zel_build_record(rec, sizeof(rec), code, type, name, number, text);
  write_all(rec, n);
}

// A message built from a format; skipped before formatting when hidden.
void emit_v(int code, int type, const char* name, int number, const char* format, va_list ap) {
  if (!zel_type_visible(type)) return;
  int saved = errno;
  char text[kTextMax];
  int r = vsnprintf(text, sizeof(text), format, ap);
  if (r < 0) {
    snprintf(text, sizeof(text), "(unprintable format \"%.200s\")", format);
  } else if (static_cast<size_t>(r) >= sizeof(text)) {
    memcpy(text + sizeof(text) - 4, "...", 4);  // cut: say so
  }
  emit_text(code, type, name, number, text);
  errno = saved;
}

void emit(int code, int type, const char* name, int number, ...) {
  va_list ap;
  va_start(ap, number);
  if (zel_type_visible(type)) {
    int saved = errno;
    char text[kTextMax];
    zel_format_text(text, sizeof(text), number, ap);
    emit_text(code, type, name, number, text);
    errno = saved;
  }
  va_end(ap);
}

// A harness notice: shown from -v on.
void notice(int number, ...) {
  if (g_level.load(std::memory_order_relaxed) < ZEL_LEVEL_VERBOSE) return;
  va_list ap;
  va_start(ap, number);
  char text[kTextMax];
  zel_format_text(text, sizeof(text), number, ap);
  va_end(ap);
  emit_text(0, ZEL_NOTICE, test_name, number, text);
}

// The exit status for a status: the low byte, as the shell sees it, except
// that a failure never shows as 0 and no ending but the time limit shows 124.
int exit_code_for(int status, bool time_limit) {
  int e = status & 0xff;
  if (status != 0 && e == 0) e = 1;
  if (!time_limit && e == 124) e = 1;
  return e;
}

void write_final_line(int status, int exit_code) {
  long long elapsed = monotonic_ns() - g_start_ns.load(std::memory_order_relaxed);
  char rec[512];
  outbuf b{rec, sizeof(rec) - 1};
  bool passed = exit_code == 0;
  const char* name = test_name != nullptr ? test_name : "kaltor";
  if (g_json.load(std::memory_order_relaxed)) {
    b.puts("{\"time\":\"");
    put_timestamp(b, true);
    b.puts("\",\"pid\":");
    b.put_int(getpid());
    b.puts(",\"type\":0,\"number\":0,\"code\":");
    b.put_int(status);
    b.puts(",\"name\":\"");
    put_json_string(b, name, strlen(name), 200);
    b.puts("\",\"text\":\"");
  } else {
    put_timestamp(b, false);
    b.put(' ');
    b.puts("RESULT");
    b.pad_to(b.n + 4);
    b.puts("   0 ");
    b.puts(name);
    b.puts(": ");
  }
  b.puts(passed ? "passed" : "failed");
  if (status != exit_code) {
    b.puts(", status ");
    b.put_int(status);
    b.puts(" (exit status ");
    b.put_int(exit_code);
    b.put(')');
  } else {
    b.puts(", exit status ");
    b.put_int(exit_code);
  }
  b.puts(", elapsed ");
  b.put_seconds(elapsed);
  b.puts(" s");
  if (g_json.load(std::memory_order_relaxed)) {
    b.puts("\",\"result\":\"");
    b.puts(passed ? "passed" : "failed");
    b.puts("\",\"status\":");
    b.put_int(exit_code);
    b.puts(",\"elapsed\":");
    b.put_seconds(elapsed);
    b.put('}');
  }
  b.put('\n');
  write_all(rec, b.n);
}

// Runs every exit hook once, newest first.
void run_exit_hooks() {
  int n = g_nhooks.load(std::memory_order_acquire);
  if (n > kMaxHooks) n = kMaxHooks;
  for (int i = n - 1; i >= 0; --i) {
    zel_exit_hook h = g_hooks[i].exchange(nullptr, std::memory_order_acq_rel);
    if (h != nullptr) h();
  }
}

int current_tid() { return static_cast<int>(gettid()); }

[[noreturn]] void sleep_forever() {
  for (;;) pause();
}

[[noreturn]] void finish(int status, int exit_code) {
  run_exit_hooks();
  write_final_line(status, exit_code);
  fflush(stdout);
  fflush(stderr);
  _exit(exit_code);
}

// SIGINT, SIGTERM, SIGHUP: run the hooks and end with 128 + sig after a
// final "failed" line. Built only from async-signal-safe calls (write,
// clock_gettime, getpid, _exit) and the hooks, which must be as well.
void on_signal(int sig) {
  int code = 128 + sig;
  if (static_cast<int>(getpid()) != g_main_pid.load(std::memory_order_relaxed)) _exit(code);
  int expected = 0;
  if (!g_ending_tid.compare_exchange_strong(expected, current_tid())) {
    // An ending is under way: let it finish, unless this is the second
    // signal during it (a hook that hangs).
    if (g_signal_during_end.exchange(true)) _exit(code);
    return;
  }
  char text[64];
  outbuf t{text, sizeof(text) - 1};
  t.puts("Signal ");
  t.put_int(sig);
  t.puts(" received: ending the run");
  t.terminate();
  char rec[512];
  size_t n = zel_build_record(rec, sizeof(rec), code, ZEL_ERROR, test_name, 9005, text);
  write_all(rec, n);
  run_exit_hooks();
  write_final_line(code, code);
  _exit(code);
}

void install_signal_handlers() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGHUP);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // A closed output pipe (kaltor | head) must not kill the run before its
  // cleanups: writes fail with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
}

// ---------------------------------------------------------------------------
// Time limit.
void* watchdog(void*) {
  // The watchdog takes no part in the test: keep the signals for the others.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  double limit = g_limit_seconds.load();
  long long deadline = g_start_ns.load() + static_cast<long long>(limit * 1e9);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(deadline / 1000000000LL);
  ts.tv_nsec = static_cast<long>(deadline % 1000000000LL);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
  int expected = 0;
  if (!g_ending_tid.compare_exchange_strong(expected, current_tid())) return nullptr;

  double elapsed = static_cast<double>(monotonic_ns() - g_start_ns.load()) / 1e9;
  emit(124, ZEL_ERROR, test_name, 9001, limit, elapsed);
  std::vector<reg_entry> live;
  pthread_mutex_lock(&g_reg_mutex);
  if (g_reg != nullptr) live = *g_reg;
  std::vector<const char*> names;
  for (const reg_entry& e : live) names.push_back(e.slot->get());
  pthread_mutex_unlock(&g_reg_mutex);
  for (size_t i = 0; i < live.size(); ++i) {
    const char* where = names[i] != nullptr ? names[i] : "(no function name set)";
    emit(124, ZEL_ERROR, test_name, 9002, live[i].seq, live[i].tid, where);
  }
  finish(124, 124);
}

void start_watchdog() {
  if (g_watchdog_started.exchange(true)) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  int r = pthread_create(&id, &attr, watchdog, nullptr);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    emit(2, ZEL_ERROR, test_name, 8105, "pthread_create (time limit)", strerror(r));
    test_exit(2);
  }
}

// ---------------------------------------------------------------------------
// Command line.
const char* const kHarnessUsage[] = {
    "  -o SUBOPTIONS  comma-separated sub-options of the test (below)",
    "  -v             also show class markers and harness notices",
    "  -d             also show debug text (implies -v)",
    "  -q             show errors only (and the final line)",
    "  -j             write every message as one JSON object per line",
    "  -t SECONDS     end the run with status 124 when it lasts longer",
    "  -h             show this usage",
    "Sub-options:",
};

void show_usage(zel_usage_fn usage, const char* usage_text) {
  g_force_usage.store(true);
  if (usage != nullptr) {
    usage();
  } else {
    emit(0, ZEL_USAGE, nullptr, 2001, test_name != nullptr ? test_name : "kaltor");
  }
  for (const char* line : kHarnessUsage) zel_printf(0, ZEL_USAGE, nullptr, "%s", line);
  if (usage_text != nullptr) {
    const char* p = usage_text;
    while (*p != 0) {
      const char* nl = strchr(p, '\n');
      size_t len = nl != nullptr ? static_cast<size_t>(nl - p) : strlen(p);
      zel_printf(0, ZEL_USAGE, nullptr, "%.*s", static_cast<int>(len), p);
      if (nl == nullptr) break;
      p = nl + 1;
    }
  }
  g_force_usage.store(false);
}

[[noreturn]] void reject(zel_usage_fn usage, const char* usage_text, const char* what) {
  emit(2, ZEL_ERROR, test_name, 9003, what);
  show_usage(usage, usage_text);
  test_exit(2);
}

// Seconds of a time limit: a positive number, at most a year.
bool parse_seconds(const char* s, double* out) {
  if (s == nullptr || *s == 0) return false;
  char* end = nullptr;
  errno = 0;
  double v = strtod(s, &end);
  if (errno != 0 || end == s || *end != 0 || !std::isfinite(v) || v <= 0 || v > 366.0 * 86400) {
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// func_name slots.
zel_func_name_slot::zel_func_name_slot() {
  pthread_mutex_lock(&g_reg_mutex);
  if (g_reg == nullptr) g_reg = new std::vector<reg_entry>();
  g_reg->push_back(reg_entry{this, current_tid(), ++g_reg_seq});
  pthread_mutex_unlock(&g_reg_mutex);
}

zel_func_name_slot::~zel_func_name_slot() {
  pthread_mutex_lock(&g_reg_mutex);
  if (g_reg != nullptr) {
    for (size_t i = 0; i < g_reg->size(); ++i) {
      if ((*g_reg)[i].slot == this) {
        (*g_reg)[i] = g_reg->back();
        g_reg->pop_back();
        break;
      }
    }
  }
  pthread_mutex_unlock(&g_reg_mutex);
}

int zel_registered_threads() {
  pthread_mutex_lock(&g_reg_mutex);
  int n = g_reg != nullptr ? static_cast<int>(g_reg->size()) : 0;
  pthread_mutex_unlock(&g_reg_mutex);
  return n;
}

// ---------------------------------------------------------------------------
// Trace: a per-thread stack of the names that trace_before saw, so that
// trace_after can give the thread back the name of the function it returns
// to. A path that leaves a function without its trace_after is absorbed: the
// stack is popped down to the entry of the current name when there is one.
namespace {
constexpr int kTraceDepth = 64;
thread_local const char* t_trace[kTraceDepth];
}  // namespace

void trace_before(int) {
  zel_func_name_slot& slot = func_name;
  int d = slot.depth;
  if (d < kTraceDepth) t_trace[d] = slot.get();
  slot.depth = d + 1;
}

void trace_after(int) {
  zel_func_name_slot& slot = func_name;
  int d = slot.depth;
  if (d <= 0) return;
  const char* cur = slot.get();
  int top = d < kTraceDepth ? d : kTraceDepth;
  int nd = d - 1;
  if (d <= kTraceDepth) {
    for (int i = top - 1; i >= 0; --i) {
      if (t_trace[i] == cur) {
        nd = i;
        break;
      }
    }
  }
  slot.depth = nd;
  if (nd > 0 && nd <= kTraceDepth) slot = t_trace[nd - 1];
}

// ---------------------------------------------------------------------------
// Formatting and output.
size_t zel_format_text(char* buf, size_t size, int number, va_list ap) {
  if (size == 0) return 0;
  buf[0] = 0;
  int r;
  if (number == 0) {
    const char* format = va_arg(ap, const char*);
    if (format == nullptr) {
      r = snprintf(buf, size, "(message without a format)");
    } else {
      r = vsnprintf(buf, size, format, ap);
    }
  } else {
    const zel_catalogue_entry* e = zel_catalogue_find(number);
    if (e == nullptr) {
      r = snprintf(buf, size, "message %d (no catalogue text; its values are not shown)", number);
    } else {
      r = vsnprintf(buf, size, e->text, ap);
    }
  }
  if (r < 0) {
    r = snprintf(buf, size, "message %d (its text could not be formatted)", number);
  }
  size_t len = static_cast<size_t>(r);
  if (len >= size) {
    // Truncated: say so at the end.
    len = size - 1;
    if (size > 4) memcpy(buf + size - 4, "...", 4);
  }
  return len;
}

size_t zel_format_text_n(char* buf, size_t size, int number, ...) {
  va_list ap;
  va_start(ap, number);
  size_t n = zel_format_text(buf, size, number, ap);
  va_end(ap);
  return n;
}

size_t zel_build_record(char* buf, size_t size, int code, int type, const char* name, int number,
                        const char* text) {
  if (size < 2) return 0;
  outbuf b{buf, size - 1};
  if (text == nullptr) text = "";
  size_t len = trimmed_length(text);
  if (g_json.load(std::memory_order_relaxed)) {
    b.puts("{\"time\":\"");
    put_timestamp(b, true);
    b.puts("\",\"pid\":");
    b.put_int(getpid());
    b.puts(",\"type\":");
    b.put_int(type);
    b.puts(",\"number\":");
    b.put_int(number);
    b.puts(",\"code\":");
    b.put_int(code);
    b.puts(",\"name\":");
    if (name == nullptr) {
      b.puts("null");
    } else {
      b.put('"');
      put_json_string(b, name, strnlen(name, 256), 16);
      b.put('"');
    }
    b.puts(",\"text\":\"");
    put_json_string(b, text, len, 8);
    if (b.full && b.room(6)) b.puts("...");
    b.n = b.n + 3 <= b.cap ? b.n : b.cap - 3;
    b.full = false;
    b.puts("\"}\n");
  } else {
    put_timestamp(b, false);
    b.put(' ');
    const char* word = type_word(type);
    size_t col = b.n + 10;
    if (word != nullptr) {
      b.puts(word);
    } else {
      b.puts("TYPE");
      b.put_int(type);
    }
    b.pad_to(col);
    // The catalogue number, right-aligned in four places.
    if (number >= 0 && number < 1000) b.put(' ');
    if (number >= 0 && number < 100) b.put(' ');
    if (number >= 0 && number < 10) b.put(' ');
    b.put_int(number);
    b.put(' ');
    if (code != 0) {
      b.puts("[code ");
      b.put_int(code);
      b.puts("] ");
    }
    if (name != nullptr && *name != 0) {
      put_plain_text(b, name, strnlen(name, 256));
      b.puts(": ");
    }
    size_t keep = b.cap > 1 ? b.cap - 1 : 0;
    outbuf body{buf, keep};
    body.n = b.n < keep ? b.n : keep;
    put_plain_text(body, text, len);
    b.n = body.n;
    if (body.full && b.n >= 3) memcpy(buf + b.n - 3, "...", 3);
    b.n = b.n < b.cap ? b.n : b.cap - 1;
    b.full = false;
    b.put('\n');
  }
  return b.n;
}

bool zel_type_visible(int type) {
  int level = g_level.load(std::memory_order_relaxed);
  if (type == ZEL_USAGE && g_force_usage.load(std::memory_order_relaxed)) return true;
  switch (type) {
    case ZEL_ERROR:
    case ZEL_SETUP_ERROR: return true;
    case ZEL_NOTICE:
    case ZEL_INFO:
    case ZEL_USAGE: return level >= ZEL_LEVEL_DEFAULT;
    case ZEL_DEBUG: return level >= ZEL_LEVEL_DEBUG;
    default: return level >= ZEL_LEVEL_VERBOSE;  // markers and unknown types
  }
}

int zel_set_output_fd(int fd) { return g_out_fd.exchange(fd); }
void zel_set_level(zel_level level) { g_level.store(level); }
zel_level zel_get_level() { return static_cast<zel_level>(g_level.load()); }
void zel_set_json(bool json) { g_json.store(json); }

void zel_reset_for_test() {
  g_main_pid.store(static_cast<int>(getpid()));
  g_start_ns.store(monotonic_ns());
  g_ending_tid.store(0);
  g_signal_during_end.store(false);
  for (auto& h : g_hooks) h.store(nullptr);
  g_nhooks.store(0);
  g_limit_seconds.store(0.0);
  g_watchdog_started.store(false);
}

void zel_vmessage(int code, int type, const char* name, int number, va_list ap) {
  if (!zel_type_visible(type)) return;
  int saved = errno;
  char text[kTextMax];
  zel_format_text(text, sizeof(text), number, ap);
  emit_text(code, type, name, number, text);
  errno = saved;
}

void zel_message(int code, int type, const char* name, int number, ...) {
  va_list ap;
  va_start(ap, number);
  zel_vmessage(code, type, name, number, ap);
  va_end(ap);
}

void zel_printf(int code, int type, const char* name, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  emit_v(code, type, name, 0, format != nullptr ? format : "(message without a format)", ap);
  va_end(ap);
}

// ---------------------------------------------------------------------------
// Entry and ending.
void test_init(int argc, char** argv, zel_process_args_fn process_args, zel_usage_fn usage,
               const char* usage_text) {
  platform_init();
  g_main_pid.store(static_cast<int>(getpid()));
  compute_tz_offset();
  install_signal_handlers();

  const char* subopts = nullptr;
  bool help = false;
  double limit = 0;
  char what[512];
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) break;
    if (arg[0] != '-' || arg[1] == 0) {
      snprintf(what, sizeof(what), "unexpected argument \"%.400s\"", arg);
      reject(usage, usage_text, what);
    }
    for (int j = 1; arg[j] != 0; ++j) {
      char c = arg[j];
      if (c == 'o' || c == 't') {
        const char* value = nullptr;
        if (arg[j + 1] != 0) {
          value = arg + j + 1;
        } else if (i + 1 < argc) {
          value = argv[++i];
        }
        if (value == nullptr) {
          snprintf(what, sizeof(what), "option -%c needs a value", c);
          reject(usage, usage_text, what);
        }
        if (c == 'o') {
          if (subopts != nullptr) reject(usage, usage_text, "option -o given more than once");
          subopts = value;
        } else if (!parse_seconds(value, &limit)) {
          snprintf(what, sizeof(what),
                   "time limit \"%.400s\" is not a number of seconds above 0 (at most a year)",
                   value);
          reject(usage, usage_text, what);
        }
        break;  // the value was the rest of this argument
      }
      switch (c) {
        case 'v': g_level.store(ZEL_LEVEL_VERBOSE); break;
        case 'd': g_level.store(ZEL_LEVEL_DEBUG); break;
        case 'q': g_level.store(ZEL_LEVEL_QUIET); break;
        case 'j': g_json.store(true); break;
        case 'h': help = true; break;
        default:
          if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) {
            snprintf(what, sizeof(what), "unknown option -%c", c);
          } else {
            snprintf(what, sizeof(what), "unknown option character 0x%02x",
                     static_cast<unsigned char>(c));
          }
          reject(usage, usage_text, what);
      }
    }
  }
  if (help) {
    show_usage(usage, usage_text);
    test_exit(0);
  }
  if (limit > 0) {
    g_limit_seconds.store(limit);
    notice(9006, limit);
    start_watchdog();
  }
  // getsubopt writes into the string and the processor may keep pointers
  // into it: a copy that lives as long as the process.
  const char* given = subopts != nullptr ? subopts : "";
  char* copy = strdup(given);
  if (copy == nullptr) {
    emit(2, ZEL_ERROR, test_name, 8008, strerror(errno));
    test_exit(2);
  }
  notice(9007, given);
  if (process_args != nullptr && process_args(copy) == 0) {
    emit(2, ZEL_ERROR, test_name, 9004, given);
    show_usage(usage, usage_text);
    test_exit(2);
  }
}

void test_end() {}

void test_exit(int status) {
  int code = exit_code_for(status, false);
  if (static_cast<int>(getpid()) != g_main_pid.load(std::memory_order_relaxed)) {
    // A worker process: the hooks and the final line belong to the original.
    _exit(code);
  }
  int me = current_tid();
  int expected = 0;
  if (!g_ending_tid.compare_exchange_strong(expected, me)) {
    if (expected == me) _exit(code);  // a hook ended the run again
    sleep_forever();                  // another thread is ending the run
  }
  finish(status, code);
}

void zel_add_exit_hook(zel_exit_hook hook) {
  if (hook == nullptr) return;
  int n = g_nhooks.load(std::memory_order_acquire);
  for (int i = 0; i < n && i < kMaxHooks; ++i) {
    if (g_hooks[i].load(std::memory_order_acquire) == hook) return;
  }
  int slot = g_nhooks.fetch_add(1, std::memory_order_acq_rel);
  if (slot >= kMaxHooks) return;
  g_hooks[slot].store(hook, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Temporary files and sleeping.
char* create_tempname(int, const char* suffix) {
  if (suffix == nullptr) suffix = "";
  if (strchr(suffix, '/') != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || *dir == 0) dir = "/tmp";
  size_t dlen = strlen(dir);
  while (dlen > 1 && dir[dlen - 1] == '/') --dlen;

  // The suffix without the blanks of a padded number; anything but letters,
  // digits, '.', '-' and '_' becomes '_'.
  const char* s = suffix;
  while (*s == ' ' || *s == '\t') ++s;
  size_t slen = strlen(s);
  while (slen > 0 && (s[slen - 1] == ' ' || s[slen - 1] == '\t')) --slen;
  if (slen > 64) slen = 64;

  constexpr int kRandom = 12;
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  char rnd[kRandom];
  int have = 0;
  while (have < kRandom) {
    unsigned char bytes[32];
    ssize_t r = getrandom(bytes, sizeof(bytes), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    for (ssize_t i = 0; i < r && have < kRandom; ++i) {
      if (bytes[i] < 248) rnd[have++] = alphabet[bytes[i] % 62];  // 248 = 4 x 62: no bias
    }
  }

  size_t total = dlen + 1 + 7 + slen + 1 + kRandom + 1;
  if (total > 4096) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  char* path = static_cast<char*>(malloc(total));
  if (path == nullptr) return nullptr;
  size_t n = 0;
  memcpy(path + n, dir, dlen);
  n += dlen;
  if (!(dlen == 1 && dir[0] == '/')) path[n++] = '/';
  memcpy(path + n, "kaltor.", 7);
  n += 7;
  for (size_t i = 0; i < slen; ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    path[n++] = ok ? c : '_';
  }
  if (slen > 0) path[n++] = '.';
  memcpy(path + n, rnd, kRandom);
  n += kRandom;
  path[n] = 0;
  return path;
}

int delete_tempfile(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return unlink(path);
}

void msleep(int milliseconds) {
  if (milliseconds <= 0) return;
  timespec req;
  req.tv_sec = milliseconds / 1000;
  req.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

bool zel_debug_enabled() { return g_level.load(std::memory_order_relaxed) >= ZEL_LEVEL_DEBUG; }

int zel_main_pid() { return g_main_pid.load(std::memory_order_relaxed); }
