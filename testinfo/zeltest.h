// The harness interface that the test program is written against: command
// line, message catalogue, output levels, per-thread function names and
// trace, temporary files, sleeping, and the one routine that ends the run.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>

// ---------------------------------------------------------------------------
// Globals set by the test program for the harness.
extern const char* versionid;
extern const char* test_name;
extern const char* device_name;
extern int test_modes;

// The name of the function a thread is in. Every thread has its own, so that
// concurrent workers never race on one global and the time limit can say
// where each live thread is. Assign a string literal: func_name = "main";
// A thread's slot registers itself with the harness the first time the
// thread touches it and unregisters when the thread ends.
struct zel_func_name_slot {
  zel_func_name_slot();
  ~zel_func_name_slot();
  zel_func_name_slot(const zel_func_name_slot&) = delete;
  zel_func_name_slot& operator=(const zel_func_name_slot&) = delete;
  zel_func_name_slot& operator=(const char* name) {
    // Written by its own thread, read by the time-limit reporter.
    value.store(name, std::memory_order_relaxed);
    return *this;
  }
  operator const char*() const { return value.load(std::memory_order_relaxed); }
  const char* get() const { return value.load(std::memory_order_relaxed); }

  std::atomic<const char*> value{nullptr};
  int depth = 0;  // trace nesting of this thread, its own only
};
extern thread_local zel_func_name_slot func_name;

// ---------------------------------------------------------------------------
// Message types.
enum zel_msg_type {
  ZEL_ERROR = 1,        // error
  ZEL_SETUP_ERROR = 2,  // error in set-up, launch or worker; the one-CPU notice
  ZEL_NOTICE = 3,       // cleanup failure or notice; does not stop the step
  ZEL_INFO = 4,         // information
  ZEL_USAGE = 6,        // usage
  ZEL_MARKER = 7,       // class marker
  ZEL_DEBUG = 8,        // debug text
};

// Send one message. number != 0 picks the catalogue text of that number and
// the values are its arguments; number 0 means the first value is a printf
// format for the rest. name is test_name, null, or a label. The program goes
// on after every message: ending the run is test_exit's job.
// Values are machine words: ints as int, addresses as unsigned long or
// pointers, texts as const char*.
void zel_message(int code, int type, const char* name, int number, ...);
void zel_vmessage(int code, int type, const char* name, int number, va_list ap);

// The number-0 form with the format checked by the compiler. Prefer it for
// every format text that is a literal.
void zel_printf(int code, int type, const char* name, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Bracket a function body after func_name is set; pairs nest.
void trace_before(int unused);
void trace_after(int unused);

// Harness entry. Parses the command line
//   kaltor [-o SUBOPTIONS] [-v] [-d] [-q] [-j] [-t SECONDS] [-h]
// and hands the -o string (or "" without -o) to process_args. A rejected
// sub-option string or an unknown flag ends the run with the usage and
// status 2 before any test runs; -h shows the usage and ends with 0.
// Long options of the test program ("--name", "--name VALUE" or
// "--name=VALUE"; a one-letter alias "-x" may be given as short). Tables
// are added before test_init (at most 8); test_init calls set(value) for
// each one given, in command-line order, before the sub-options are
// processed (value is null for an option without one). A non-zero result
// rejects the command line: set has reported why (or the harness says the
// value was not accepted), and the run ends with the usage and status 2.
// Their usage lines follow the harness's own.
struct zel_long_option {
  const char* name;   // without the leading "--"
  char short_name;    // an alias letter, or 0
  const char* value;  // the value's name in the usage ("FILE"), null: takes none
  const char* usage;  // the text of its usage line
  int (*set)(const char* value);
};
void zel_add_long_options(const zel_long_option* table, int n);
// For a long option that stands for -h (--help): test_init shows the usage
// once the whole command line is read and ends with status 0, as for -h.
void zel_request_usage();
// A line of reference text (the version, a listing of the test) sent as a
// usage line (type 6), shown at every output level as the usage of -h is.
void zel_usage_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line of plain text on the output, without time stamp, type or number
// (the usage of -h and --help, the version of --version), as a person reads
// it and a script compares it.
void zel_plain_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Ends the process with status after flushing the output, without the exit
// hooks and without the final line: for the answers that are not a run
// (--version, --help), before anything of a run began.
[[noreturn]] void zel_exit_plain(int status);

typedef int (*zel_process_args_fn)(char* suboptions);
typedef int (*zel_usage_fn)();
void test_init(int argc, char** argv, zel_process_args_fn process_args, zel_usage_fn usage,
               const char* usage_text);

// End of test: never reached by kaltor (clean_up ends the process first).
void test_end();

// The one routine that ends the run, from any thread: writes the final
// passed/failed line with the status and the elapsed time, flushes the
// harness output and ends the process with _exit(status), so that other
// threads cannot run destructors under it. Runs the registered exit hooks
// first (they remove segments, temp files and child processes).
[[noreturn]] void test_exit(int status);

// Cleanup hooks that test_exit, SIGINT, SIGTERM and the time limit run
// before the process ends. Each must be async-signal-safe where it can be
// called from a signal (use only _exit-safe calls: unlink, shmctl, kill).
typedef void (*zel_exit_hook)();
void zel_add_exit_hook(zel_exit_hook hook);

// The word of the final line (and of its JSON "result") for an exit status
// of the program's own: "passed" for 0 and "failed" for every other status
// unless one is given here (at most 8; set before the run, read from any
// ending, signal handlers included). word must be static text.
void zel_set_status_word(int exit_code, const char* word);
// The word for exit_code: the one given, else "passed" or "failed".
const char* zel_status_word(int exit_code);

// A run made of steps (passes, cases) that can stop between them: while
// deferral is on, the first SIGINT only raises the request that
// zel_sigint_requested reads (and says so); a second SIGINT, or one during
// an ending, ends the run at once as usual.
void zel_defer_sigint(bool on);
bool zel_sigint_requested();

// What the time-limit report says about the run beyond where each thread
// is: called once on the time-limit thread, after the limit's own report
// and before the threads' lines; it sends its own messages.
void zel_set_time_limit_detail(void (*detail)());

// One status line on a terminal (progress): shown at the start of the line
// and rewritten in place by the next call; null or "" takes it away. The
// next record of any thread, and the final line, clear it first. Nothing
// once the run is ending. The caller decides that the output is a
// terminal and that the text form is used.
void zel_status_line(const char* text);

// The catchable signals that end the run or the process: those the harness
// handles (SIGINT, SIGTERM, SIGHUP) and those whose default action ends it
// (SIGQUIT, SIGALRM, SIGUSR1 ...). Block them (pthread_sigmask) across an
// instant that no ending may cut, such as a resource created but not yet
// marked for removal.
void zel_ending_signals(sigset_t* set);

// Temporary files: a fresh unpredictable path under $TMPDIR (else /tmp)
// containing suffix; the caller frees it (free) and creates the file with
// O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600. Null with errno set on failure.
char* create_tempname(int unused, const char* suffix);
int delete_tempfile(const char* path);
// The directory those names are in: $TMPDIR when set and not empty, else
// /tmp (for a file opened there without a name, O_TMPFILE).
const char* zel_temp_dir();

// Sleep for the given number of milliseconds (nanosleep, resumed after
// signals).
void msleep(int milliseconds);

// Output levels chosen on the command line, for code that wants to skip
// building a debug text nobody will see.
bool zel_debug_enabled();

// Process id of the original kaltor process: worker processes compare it
// with getpid() so that only the original writes the final line.
int zel_main_pid();

// ---------------------------------------------------------------------------
// What the test program builds on top of the messages: structured records,
// error reports seen as they are sent, the ending as its exit hooks see it.

// The sub-option string as given with -o ("" without it), once test_init
// has read the command line.
const char* zel_suboptions();

// A message whose text is already built: as zel_message with number and
// that text, without formatting (the catalogue text of number is not used).
// Async-signal-safe, apart from the report hook.
void zel_message_text(int code, int type, const char* name, int number, const char* text);

// Called for every error message (types 1 and 2) and every numbered
// information message (type 4: a detector's data mismatch is one) with its
// type, number (0 for a formatted text) and text, on the sending thread,
// before the message is written, whatever the output level shows (-q hides
// type 4 but a report is still a report). It must not send messages itself. Set once by the program
// (the harness depends on nothing of it); null removes it.
typedef void (*zel_report_hook_fn)(int type, int number, const char* text);
void zel_set_report_hook(zel_report_hook_fn hook);

// Structured records of the JSON form (-j): one object per line,
//   {"time":"...","pid":4242,"record":"case","schema":1, fields in order}
// written whole with one write, under the same rules as messages during the
// ending (before the final line or not at all), at every output level.
// Nothing is written in the text form. A field that does not fit the
// record is left out whole and "cut":true ends the record.
// Async-signal-safe.
enum zel_field_kind {
  ZEL_FIELD_STRING,   // text (null: JSON null)
  ZEL_FIELD_INT,      // number
  ZEL_FIELD_SECONDS,  // seconds, three decimals
  ZEL_FIELD_BOOL,     // number != 0
  ZEL_FIELD_NULL,     // null
  ZEL_FIELD_JSON,     // text is a JSON value built by the caller (array, object)
};
struct zel_field {
  const char* name;
  zel_field_kind kind;
  const char* text;
  long long number;
  double seconds;
};
constexpr int ZEL_RECORD_SCHEMA = 1;
void zel_write_fields(const char* record, const zel_field* fields, int n);
// The same in a buffer sized from the fields, so that none is ever left
// out however long it is (a matrix of every CPU pair: about a megabyte for
// 384 CPUs). It allocates: not for signal handlers or exit hooks.
void zel_write_fields_whole(const char* record, const zel_field* fields, int n);
// Whether the output is the JSON form.
bool zel_json_output();
// Appends text as a quoted JSON string (escapes, UTF-8 checked) to out at
// *used, whole or not at all; returns false when it does not fit.
// Async-signal-safe.
bool zel_json_quote(char* out, size_t size, size_t* used, const char* text);

// The ending as the exit hooks see it: the exit status the process ends
// with (-1 before an ending is claimed), and whether a signal ends it (the
// hooks then run in a signal handler and must only make
// async-signal-safe calls).
int zel_ending_exit_status();
bool zel_ending_by_signal();
// An exit hook found that the run cannot count as passed (a report file
// that was asked for could not be written): a run that would end with
// status 0 ends with status instead, in the final line too. A failed run
// keeps its own status.
void zel_ending_raise_status(int status);
// The status raised so far (0: none): what a run that would pass ends with.
int zel_ending_raised_status();
