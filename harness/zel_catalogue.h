// The message catalogue: one text per number, with the kinds of the values
// every sender passes, in order. The table is constexpr so that the compiler
// checks every text's conversions against its declared values.
#pragma once

#include <cstddef>

// Value kinds, one letter per value in the order the sender passes them:
//   d  int, printed signed            (%d %i)
//   x  int or unsigned int            (%x %X %u %o)
//   a  address or unsigned long       (%lx %lu %ld %p)
//   s  text                           (%s)
//   f  double                         (%f %g %e)
struct zel_catalogue_entry {
  int number;
  const char* kinds;
  const char* text;
};

// clang-format off
inline constexpr zel_catalogue_entry zel_catalogue[] = {
  // Driver and harness globals.
  {1,    "aa",        "Callback words 0x%lx 0x%lx"},
  {17,   "d",         "Shared memory worker %d: first read pass done, starting the second"},
  {18,   "ddddd",     "Shared memory worker %d (CPU %d), read cycle %d: checked chunk %d, written by CPU %d"},
  {29,   "s",         "Begin class %s"},
  {30,   "s",         "End class %s"},
  {31,   "dd",        "Signal test: master CPU %d starts signalling slave CPU %d"},
  {32,   "dd",        "Signal test: master CPU %d finished with slave CPU %d"},
  {2001, "s",         "Usage: %s [-o SUBOPTIONS] [-v] [-d] [-q] [-j] [-t SECONDS] [-h]"},
  // Data mismatch of the I/O-cache and shared-memory checks: the label names
  // the check; shared memory passes 32-bit words, the I/O cache bytes.
  {2002, "sdxx",      "Data mismatch in %s on CPU %d: read 0x%x, expected 0x%x"},

  // Memory-consistency reports.
  {2100, "d",         "Memory-consistency test memory: %d pages per test"},
  {2115, "a",         "Cache line at 0x%lx:"},
  {2116, "dd",        "CPU %d (thread %d) reports:"},
  {2118, "dsaas",     "Pass %d: %s accesses from 0x%lx to 0x%lx, test memory %s"},
  {2121, "dsaaaas",   "Pass %d: %s accesses, ring lines 0x%lx to 0x%lx, side lines 0x%lx to 0x%lx, test memory %s"},
  {2124, "dsaasas",   "Pass %d: %s accesses from 0x%lx to 0x%lx, test memory %s, side store at 0x%lx%s"},
  {2127, "dsaasasas", "Pass %d: %s accesses from 0x%lx to 0x%lx, test memory %s, side stores at 0x%lx%s and 0x%lx%s"},
  {2129, "xddsaas",   "Random list (seed %u, %d links) pass %d: %s accesses from 0x%lx to 0x%lx, test memory %s"},
  {2130, "xdxd",      "Random list from seed %u has %d links (to repeat it: mpcons_seed=%u, expect %d links)"},
  {2131, "xddsaasa",  "Random list (seed %u, %d links) pass %d: %s accesses from 0x%lx to 0x%lx, test memory %s, side store at 0x%lx"},
  {2132, "xdxx",      "Random list from seed %u has %d links over %u bytes (to repeat it: mpcons_seed=%u)"},
  {2133, "d",         "End of pass %d"},
  {2138, "as",        "Cache validation of 0x%lx with %s reads:"},
  {2139, "axxx",      "  first read at 0x%lx (from the cache): expected 0x%x, read 0x%x (eviction sum 0x%x)"},
  {2140, "axxx",      "  second read at 0x%lx (after eviction): expected 0x%x, read 0x%x (eviction sum 0x%x)"},
  {2141, "axxxx",     "  both reads at 0x%lx hold the expected 0x%x: first 0x%x, second 0x%x (eviction sum 0x%x)"},
  {2150, "ssaaas",    "%s %s: %lu of %lu bytes in 2 MiB pages (%lu bytes in whole 2 MiB extents)%s"},
  {2151, "ss",        "%s: the test memory is not in 2 MiB pages (%s): the cases that place lines one cache size apart make them compete in the E-cache only by chance"},

  // Cleanup failures and scheduling-class notices.
  {4001, "s",         "Cleanup of class %s failed"},
  {4002, "s",         "Cleanup of method %s failed"},
  {4003, "s",         "Cleanup of test case %s failed"},
  {4010, "",          "Real-time scheduling class RT not found: staying in the current class"},
  {4011, "",          "Cannot enter the real-time scheduling class RT: staying in the current class"},
  {4012, "",          "Time-sharing scheduling class TS not found: staying in the current class"},
  {4013, "",          "Cannot return to the time-sharing scheduling class TS"},
  {4100, "d",         "Memory-consistency tests need at least %d selected CPUs"},
  {4101, "ddd",       "Thread count limited to %d: this case cannot use %d or more (%d CPUs selected)"},

  // Set-up, launch and worker errors.
  // The lock trace check and the two-CPU checks are told apart: a lost
  // trace entry is a hardware failure, too few CPUs a machine that cannot
  // be tested.
  {6000, "",          "Multiprocessor check failed: the lock trace holds an all-zero entry or misses entries (two CPUs were inside the lock at once, or the lock's bookkeeping was done outside it); the lines that follow name them"},
  {6001, "d",         "Fewer than 2 usable CPUs: %d online in the CPU set of this process"},
  {6002, "sdd",       "%s needs at least %d selected CPUs and has %d: it tests nothing and fails"},
  // The lock test's checks: the holder record (mp/sync/mp_sync_atomic.h)
  // at each take and release, across each release a CPU waits for, and at
  // the end of a case.
  {6010, "dasaxxs",   "Lock exclusion check failed on CPU %d at iteration %lu %s: the holder record at 0x%lx reads CPU 0x%x, count %u; expected %s (the count is odd while a CPU is inside and even once it left; the CPU is the one inside, or the last to leave): two CPUs were inside the lock at once, or (found on taking it) the holder's exit store came after its release"},
  {6011, "dgaaxxxs",  "CPU %d gave up waiting for the lock after %g s (lock word at 0x%lx, iteration %lu): lock word 0x%x, holder record CPU 0x%x, count %u: %s"},
  {6012, "daaaxx",    "Lock release order check failed on CPU %d at iteration %lu: the lock word at 0x%lx read free while the holder record at 0x%lx still read CPU 0x%x inside (count %u), as it did while the lock was busy: that holder's last store under the lock became visible after its release"},
  {6013, "aaxxx",     "Lock holder record check failed: after %lu acquisitions the holder record at 0x%lx reads CPU 0x%x, count %u; expected count %u, nobody inside: entries or exits were lost, two CPUs were inside the lock at once"},
  {6014, "daaxxx",    "Lock check failed on CPU %d at iteration %lu: every other CPU of the case waits for the lock too, yet the lock word at 0x%lx reads 0x%x with the holder record at CPU 0x%x, count %u: nobody holds the lock (a release was lost, or a take that was not atomic stored over it)"},
  {6015, "dass",      "Lock trace check failed on CPU %d at iteration %lu %s: %s"},
  {6016, "s",         "Lock trace: %s"},
  {6112, "s",         "Cannot open /dev/zero: %s"},
  {6113, "sa",        "Cannot map test memory: %s (length %lu bytes)"},
  {6116, "ddxx",      "CPU %d did not get the console lock within %d s (lock byte 0x%x, owner 0x%x)"},
  {6117, "d",         "CPU %d lost the console lock: ending the run"},
  {6121, "d",         "Invalid message kind %d: ending the run"},
  {6122, "dd",        "Element count overflow: test memory length %d with item size %d"},
  // The writer of the missed value is the reader's predecessor in the ring,
  // on the CPU it last noted for itself; of a store check, the checking
  // thread itself (the side location is its own).
  {6123, "axxsdddd",  "Missed value at 0x%lx: expected 0x%x, read 0x%x (%s access), predecessor progress %d at step %d; writer: thread %d on CPU %d (where it last noted itself), whose progress store arrived and value store did not"},
  {6124, "dasddxdd",  "Time-out after %d s waiting at 0x%lx (%s access): predecessor progress %d at step %d, last value read 0x%x; writer: thread %d on CPU %d (where it last noted itself), which never stored the value"},
  {6125, "axxddx",    "Store check failed at 0x%lx: expected 0x%x, read 0x%x; writer: thread %d on CPU %d (the location is its own), its progress %u"},
  {6131, "",          "No memory for a size text"},
  {6137, "d",         "Cache validation: invalid access width %d"},
  {6138, "sa",        "Cache validation: no memory for the eviction buffer: %s (%lu bytes)"},
  {6139, "ddxx",      "Thread %d did not get the barrier lock within %d s (lock byte 0x%x, owner 0x%x)"},
  // A barrier that timed out: the arrival record as read, then where the
  // ring's threads are by their own records of the barriers they called.
  {6140, "dddxd",     "Barrier time-out after %d s at barrier %d: the arrival record counts %d arrivals (mask 0x%x); %d threads are waiting here"},
  {6141, "dsds",      "Barrier %d: threads that never came (not in the arrival record, not waiting here): %s (of %d)%s"},
  {6142, "dsddd",     "Barrier %d: threads waiting here that the arrival record does not hold: %s (it counts %d arrivals and holds %d ids for the threads waiting here, %d): arrivals were lost"},
  {6143, "ds",        "Barrier %d: threads that went past it while others still wait: %s"},
  // Stalls of the I/O-cache flag waits and the shared-memory wait on a
  // neighbour's last word: who waits, where, what it read and awaited, and
  // who should have written it; 6151 for the workers a stall ended.
  {6150, "sdddaxxdd", "Stall in %s: ordinal %d (CPU %d) saw no change for %d s at 0x%lx: read 0x%x, awaiting 0x%x from ordinal %d (CPU %d)"},
  {6151, "sddaxxdd",  "%s: ordinal %d (CPU %d) ends its wait at 0x%lx (read 0x%x, awaiting 0x%x from ordinal %d (CPU %d)) after a stall elsewhere"},
  {6160, "dddaddxdd", "E-cache token ring stalled for %d s: ordinal %d (CPU %d) waits at 0x%lx for token %d, reads %d (0x%x), to be written by ordinal %d (CPU %d)"},
  // The ring of a case as its workers saw it (the CPUs they ran on, the
  // worker that handed on to each) against the ring order the case names.
  {6170, "ss",        "The ring as its workers saw it, CPUs %s, is not the case's ring order %s: the case did not hand on between the pairs it names"},
  {6171, "dddd",      "The worker at ring place %d, launched for CPU %d, ran on CPU %d before its hand-offs and on CPU %d after them: it moved during the case"},
  {6172, "ds",        "The hand-offs of the ring of %d workers do not close into one ring: %s"},
  // Signal figures that cannot be true, from the counts of one pair.
  {6180, "ddaa",      "Signal test, master CPU %d, slave CPU %d: the slave's handler ran %lu times, more than the %lu signals the master sent"},
  {6181, "ddaa",      "Signal test, master CPU %d, slave CPU %d: the pair says %lu signals were received, but its slave's handler counted %lu"},

  // Errors.
  {8001, "",          "Cannot allocate the lock page"},
  {8003, "ss",        "%s failed: %s"},
  {8004, "s",         "Cannot lock memory (mlock): %s"},
  {8007, "s",         "mutex_lock failed: %s"},
  {8008, "s",         "Memory allocation failed: %s"},
  {8009, "s",         "mutex_unlock failed: %s"},
  {8014, "d",         "CPU %d is not an online CPU"},
  {8015, "d",         "CPU id %d is out of range (0 to 1023)"},
  {8016, "d",         "CPU %d is online but outside the CPU set this process may run on (taskset, a cgroup cpuset): widen the set or select another CPU"},
  {8017, "d",         "Only %d CPU selected: kaltor tests multiprocessors and needs at least 2 CPUs; nothing was tested"},
  {8018, "",          "No CPU selected to test (no CPU online in the CPU set of this process, or the CPU inventory could not be read); nothing was tested"},
  {8100, "",          "Test failed"},
  {8101, "s",         "Class %s failed"},
  {8102, "s",         "Method %s failed"},
  {8103, "s",         "Test case %s failed"},
  {8104, "ss",        "Cannot open file %s: %s"},
  {8105, "ss",        "%s failed: %s"},
  {8106, "",          "Memory-consistency test memory not available"},
  // Results of the run: the driver builds these texts itself (they are
  // written from the ending too, where no formatting may run).
  {8200, "s",         "%s"},
  {8201, "s",         "%s"},
  {8202, "s",         "%s"},
  {8203, "s",         "%s"},
  {8204, "s",         "%s"},
  {8205, "s",         "%s"},
  {8206, "s",         "Cannot write the metrics file %s"},
  {8207, "s",         "--metrics-file %s: node_exporter's textfile collector reads only files whose names end in .prom: this one is written, not collected"},
  // Long runs: passes, busy CPUs, progress, the time limit's detail, retests.
  {8220, "dg",        "Pass %d, %.1f s into the run"},
  {8221, "ssd",       "Selected CPUs busy with other work: %s (busy share over 0.5 s: %s; %d tasks runnable): spinning rings slow down by an order of magnitude on shared CPUs, so the run may take far longer than usual and a slow case can look like a hang"},
  {8223, "dssssgs",   "The time limit came during pass %d, case %s of %s (%s) on CPUs %s, running for %.1f s; %s"},
  {8224, "ds",        "The time limit came during pass %d, between cases; %s"},
  {8225, "ddssss",    "Retest %d of %d of %s (%s): %s on CPUs %s"},
  {8226, "ssdds",     "%s (%s): failed %d of %d runs on the same CPUs with the same seed%s"},
  {8227, "",          "Interrupt: the run ends after the running case (interrupt again to end it now)"},
  {8228, "dg",        "Interrupted during pass %d, %.1f s into the run: the later cases and passes do not run"},
  {8229, "dsgd",      "%d %s in %.1f s, %d of them failed"},
  {8230, "ss",        "Cannot write the state file %s: %s"},
  {8231, "ss",        "No retest of %s: %s"},
  // Rejected sub-options: what was wrong and what is accepted.
  {8240, "ss",        "Unknown sub-option \"%s\"; the sub-options are: %s"},
  {8241, "ssss",      "%s=%s: unknown %s; the valid names are: %s"},
  {8242, "ss",        "%s=%s: a number must be decimal digits only (no sign, no blank)"},
  {8243, "ss",        "%s needs a value: %s"},
  {8244, "ss",        "M=%s: malformed CPU range: %s"},
  {8245, "sdd",       "M=%s: reversed CPU range: %d is above %d (write the lower id first)"},
  {8246, "d",         "CPU %d is already selected"},
  {8260, "ds",        "The hardware reported %d error event(s) during the run (%s)"},
  {8261, "ssaaa",     "EDAC %s: %s rose by %lu during the run (from %lu to %lu)"},
  {8262, "sssa",      "EDAC %s (%s): %s errors +%lu"},
  {8263, "ssass",     "/proc/interrupts %s (%s) rose by %lu during the run: on tested CPUs %s; on CPUs kaltor did not test %s"},
  {8264, "ass",       "Thermal events (TRM of /proc/interrupts) rose by %lu during the run: on tested CPUs %s; on CPUs kaltor did not test %s (a warning, not a failure)"},
  {8265, "ss",        "Kernel log, %s: %s"},
  {8266, "d",         "Kernel log: %d more such lines not shown"},
  {8267, "a",         "Kernel log: %lu records were overwritten before kaltor read them (the log ring is shared by the whole machine); lines among them are not seen"},
  {8268, "s",         "Hardware error sources not checked: %s"},
  {8269, "d",         "%d corrected error event(s) reported above do not fail the run (--allow-corrected-errors)"},
  {8270, "s",         "Hardware error sources read at the start: %s"},
  {8271, "ss",        "Hardware error source %s could not be read at the end: %s"},
  {8272, "ssass",     "During test case %s: /proc/interrupts %s rose by %lu on tested CPUs %s; on CPUs kaltor did not test %s"},
  {8273, "dds",       "Pass %d: the hardware reported %d error event(s) (%s)"},
  {8280, "ss",        "Unknown fault injection inject=%s: the injections are %s"},
  {8281, "ss",        "One fault injection a run: inject=%s was given, then inject=%s"},
  {8282, "sss",       "inject=%s injects into the %s, which the methods named do not include: add method=%s, or name no method"},
  {8283, "s",         "Fault injection inject=%s is not available in this build"},
  {8284, "sss",       "Fault injected for this run: inject=%s (%s); the %s must catch it and the run must fail"},
  {8285, "ss",        "Self-test: the run of inject=%s could not start: %s"},
  {8286, "ds",        "Self-test passed: all %d fault injections were caught on CPUs %s"},
  {8287, "ss",        "Self-test failed: not caught: %s (CPUs %s)"},
  {8288, "",          "--selftest chooses the method and the fault of each of its runs: give it no method= and no inject= (M= chooses the CPUs)"},
  {8300, "s",         "%s"},
  {8301, "s",         "%s"},
  {8302, "ssgs",      "Test case %s made no %s in its %.1f s: %s"},
  {8303, "s",         "%s"},
  {8310, "s",         "%s"},
  // CPU ids, sub-options without effect, the listing.
  {8380, "ss",        "M=%s: \"%s\" is not a CPU id: an id is decimal digits only (0 to 9), from 0 to 1023"},
  {8381, "ss",        "M=%s: CPU id %s is out of range (0 to 1023)"},
  {8382, "ss",        "M=%s: CPUs %s are not online CPUs"},
  {8383, "ss",        "M=%s: CPUs %s are online but outside the CPU set this process may run on (taskset, a cgroup cpuset): widen the set or select others"},
  {8384, "s",         "%s= is accepted and has no effect: --duration sets how long a run goes on, --case-time how long each case runs"},
  {8385, "d",         "A run of this selection would be refused: %d CPU to test, and kaltor needs at least 2 (status 3)"},
  {8386, "s",         "The kernel log is read from %s, not from /dev/kmsg (KALTOR_TEST_KMSG, set by the test suite): what the machine logs there is not checked"},
  // The CPU-pair hand-off map.
  {8420, "dssdsg",    "Hand-off map of %d CPUs (%s) on %s: the one-way time of a cache line between each pair, in ns (the median of %d round trips a pair, halved); %s, %.3f s"},
  {8421, "s",         "%s"},
  {8422, "sdggd",     "Pairs of %s: %d, median %.1f ns, median absolute deviation %.1f ns, bands: %d"},
  {8423, "ddgsggg",   "Outlier: CPUs %d and %d hand off in %.1f ns; the %s band they lie in has its median at %.1f ns, %.1f ns away (more than 3 x %.1f ns, and more than a quarter of the median)"},
  {8424, "s",         "Hand-off map: %s"},
  {8425, "dsdgaxxd",  "Hand-off map: CPU %d saw no %s from CPU %d for %.1f s: the pair's token line at 0x%lx reads %u, awaiting %u, after %d round trips: the pair does not answer"},
  {8426, "ddgd",      "Hand-off map: the pair of CPU %d and CPU %d made no progress for %.1f s in round %d and neither of its threads could report it: the pair does not answer"},
  {8427, "ds",        "Hand-off map: cannot bind a thread to CPU %d: %s"},
  {8428, "dd",        "Hand-off map: %d threads did not start within %d s"},
  {8429, "ss",        "--map-svg %s: %s"},
  {8430, "ss",        "Heat map written to %s (%s)"},
  {8431, "ss",        "Cannot write the heat map %s: %s"},
  {8432, "dddddg",    "Hand-off map done: %d CPUs, %d of %d pairs measured, %d outliers, %d notices, %.3f s"},
  {8433, "d",         "%d outlier pair(s) with --map-strict: the map fails the run"},
  {8434, "",          "--map and --selftest are separate runs: give one of them"},
  {8435, "d",         "Hand-off map of the %d selected CPUs, the last step of the run"},
  {8436, "s",         "Hand-off map: sysfs says nothing of the topology of CPUs %s: their pairs are grouped as different packages"},
  {8437, "dds",       "Hand-off map: %d of its %d pairs were not measured (%s): the map does not know them"},
  {8440, "s",         "Hand-off map in measured order: %s"},
  {8441, "s",         "--map-order %s: the order is topology (the default) or measured"},

  // A state file whose run never ended: the machine went away, the run was
  // killed, or it still runs; resuming a burn-in.
  {8460, "ssgss",     "The previous run of the state file ended with the machine (another boot): run %s, %s, %.1f s of work in; its last state write was at %s, this boot began at %s"},
  {8461, "s",         "Previous boot: %s"},
  {8462, "s",         "Previous boot: %s"},
  {8463, "sdss",      "The previous run of the state file %s ended without saying so, in this boot: its process %d is gone (killed: SIGKILL, the OOM killer): run %s, %s"},
  {8464, "s",         "Kernel log: %s"},
  {8465, "sdss",      "The state file %s belongs to a kaltor run that still runs (process %d, run %s, %s): two runs must not share one state file"},
  {8466, "sss",       "The state file %s is of another machine (host %s; this one is %s): give each machine its own state file"},
  {8467, "sss",       "The state file %s cannot be used: %s%s"},
  {8468, "s",         "--resume continues the burn-in of a state file: it needs --duration SECONDS and --state-file FILE (%s not given)"},
  {8469, "sdggds",    "Resuming burn-in %s, boot %d: %.1f s of the %.1f s of work done; pass %d goes on%s"},
  {8470, "ss",        "--resume: %s %s: a new burn-in begins"},
  {8471, "sssss",     "--resume: the state file %s is of a burn-in of other %s (%s; this run: %s)%s"},
  {8472, "sdggd",     "Burn-in %s: %d passes, %.1f s of work of the %.1f s asked, over %d boots"},
  {8473, "s",         "The boot id, the boot time and pstore are read below %s, not from the machine (KALTOR_TEST_BOOT_ROOT, set by the test suite)"},
  {8474, "ssd",       "The state file names test case %s (%s), which this run does not select: pass %d begins again from its start"},
  // The harness's own reports.
  {9001, "gg",        "Time limit of %g s reached after %.3f s: the run did not finish"},
  {9002, "dds",       "Thread %d (tid %d) is in %s"},
  {9003, "s",         "Command line rejected: %s"},
  {9004, "s",         "Sub-option string rejected: \"%s\""},
  {9005, "d",         "Signal %d received: ending the run"},
  {9006, "g",         "Time limit set to %g s"},
  {9007, "s",         "Sub-options: \"%s\""},
};
// clang-format on

inline constexpr size_t zel_catalogue_size = sizeof(zel_catalogue) / sizeof(zel_catalogue[0]);

// The catalogue entry of number, or null when the number has none.
const zel_catalogue_entry* zel_catalogue_find(int number);

namespace zel_catalogue_check {

// The kind letter of one printf conversion, '%' for "%%", 0 for a
// conversion the catalogue does not use.
constexpr char conversion_kind(const char* conv_end, bool is_long) {
  switch (*conv_end) {
    case 'd': case 'i': return is_long ? 'a' : 'd';
    case 'x': case 'X': case 'u': case 'o': return is_long ? 'a' : 'x';
    case 'p': return 'a';
    case 's': return is_long ? 0 : 's';
    case 'f': case 'g': case 'e': case 'G': case 'E': return 'g';
    case '%': return '%';
    default: return 0;
  }
}

// The kinds of the conversions of format, in order, written into out (at
// most n - 1 letters). Returns false on a conversion the catalogue must not
// use (widths from arguments, unknown letters, long long).
constexpr bool format_kinds(const char* format, char* out, size_t n) {
  size_t k = 0;
  for (const char* p = format; *p != 0; ++p) {
    if (*p != '%') continue;
    ++p;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p == '*') return false;
    bool is_long = false;
    if (*p == 'l') {
      is_long = true;
      ++p;
      if (*p == 'l') return false;
    }
    char kind = conversion_kind(p, is_long);
    if (kind == 0) return false;
    if (kind == '%') continue;
    if (k + 1 >= n) return false;
    out[k++] = kind;
  }
  out[k] = 0;
  return true;
}

// The declared kinds use 'f' or 'g' alike for doubles.
constexpr bool kinds_match(const char* format, const char* kinds) {
  char found[32] = {};
  if (!format_kinds(format, found, sizeof(found))) return false;
  size_t i = 0;
  for (; kinds[i] != 0 && found[i] != 0; ++i) {
    char want = kinds[i] == 'f' ? 'g' : kinds[i];
    if (want != found[i]) return false;
  }
  return kinds[i] == 0 && found[i] == 0;
}

constexpr bool catalogue_is_sound() {
  for (size_t i = 0; i < zel_catalogue_size; ++i) {
    if (!kinds_match(zel_catalogue[i].text, zel_catalogue[i].kinds)) return false;
    // Sorted by number and without duplicates, so lookups can bisect.
    if (i > 0 && zel_catalogue[i - 1].number >= zel_catalogue[i].number) return false;
    if (zel_catalogue[i].number <= 0) return false;
  }
  return true;
}

}  // namespace zel_catalogue_check

static_assert(zel_catalogue_check::catalogue_is_sound(),
              "a catalogue text does not match its declared value kinds, or the table is unsorted");
