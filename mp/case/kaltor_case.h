// The test cases of a run as the driver sees them: which case runs, on
// which CPUs, for how long, and what came of it. This is all a class says
// about its cases: each method's case loop says when a case begins and
// ends (or that it is not run), its count and the reports it raised; the
// reporters of the run layer (case lines, records, the state file,
// progress) are observers of those events. It includes nothing of the
// layers above it.
//
// Only the method-run thread begins and ends cases (methods run one after
// the other). Other threads (progress, the time limit, the ending) read the
// running case through kaltor_case_snapshot, which copies it under a lock.
#pragma once

#include <cstdint>

enum kaltor_case_result : int {
  KALTOR_CASE_RUNNING = 0,
  KALTOR_CASE_PASSED = 1,
  KALTOR_CASE_FAILED = 2,
  KALTOR_CASE_NOT_RUN = 3,
  // Cut short by an ending signal (SIGINT, SIGTERM, SIGHUP) or a second
  // interrupt: neither a pass nor a hardware failure.
  KALTOR_CASE_INTERRUPTED = 4,
};

constexpr int KALTOR_CASE_CPU_WORDS = 16;  // 1024 CPU ids, one bit each
constexpr int KALTOR_CASE_REPORTS_MAX = 16;

struct kaltor_case_record {
  const char* cls;     // class name (static text)
  const char* method;  // method name (static text)
  const char* tcase;   // case name (static text)
  int pass;            // pass of the run, from 1
  int try_no;          // 1; 2 and up for the retests of a failed case
  uint64_t cpus[KALTOR_CASE_CPU_WORDS];  // the CPUs it runs on, bit per id
  double start_wall;   // seconds since the epoch at its beginning
  double start_mono;   // monotonic seconds at its beginning
  double duration_s;   // set at its end
  int result;          // kaltor_case_result
  char reason[192];    // why it did not run, or what failed ("" if none)
  bool has_count;      // whether the case has a main count
  uint64_t count;      // its main count (hand-offs, unmaps, signals, ...)
  const char* count_name;  // what the count counts ("hand-offs"), static
  int reports[KALTOR_CASE_REPORTS_MAX];  // error report numbers raised
  int nreports;
  // The CPUs that raised them: the CPU of each thread other than the
  // method-run thread that noted a report (a bound worker's own CPU).
  uint64_t reporters[KALTOR_CASE_CPU_WORDS];
  // The CPU ids in the order the case launched them (ordinal order of the
  // pass: the ring order), ring_n of them; the pass's cycle of ring orders
  // (1: the ordinal order of the selection); ring: the case hands on
  // around its CPUs in that order, so each pair of neighbours in it
  // handed a line to each other directly.
  uint16_t ring_order[64 * KALTOR_CASE_CPU_WORDS];
  int ring_n;
  int ring_cycle;
  bool ring;
  // The ring as its workers saw it: the CPU each worker ran on, in the
  // order the hand-offs went round (ring_seen_n of them; 0: not seen, as in
  // a case that is no ring or whose workers did not all report). The pairs
  // a run says it handed on come from this, never from ring_order.
  uint16_t ring_seen[64 * KALTOR_CASE_CPU_WORDS];
  int ring_seen_n;
  // Rounds of the case's work (a case time repeats it); 0: not told.
  uint32_t repeats;
  // Load measured while the case ran, each -1 when not measured: the
  // signals the masters sent and the slaves' handlers saw, the TLB
  // shootdown and rescheduling interrupts on the case's CPUs
  // (/proc/interrupts TLB and RES). per_unmap: the shootdowns are also
  // given per unmap of the count.
  long long signals_sent;
  long long signals_received;
  long long tlb_shootdowns;
  long long ipis;
  bool per_unmap;
};

// Events the reporters follow. Any member may be null.
struct kaltor_case_observer {
  void (*begin)(const kaltor_case_record* c);
  void (*end)(const kaltor_case_record* c);
  // A report raised while c runs: its number (0 for a text without one),
  // the CPU of the worker that raised it (-1: the method-run thread or not
  // known) and its text. Called on the reporting thread, after the record
  // took the number.
  void (*report)(const kaltor_case_record* c, int number, int cpu, const char* text);
};

// Adds an observer (at most 8; the same one twice is kept once). Observers
// are called in the order they were added, on the method-run thread; the
// one exception is the ending of the run (test_exit from a worker, the time
// limit), whose exit hook ends the running case as failed on the ending
// thread, after which no case begins again.
void kaltor_case_observe(const kaltor_case_observer* o);
// Removes every observer (a child that reports its cases to its parent
// instead).
void kaltor_case_clear_observers();

// The pass the next cases belong to (1 until a longer run says otherwise).
void kaltor_case_set_pass(int pass);
// The pass the next cases are in (1 until the first kaltor_case_set_pass).
int kaltor_case_pass();
// The try the next cases are (1; 2 and up while a failed case is retested).
void kaltor_case_set_try(int try_no);
// The cycle of ring orders the next cases run in (1: the ordinal order).
void kaltor_case_set_cycle(int cycle);

// The class names a case record carries: the names the method= sub-option
// selects the classes by.
constexpr const char* KALTOR_CLASS_XCALL = "CPUXCall";
constexpr const char* KALTOR_CLASS_ECACHE = "ECacheCoherency";
constexpr const char* KALTOR_CLASS_IOCACHE = "IOCacheCoherency";
constexpr const char* KALTOR_CLASS_SHM = "SharedMemory";
constexpr const char* KALTOR_CLASS_SYNC = "SynchronizationPrimitives";

// A case begins on the n CPUs of cpus; begin observers are called. A case
// still running is ended as failed first ("not ended").
void kaltor_case_begin(const char* cls, const char* method, const char* tcase, const int* cpus,
                       int n);
// A case that is not run at all (its memory does not fit, no geometry to
// size it by): it begins and ends at once with result not run and the
// reason.
void kaltor_case_not_run(const char* cls, const char* method, const char* tcase, const int* cpus,
                         int n, const char* reason);
// The running case's main count; the last call holds.
void kaltor_case_set_count(uint64_t count, const char* what);
// The running case hands on around its CPUs in the order it began with.
void kaltor_case_set_ring();
// The ring of the running case as its workers saw it: n CPU ids in the
// order the hand-offs went round (ids outside 0 .. 1023 are not kept).
void kaltor_case_set_ring_seen(const int* cpus, int n);
// The rounds of the running case's work.
void kaltor_case_set_repeats(uint32_t rounds);
// Signals sent and received during the running case, as counted where they
// happened (the masters' sends, the slaves' handler runs).
void kaltor_case_set_signals(long long sent, long long received);
// TLB shootdown and rescheduling interrupts on the running case's CPUs
// during it (-1: not read); per_unmap: its count is unmaps, and the
// shootdowns per unmap are worth giving.
void kaltor_case_set_interrupts(long long tlb_shootdowns, long long ipis, bool per_unmap);
// An error report number raised while a case runs (kept once, at most
// KALTOR_CASE_REPORTS_MAX); nothing when no case runs. Any thread may call
// it.
void kaltor_case_note_report(int number);
// The same with the report's text for the report observers (number 0: a
// text without a number, not kept in the record's numbers).
void kaltor_case_note_report_text(int number, const char* text);
// A report of the running case made elsewhere (a child process that runs
// the case): cpu is the reporting worker's CPU, or -1.
void kaltor_case_note_report_from(int number, int cpu, const char* text);
// The running case ends with result (passed, failed, not run) and reason
// (null for none); end observers are called. Nothing when no case runs.
void kaltor_case_end(int result, const char* reason);
// The end of a case from its launch: passed when no worker failed
// (failed_workers 0), else failed.
void kaltor_case_end_workers(int failed_workers);

// Copies the running case into *out and returns true, or false when no case
// runs. Any thread may call it.
bool kaltor_case_snapshot(kaltor_case_record* out);

// The CPU ids of a record's mask as a compact list ("0-7,12"); returns out.
const char* kaltor_case_cpu_list(const uint64_t* cpus, char* out, int size);

// Whether a method's case loop runs tcase of method: true for every case,
// unless the run is restricted to one case (a retest in a child process).
// Case loops ask before each case and skip, without a record, a case that
// is not selected. Once a --duration run is interrupted, no case is.
bool kaltor_case_selected(const char* method, const char* tcase);
// Whether tcase of method belongs to the run's selection, whatever an
// interrupt stopped (what the summary lists as not run).
bool kaltor_case_in_selection(const char* method, const char* tcase);
// Restricts the run to the one case tcase of method; null, null: every case.
void kaltor_case_select_only(const char* method, const char* tcase);
// Cases that kaltor_case_selected leaves out, whatever else is selected:
// the n cases methods[i] / cases[i] (static texts; n 0: none). A pass of a
// resumed burn-in leaves out so the cases that ran before the machine went
// away. They still belong to the selection (kaltor_case_in_selection).
// Returns how many are kept (at most 256).
int kaltor_case_skip(const char* const* methods, const char* const* cases, int n);

// For tests: no case running, no observers, pass 1, every case selected.
void kaltor_case_reset_for_test();
