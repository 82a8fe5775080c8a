// The memory-consistency framework: run state, control block and locks,
// serialised console output, test memory regions, thread count and barrier,
// ring values with their write and wait routines, store-then-load checks,
// iteration reports and cache validation, and the method driver.
// mpcons_util.cc holds the state, the console output, the regions, the
// thread count and barrier and the ring values with their write routines;
// mpcons_wait.cc the waits, mpcons_check.cc the store-then-load checks,
// mpcons_report.cc the iteration reports, mpcons_validate.cc the cache
// validation; mpcons_util_impl.h what these files share.
//
// Byte order: every value the framework stores in or reads from the test
// memory is kept as its big-endian image (the byte at the lowest address is
// the most significant), whatever the host order, so that the plain and the
// byte-by-byte routines agree. Progress words are host-order 32-bit words that
// only the framework reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mp_teststruct.h"
#include "mpcons_asm.h"

// ---------------------------------------------------------------------------
// Framework state. Written by mpcons_init and the driver while no worker
// exists; read-only while a case runs.
extern uint8_t lock_buf, atomic_mode, byte_mode, immediate_enable, random_enable, reverse,
    prefetch_enable, trigger_enable;
extern int offset_enable, num_tmout_iterations, cpu_wait_count, num_loop, mem_size, rand_seed;
extern int linesize, cachesize, subblocks;
extern tstdata* tstdatap;        // the run record of the current method run
extern tstdata* mpcons_glblopt;  // the options record, &mpcons_opt_data
// The framework's thread count of the current case (get_numthreads).
extern int numcpus, numthreads;
// Caller identity: -1 in every thread (locks record the owner byte 0xFF).
extern int threadid;
// Ring id (1 to n) of the calling thread while it runs a case, for the
// report headers and the barrier's arrival mask; 0 in every other thread.
// Each thread writes only its own. mpcons_ring_n is the n of its ring while
// the thread runs a case's frame, 0 otherwise (also in a thread that only
// set its ring id, as tests of the barrier do): a report names the
// predecessor from it, and only a thread in a frame ends a case (below).
extern thread_local int mpcons_ring_id;
extern thread_local int mpcons_ring_n;
// The calling ring thread's own progress word (null outside a case), for
// the store check's report, and its worker record, whose status a report
// sets to 1 (the launch then counts that worker as failed).
extern thread_local const void* mpcons_own_progress;
extern thread_local mp_thrarg* mpcons_worker_arg;

// Number of workers the driver launches for the current case: the selected
// CPUs, lowered to the case's thread limit (mpcons_case_threads of
// mpcons_cases.h). Set before the launch, read-only while workers run.
extern int mpcons_numworkers;

// One barrier number's state. Written under barrier_lock by the arrivals;
// the last arrival resets it (mask, then count) after freeing the lock;
// waiters read arrived with acquire loads.
struct barrier_slot {
  uint32_t arrived;
  uint32_t arrived_mask;
};

// Where one ring thread is in the barriers of its case, for the time-out
// report: bits 0-31 the barrier calls it has made (the one it is in
// included), bits 32-39 that barrier's number, bit 40 set from its arrival
// until it leaves. cpu is the CPU the thread found itself on when it began
// the case and each time it left a barrier (-1: not yet), so that a report
// about the thread's stores names where it ran, as the thread saw it. Only
// the thread writes its own (relaxed stores), in a line of its own; the
// reports of the other threads read them all.
struct alignas(64) barrier_place {
  uint64_t word;
  int32_t cpu;
};
constexpr uint64_t mpcons_barrier_waiting = uint64_t{1} << 40;

// Shared control block, one per method run, in a shared region. Each lock
// byte is followed by its owner byte so that one 16-bit release store of zero
// frees the lock and clears the owner. slowest_wait is the longest any
// thread of the current case has waited at a barrier so far, or spent in
// its initialisation before the first one (nanoseconds; raised with an
// atomic maximum); the driver clears it and the places before each case.
// stop is 0 while the case runs clean; the first thread that reports a
// failure sets it to its ring id (an exchange) before its report, and every
// other thread of the case leaves at its next check (a wait's spin budget,
// a barrier), so that the case ends at once instead of waiting out time-outs.
struct mpcons_ctl {
  barrier_slot slots[10];
  uint8_t barrier_lock;
  uint8_t barrier_owner;
  uint8_t printf_lock;
  uint8_t printf_owner;
  uint64_t slowest_wait;
  uint32_t stop;
  barrier_place places[256];  // by ring id, 1 to 255
};
extern mpcons_ctl* shmemp;

// A detection ends the case, not the process: the reporting thread calls
// mpcons_stop_case before its report (true for the first report of the
// case) and mpcons_fail_end after it, which ends that thread; every other
// thread sees the stop at its next check and ends through
// mpcons_leave_case. The driver counts a stopped case as failed. Outside a
// case's frame (a routine called on its own, as the tests do) there is no
// case to end: mpcons_fail_end sleeps pause_seconds and ends the process
// with the status, as the framework always did.
bool mpcons_stop_case();
// Whether the case of the calling ring thread has been stopped (false
// outside a ring thread).
bool mpcons_case_stopped();
[[noreturn]] void mpcons_leave_case();
[[noreturn]] void mpcons_fail_end(int status, int pause_seconds);
// The CPU the calling ring thread runs on, noted in its place (frame start,
// every barrier it leaves).
void mpcons_note_cpu();
// Who stores what ring thread id reads: its predecessor in the ring (n for
// id 1), and the CPU that thread last noted (-1: unknown, or no ring).
int mpcons_writer_of(int id, int n);
int mpcons_noted_cpu(int id);

// Mode word: bit 0 prefetch_enable, bit 1 immediate_enable.
int cons_get_mode(int id);

// The process's one pseudo-random generator (srand48/lrand48), serialised by
// a mutex so that concurrent draws interleave instead of racing.
void ran_init(int seed);
uint32_t ran_get(uint32_t mask);
uint32_t ran_getmax(uint32_t max, uint32_t mask);
uint32_t ran_getmask(uint32_t x);
int get_idsize(uint32_t n);

// ---------------------------------------------------------------------------
// Serialised console output. kind 0..3 -> harness type 4, 3, 2, 7. The values
// after number are passed unchanged to zel_message (number 0: a format and
// its arguments). mp_printf and mt_up_printf hold the console lock.
void up_printf(int kind, int number, ...);
void mp_printf(int kind, int number, ...);
void mt_up_printf(int kind, int number, ...);
void dumpline(const void* address, const tstdata* record);
int display_msgtype(int kind, int lock_not_held, int identity);
// The report header: "CPU c (thread id) reports:", c the CPU the calling
// thread is bound to or runs on, id its ring id (0 outside a case).
void display_cpuid(int type, int identity);
int get_printf_lock(int identity, int n);
[[noreturn]] void printf_timeout(int identity);
const char* display_size(int size);
char* display_mb(uint32_t bytes);  // never released

// ---------------------------------------------------------------------------
// Test memory regions (mappings of /dev/zero). Mapped length for a request s:
// (s + page size) rounded down to whole pages.
extern int devzero_fd;
size_t mpcons_mapped_length(size_t size);
void* mpcons_shmalloc(size_t size);
void mpcons_free(void* address, size_t size);
void* allocate_memory(size_t size, int mode);  // 1 shared, 2 private
void remove_memory(void* address, size_t size);
void* allocate_private_memory(size_t size);
// The test memory and the private regions: anonymous private mappings (the
// workers are threads of one process and all see them) starting on a 2 MiB
// boundary and of whole 2 MiB pages, mpcons_huge_mapped_length(s) bytes for
// a request s, with huge pages asked for, so that addresses one cache size
// apart are that far apart physically too and compete for one place in the
// physically indexed E-cache. A failed mapping ends the process as
// allocate_memory does; refused advice only leaves 4 KiB pages. The test
// memory is released with mpcons_testmem_free (size as asked).
size_t mpcons_huge_mapped_length(size_t size);
void* allocate_huge_memory(size_t size);
void* mpcons_testmem_alloc(size_t size);
void mpcons_testmem_free(void* address, size_t size);
// What backs the memory of a case once it ran: a debug line for its test
// memory (size as asked of mpcons_testmem_alloc) and one for the private
// regions its workers released; once per method run, a notice when huge
// pages could have backed some of it and none do. mpcons_backing_reset
// starts a method run.
void mpcons_report_backing(const char* name, const void* address, size_t size);
void mpcons_backing_reset();
// An address between one and two cache sizes into a new private region
// (allocate_huge_memory), congruent to hint modulo cachesize; in 2 MiB
// pages the congruence is a physical one as well. To use k bytes from it ask for
// k + 2 * cachesize. Release it with cons_freeprivatemem when the case ends.
void* cons_getprivatemem(int64_t size, const void* hint);
// Releases the private region (from cons_getprivatemem of this thread) that
// contains address; does nothing for an address it does not know.
void cons_freeprivatemem(void* address);

// ---------------------------------------------------------------------------
// Thread count, barrier, end-of-pass report.
int get_numthreads(uint32_t minimum, uint32_t maximum, tstdata* record);
void barrier(int number, int n);
// The arrival mask bit of ring id id: bit id - 1 for ids 1 to 32, none for
// any other id (the mask is one 32-bit word).
uint32_t mpcons_barrier_mask_bit(int id);
// One arrival at a barrier slot, under the barrier lock: sets the caller's
// mask bit and counts it; returns the new count. The barrier calls it
// through the pointer, which the program never changes; a fault injection
// may put in a routine that skips the arrival.
uint32_t mpcons_barrier_arrive_counted(barrier_slot* slot, int id);
extern uint32_t (*mpcons_barrier_arrive)(barrier_slot* slot, int id);
// The ids 1 to min(n, 32) whose bit mask lacks, as a compact list ("2,4-6").
void mpcons_barrier_missing(uint32_t mask, int n, char* out, size_t size);
// How long a barrier waits for n threads when the slowest wait of the case
// so far is slowest_ns: 200 times that wait, at least 10 s, at most
// cons_barrier_seconds_per_thread x n seconds (and that ceiling when it is
// below 10 s, as tests and the self-test make it).
int64_t mpcons_barrier_limit_ns(int64_t slowest_ns, int n);
// A step of the case that a barrier wait may have to cover: a thread's own
// initialisation before the first barrier (ns).
void mpcons_barrier_note_step(int64_t ns);
// Before each case, while no worker runs: the slowest wait and the places
// cleared.
void mpcons_barrier_case_start();
void pass_info(int pass);

// ---------------------------------------------------------------------------
// Ring values, progress words and write routines.
void* cons_get_nextwrp(void* lastwr, int id);
void* cons_get_lastwrp(void* lastwr, int id, int n);
uint32_t cons_get_myval(int w, int id);
uint32_t cons_get_nextval(int w, int id, int n);

// Store value (its low 1, 2 or 4 bytes; for dword the 32-bit pattern in both
// halves) at address, then the progress value in the progress word (release:
// a successor that sees the progress sees the value).
typedef void (*cons_write_func_t)(void* address, uint32_t value, void* progress,
                                  uint32_t progress_value);
void cons_write_next_value_byte(void* a, uint32_t v, void* p, uint32_t pv);
void cons_write_next_value_hword(void* a, uint32_t v, void* p, uint32_t pv);
void cons_write_next_value_word(void* a, uint32_t v, void* p, uint32_t pv);
void cons_write_next_value_dword(void* a, uint32_t v, void* p, uint32_t pv);
void cons_write_next_value_byte_atomic(void* a, uint32_t v, void* p, uint32_t pv);
void cons_write_next_value_hword_atomic(void* a, uint32_t v, void* p, uint32_t pv);
void cons_write_next_value_word_atomic(void* a, uint32_t v, void* p, uint32_t pv);
void cons_write_next_value_dword_atomic(void* a, uint32_t v, void* p, uint32_t pv);
void cons_write_next_value_byte_by_bytes(void* a, uint32_t v, void* p, uint32_t pv);
void cons_write_next_value_hword_by_bytes(void* a, uint32_t v, void* p, uint32_t pv);
void cons_write_next_value_word_by_bytes(void* a, uint32_t v, void* p, uint32_t pv);
void cons_write_next_value_dword_by_bytes(void* a, uint32_t v, void* p, uint32_t pv);
cons_write_func_t cons_get_write_func(int w);
// Fault injection seam: null in the program. When set, cons_get_write_func
// returns what it gives for the width and the routine the options chose.
extern cons_write_func_t (*mpcons_inject_write)(int w, cons_write_func_t chosen);

// ---------------------------------------------------------------------------
// Waiting for the own value. Returns once the location holds myval; a missed
// value (predecessor's progress >= step, location still without myval at the
// re-read) or a time-out ends the process with status 1.
typedef void (*cons_wait_func_t)(const void* address, uint32_t myval, const void* progress,
                                 uint32_t step, int n);
void cons_wait_for_myvalue_byte(const void* a, uint32_t v, const void* p, uint32_t s, int n);
void cons_wait_for_myvalue_hword(const void* a, uint32_t v, const void* p, uint32_t s, int n);
void cons_wait_for_myvalue_word(const void* a, uint32_t v, const void* p, uint32_t s, int n);
void cons_wait_for_myvalue_dword(const void* a, uint32_t v, const void* p, uint32_t s, int n);
void cons_wait_for_myvalue_byte_by_bytes(const void* a, uint32_t v, const void* p, uint32_t s,
                                         int n);
void cons_wait_for_myvalue_hword_by_bytes(const void* a, uint32_t v, const void* p, uint32_t s,
                                          int n);
void cons_wait_for_myvalue_word_by_bytes(const void* a, uint32_t v, const void* p, uint32_t s,
                                         int n);
void cons_wait_for_myvalue_dword_by_bytes(const void* a, uint32_t v, const void* p, uint32_t s,
                                          int n);
void cons_wait_for_myvalue_byte_pf(const void* a, uint32_t v, const void* p, uint32_t s, int n);
void cons_wait_for_myvalue_hword_pf(const void* a, uint32_t v, const void* p, uint32_t s, int n);
void cons_wait_for_myvalue_word_pf(const void* a, uint32_t v, const void* p, uint32_t s, int n);
void cons_wait_for_myvalue_dword_pf(const void* a, uint32_t v, const void* p, uint32_t s, int n);
void cons_wait_for_myvalue_byte_by_bytes_pf(const void* a, uint32_t v, const void* p, uint32_t s,
                                            int n);
void cons_wait_for_myvalue_hword_by_bytes_pf(const void* a, uint32_t v, const void* p,
                                             uint32_t s, int n);
void cons_wait_for_myvalue_word_by_bytes_pf(const void* a, uint32_t v, const void* p, uint32_t s,
                                            int n);
void cons_wait_for_myvalue_dword_by_bytes_pf(const void* a, uint32_t v, const void* p,
                                             uint32_t s, int n);
cons_wait_func_t cons_get_wait_func(int w);
void cons_missed_myid(const void* address, uint32_t myval, int w, uint32_t progress,
                      uint32_t step);
[[noreturn]] void cons_timeout(int seconds, const void* address, uint32_t myval,
                               uint32_t last, int w, uint32_t progress, uint32_t step);
int cons_get_timecount(int n);
int cons_get_timeout(int n);
// Seconds a missed-value or time-out report made outside a ring thread (a
// wait routine called on its own) sleeps before it ends the process (20).
// A ring thread's report ends its case at once instead: the other threads
// stop at their next check (mpcons_stop_case). Tests may shorten it; no
// option reaches it.
extern int cons_fail_pause_seconds;
// The barrier gives up after this many seconds per taking part thread (120);
// only tests shorten it.
extern int cons_barrier_seconds_per_thread;

// ---------------------------------------------------------------------------
// Store-then-load checks, data and address formulas.
void cons_check_store(const void* address, uint32_t expected, uint32_t read);
typedef void (*cons_st1b_ld1b_func_t)(void* address, uint32_t b);
typedef void (*cons_st2b_ld1h_func_t)(void* address, uint32_t hi, uint32_t lo);
typedef void (*cons_st2b_ld2b_func_t)(void* a1, void* a2, uint32_t b1, uint32_t b2);
typedef void (*cons_st2d_ld4w_func_t)(void* a1, void* a2, uint32_t p, uint32_t q);
void cons_st1b_ld1b(void* address, uint32_t b);
void cons_st2b_ld1h(void* address, uint32_t hi, uint32_t lo);
void cons_st2b_ld1h_by_bytes(void* address, uint32_t hi, uint32_t lo);
void cons_st2b_ld2b(void* a1, void* a2, uint32_t b1, uint32_t b2);
void cons_st2d_ld4w(void* a1, void* a2, uint32_t p, uint32_t q);
void cons_st2d_ld4w_by_bytes(void* a1, void* a2, uint32_t p, uint32_t q);
cons_st1b_ld1b_func_t cons_get_st1b_ld1b_func();
// Fault injection seam: null in the program. When set,
// cons_get_st1b_ld1b_func returns it instead of cons_st1b_ld1b.
extern cons_st1b_ld1b_func_t mpcons_inject_st1b_ld1b;
cons_st2b_ld2b_func_t cons_get_st2b_ld2b_func();
cons_st2b_ld1h_func_t cons_get_st2b_ld1h_func();
cons_st2d_ld4w_func_t cons_get_st2d_ld4w_func();
// base + ((8 * index + (number - 1) * stride) & (span - 1)), unsigned.
void* cons_get_staddr(void* base, uint32_t index, uint32_t number, uint32_t stride,
                      uint32_t span);
uint32_t cons_get_stbdata(int32_t x, int32_t y);
uint32_t cons_get_stwdata(uint32_t x, uint32_t y, uint32_t z);
// A 32-bit big-endian load routine (loadp or loadp_by_bytes); reseeds the
// generator with seed first.
typedef uint32_t (*cons_load_func_t)(const void* address);
cons_load_func_t cons_get_load_func(int seed);

// ---------------------------------------------------------------------------
// Iteration reports (the reporter only, between barriers) and cache
// validation. Addresses are passed as pointers.
void cons_info1(int pass, int size, const void* start, int length, int seed, int reverse);
void cons_info2(int pass, int size, const void* start1, const void* start2, int length, int seed,
                int reverse);
void cons_info3(int pass, int size, const void* start, const void* staddr, int length,
                const char* suffix, int seed, int reverse);
void cons_info4(int pass, int size, const void* start, const void* staddr1, const void* staddr2,
                int length, const char* suffix, int seed, int reverse);
void cons_info5(int pass, int size, const void* start, int length, int seed, int links);
void cons_info6(int pass, int size, const void* start, const void* staddr, int length, int seed,
                int links);
void validate_cache_data(const void* address, uint32_t expected, int w, const tstdata* record);

// ---------------------------------------------------------------------------
// Method driver (mp_ecache_mpcons.cc).
extern void* mpcons_bufp;
extern void* mpcons_lastwr;
extern size_t bufp_size;
extern size_t lastwr_size;
int mp_ecache_mpcons_run(unsigned char enable, int count, int coverage);
int mp_ecache_mpcons_cleanup(int arg);
void mpcons_init(tstdata* record);
void get_cputype(tstdata* record);
uint32_t get_numblocks(uint32_t minimum, tstdata* record);
// Every worker's share of the initialisation: touches every page (n > 1),
// then fills its chunk with 0x01 using relaxed 8-byte stores.
void cons_init(void* address, int length, int id, int n, int seed);
// Builds the random list in table (16-byte entries: 32-bit big-endian next
// offset from table, unused word, 8 data bytes); returns the links made.
int cons_rand_init(void* table, int length);
// Sizing of a case. The inputs are plain numbers so that a test can size
// any machine; usable is the memory the process may use (the smaller of
// MemAvailable and its cgroup's headroom), negative when unknown.
struct mpcons_size_in {
  int64_t cachesize;
  int64_t linesize;
  int64_t pagesize;
  int mem_size;    // the mpcons_memsize option in MiB, 0: every case gets its minimum
  int64_t usable;  // bytes, a tenth of it kept back; negative: no bound
};
enum class mpcons_size_verdict : uint8_t {
  run,            // with the threads asked for
  fewer_threads,  // the minimum for all of them does not fit: fewer take part
  skip,           // not even two threads fit
};
enum class mpcons_size_limit : uint8_t { none, bits31, memory };
// The block count B (bufsize = B x cachesize) and the extra bytes E past
// it for threads threads. Every size fits the run record's 31-bit fields
// and the memory bound; lowered tells which bound lowered B below what the
// case and the option ask for, short_of which bound the minimum of the
// threads asked for did not fit.
struct mpcons_size_plan {
  mpcons_size_verdict verdict;
  int threads;          // that take part (the threads asked for unless fewer_threads)
  uint32_t blocks;
  uint32_t extra;
  int64_t bufsize;      // blocks x cachesize
  int64_t memory;       // the case maps: test memory, extra, progress area, private regions
  int64_t asked;        // blocks the case and the option ask for, before the bounds
  int64_t budget;       // memory bound in bytes (INT64_MAX: none)
  mpcons_size_limit lowered;
  mpcons_size_limit short_of;
  // The minimum that did not fit (fewer_threads: for the threads asked for;
  // skip: for the fewest tried): its threads, blocks and bytes mapped.
  int short_threads;
  int64_t short_blocks;
  int64_t short_memory;
};
struct mpcons_case;
// Pure: no output, no system call.
mpcons_size_plan mpcons_plan_case(const mpcons_case& c, int threads, const mpcons_size_in& in);
// Bytes a case maps with blocks blocks and threads threads.
int64_t mpcons_case_memory(const mpcons_case& c, int64_t blocks, int threads,
                           const mpcons_size_in& in);
// The driver's sizing of case c for n threads: the plan for this machine
// (record's geometry and memory size, the memory the process may use now)
// and its notices.
mpcons_size_plan mpcons_size_case(const mpcons_case& c, int n, const tstdata* record);
// The notices of a plan (type 3): a lowered block count, fewer threads
// (naming them, from ids), a skip with its reason.
void mpcons_size_notices(const mpcons_case& c, int asked_threads, const mpcons_size_plan& p,
                         const int* ids);
// A compact list of n CPU ids, named as a set: ascending, runs of
// consecutive ids joined ("0-254", "3,5-9,12"). Cut with "..." when it does
// not fit size bytes.
void mpcons_cpu_list(const int* ids, int n, char* out, size_t size);
// Test seam: when set, the driver calls it instead of launching the workers
// of a case, after the sizing and the mapping, and takes its result as the
// launch's. Null in the program.
extern int (*mpcons_launch_hook)(const mpcons_case& c, const tstdata* record, int workers);

// The cases (mpcons1.cc ... mpcons17.cc) and their table are declared in
// mpcons_cases.h.
