// What the harness's own files share, and which file does what:
//   zeltest.cc          the program's globals, the shared state, the clocks, msleep
//   zel_cmdline.cc      the command line and the usage (test_init)
//   zel_message.cc      message texts, output levels, sending one record
//   zel_record.cc       the record buffer, timestamps, the record builder
//   zel_record_text.cc  the writer of plain text lines
//   zel_record_json.cc  the writer of JSON lines
//   zel_ending.cc       the ending of the run: exit hooks, signals, time limit
//   zel_threads.cc      the per-thread func_name slots and the trace
//   zel_tempfile.cc     temporary file names
// A new output form is one more writer file, one entry in zel_form and in
// zel_record_writers, and its flag in zel_cmdline.cc.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "harness/zel_harness.h"
#include "harness/zel_text.h"
#include "zeltest.h"

// ---------------------------------------------------------------------------
// Shared state.

// The output forms of a record.
enum zel_form {
  ZEL_FORM_TEXT = 0,  // one plain text line
  ZEL_FORM_JSON = 1,  // one JSON object per line (-j)
  ZEL_FORM_COUNT
};

// Output configuration and the identity of the run. test_init writes the
// configuration before any worker exists (the tests write it too); every
// thread that sends a message, the watchdog and the signal handler read it.
// The atomics (relaxed) keep those reads free of data races; they order
// nothing else. main_pid, start_ns and tz_offset are set at start-up (and by
// test_init and zel_reset_for_test).
struct zel_shared_state {
  std::atomic<int> out_fd{1};
  std::atomic<int> level{ZEL_LEVEL_DEFAULT};
  std::atomic<int> form{ZEL_FORM_TEXT};
  std::atomic<bool> force_usage{false};  // usage shown whatever the level
  std::atomic<int> main_pid{0};
  std::atomic<long long> start_ns{0};  // monotonic clock at start
  std::atomic<long> tz_offset{0};      // seconds east of UTC, for timestamps
};
extern zel_shared_state zel_state;
// The -o string as given ("" without -o); set by test_init.
extern const char* zel_given_suboptions;
// Called with every error message (types 1 and 2) before it is written;
// null: none (zel_set_report_hook).
extern std::atomic<zel_report_hook_fn> zel_report_hook;

long long zel_monotonic_ns();
// Reads the local UTC offset once, so that timestamps need no time-zone code.
void zel_compute_tz_offset();
int zel_current_tid();

// Local time as "YYYY-MM-DD HH:MM:SS.mmm" (iso: 'T' and the UTC offset),
// from the offset found at start. Async-signal-safe.
void zel_put_timestamp(zel_recbuf& b, bool iso);

// ---------------------------------------------------------------------------
// Records and their writers.

// What the final line adds to a record.
struct zel_result {
  int status;     // the status of the ending (test_exit's, 124, 128 + signal)
  int exit_code;  // what the process ends with
  long long elapsed_ns;
};

// One output record: a message, or the final line when result is set.
struct zel_record {
  int type;
  int number;
  int code;
  const char* name;  // null: none
  const char* text;  // text_len bytes, without the trailing newlines
  size_t text_len;
  const zel_result* result;
};

// A writer puts one record, with its final newline, in one output form.
typedef void (*zel_record_writer)(zel_recbuf& b, const zel_record& r);
void zel_write_text(zel_recbuf& b, const zel_record& r);
void zel_write_json(zel_recbuf& b, const zel_record& r);
extern const zel_record_writer zel_record_writers[ZEL_FORM_COUNT];

// Builds r in the current output form into buf; returns its length.
// Async-signal-safe.
size_t zel_write_record(char* buf, size_t size, const zel_record& r);

// Builds the final line (passed or failed, status, elapsed time) and writes
// it. Async-signal-safe.
void zel_write_final_line(int status, int exit_code);

// ---------------------------------------------------------------------------
// Sending messages.

// Room for one record: a plain line stays within PIPE_BUF (4096), so it is
// one atomic write even into a pipe; JSON escapes may need more.
constexpr size_t kZelTextMax = 3000;
constexpr size_t kZelRecordMax = 6 * kZelTextMax + 512;

// Writes n bytes to the harness output with one write call (more only after
// a partial write). Async-signal-safe.
void zel_write_out(const char* p, size_t n);
// Writes a built record of the calling thread, unless the run is ending in
// another thread: then the call does not return (zel_ending.cc), except for
// the one record this thread announced last. announces: the record's text
// ends with ':' (a header whose lines follow from the same thread).
void zel_write_record_out(const char* rec, size_t n, bool announces);
// Builds and writes the record of a formatted message text.
void zel_emit_text(int code, int type, const char* name, int number, const char* text);
// A message from the catalogue (number 0: a format), skipped when hidden.
void zel_emit(int code, int type, const char* name, int number, ...);
// A harness notice: shown from -v on.
void zel_notice(int number, ...);

// ---------------------------------------------------------------------------
// The ending and the time limit.
void zel_install_signal_handlers();
// Starts the watchdog that ends the run limit_seconds after start.
void zel_start_watchdog(double limit_seconds);

// ---------------------------------------------------------------------------
// Threads: where each live thread is, for the time-limit report.
struct zel_live_thread {
  int seq;  // order of registration, from 1
  int tid;
  const char* where;  // its func_name, null when none was set
};
std::vector<zel_live_thread> zel_live_threads();
