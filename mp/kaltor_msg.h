// Catalogue message numbers. The texts live in the harness's catalogue
// (harness/zel_catalogue.h), each with the kinds of the values its senders
// pass, in order: d int, x int shown in hex (or %u), a address or unsigned
// long, s text. A sender must pass exactly those values.
#pragma once

constexpr int MSG_CALLBACK = 1;              // aa: msg_callback's two words (type 7)
constexpr int MSG_SHM_SECOND_READ = 17;      // d: shared-memory worker ordinal, between read passes (type 8)
constexpr int MSG_SHM_CHECKED = 18;          // ddddd: shared-memory worker ordinal, its CPU, read cycle, chunk checked, its writer's CPU (type 8)
constexpr int MSG_CLASS_BEGIN = 29;          // s: class name (type 7)
constexpr int MSG_CLASS_END = 30;            // s: class name (type 7)
constexpr int MSG_SIG_MASTER_START = 31;     // dd: master CPU, slave CPU (type 7)
constexpr int MSG_SIG_MASTER_DONE = 32;      // dd: master CPU, slave CPU (type 7)
constexpr int MSG_USAGE = 2001;              // s: test name (type 6)
constexpr int MSG_DATA_MISMATCH = 2002;      // sdxx: label, CPU id, value read, value expected (type 4)

constexpr int MSG_MPCONS_PAGES = 2100;       // d: pages per test memory
constexpr int MSG_MPCONS_LINE_DUMP = 2115;   // a: cache line address (words follow as number 0)
constexpr int MSG_MPCONS_CPU_HEADER = 2116;  // dd: CPU of the reporting thread, its ring id (0 outside a case)
constexpr int MSG_MPCONS_INFO1 = 2118;       // dsaas: pass, size name, start, end, size text
constexpr int MSG_MPCONS_INFO2 = 2121;       // dsaaaas: pass, size name, start1, end1, start2, end2, size text
constexpr int MSG_MPCONS_INFO3 = 2124;       // dsaasas: pass, size name, start, end, size text, staddr, suffix
constexpr int MSG_MPCONS_INFO4 = 2127;       // dsaasasas: pass, size name, start, end, size text, staddr1, suffix, staddr2, suffix
constexpr int MSG_MPCONS_INFO5 = 2129;       // xddsaas: seed (unsigned), links, pass, size name, start, end, size text
constexpr int MSG_MPCONS_INFO5_SEED = 2130;  // xdxd: seed (unsigned), links, seed, links
constexpr int MSG_MPCONS_INFO6 = 2131;       // xddsaasa: seed (unsigned), links, pass, size name, start, end, size text, staddr
constexpr int MSG_MPCONS_INFO6_SEED = 2132;  // xdxx: seed (unsigned), links, length, seed
constexpr int MSG_MPCONS_PASS_END = 2133;    // d: pass
constexpr int MSG_MPCONS_VALIDATE = 2138;    // as: address, size name
constexpr int MSG_MPCONS_FIRST_BAD = 2139;   // axxx: address, expected, first read, eviction sum
constexpr int MSG_MPCONS_SECOND_BAD = 2140;  // axxx: address, expected, second read, eviction sum
constexpr int MSG_MPCONS_BOTH_GOOD = 2141;   // axxxx: address, expected, first, second, eviction sum

constexpr int MSG_CLASS_CLEANUP = 4001;      // s: class name (code: the cleanup result)
constexpr int MSG_METHOD_CLEANUP = 4002;     // s: method name
constexpr int MSG_CASE_CLEANUP = 4003;       // s: test case name
constexpr int MSG_NO_RT_CLASS = 4010;        // none: "RT" class id not found
constexpr int MSG_SET_RT_FAILED = 4011;      // none: cannot enter "RT"
constexpr int MSG_NO_TS_CLASS = 4012;        // none: "TS" class id not found
constexpr int MSG_SET_TS_FAILED = 4013;      // none: cannot return to "TS"
constexpr int MSG_MPCONS_BACKING = 2150;     // ssaaas: case, region, huge bytes, mapped, in extents, note (debug)
constexpr int MSG_MPCONS_NO_HUGE = 2151;     // ss: case, reason (notice)
constexpr int MSG_MPCONS_MIN_CPUS = 4100;    // d: minimum thread count
constexpr int MSG_MPCONS_MAX_THREADS = 4101; // ddd: cap, cap + 1, selected count (type 8)

constexpr int MSG_MP_CHECK = 6000;           // none: corrupted lock trace (an all-zero entry)
constexpr int MSG_FEW_CPUS = 6001;           // d: usable CPUs found (fewer than 2)
constexpr int MSG_METHOD_NEEDS_CPUS = 6002;  // sdd: method name, CPUs needed, CPUs selected
constexpr int MSG_LOCK_EXCLUSION = 6010;     // ddsaxx: CPU id, iteration, when, holder word address, read, expected
constexpr int MSG_LOCK_STALL = 6011;         // dgadxx: CPU id, limit (s), lock word address, iteration, lock word, holder word
constexpr int MSG_DEVZERO_OPEN = 6112;       // s: error text
constexpr int MSG_DEVZERO_MAP = 6113;        // sa: error text, length (unsigned long)
constexpr int MSG_CONSOLE_LOCK = 6116;       // ddxx: CPU number, seconds, lock byte, owner byte
constexpr int MSG_CONSOLE_LOST = 6117;       // d: CPU number
constexpr int MSG_BAD_KIND = 6121;           // d: the message kind
constexpr int MSG_COUNT_OVERFLOW = 6122;     // dd: length, size
constexpr int MSG_MISSED_VALUE = 6123;       // axxsdd: address, my value, value read, size name, progress, step
constexpr int MSG_WAIT_TIMEOUT = 6124;       // dasdd: seconds, address, size name, progress, step
constexpr int MSG_STORE_CHECK = 6125;        // axx: address, expected, read
constexpr int MSG_SIZE_TEXT_NOMEM = 6131;    // none
constexpr int MSG_VALIDATE_WIDTH = 6137;     // d: width
constexpr int MSG_VALIDATE_NOMEM = 6138;     // sa: error text, buffer length (unsigned long)
constexpr int MSG_BARRIER_LOCK = 6139;       // ddxx: thread id, seconds, lock byte, owner byte
constexpr int MSG_BARRIER_TIMEOUT = 6140;    // dddx: seconds, barrier number, arrived, arrived mask
constexpr int MSG_BARRIER_MISSING = 6141;    // dsds: barrier number, ring ids missing, n, note
constexpr int MSG_WAIT_STALL = 6150;         // sdddaxxdd: label, waiting ordinal, its CPU, seconds, address, value read, value awaited, writer's ordinal, its CPU
constexpr int MSG_WAIT_STALL_ENDED = 6151;   // sddaxxdd: label, waiting ordinal, its CPU, address, value read, value awaited, writer's ordinal, its CPU
constexpr int MSG_ECACHE_STALL = 6160;       // dddaddxdd: seconds, waiting ordinal, its CPU, address, awaited token, token read, read (hex), writing ordinal, its CPU

constexpr int MSG_LOCK_PAGE_NOMEM = 8001;    // none
constexpr int MSG_CALL_FAILED_INV = 8003;    // ss: call, error text (inventory)
constexpr int MSG_MLOCK_FAILED = 8004;       // s: error text
constexpr int MSG_MUTEX_LOCK_FAILED = 8007;  // s: error text
constexpr int MSG_NOMEM = 8008;              // s: text
constexpr int MSG_MUTEX_UNLOCK_FAILED = 8009;// s: error text
constexpr int MSG_CPU_NOT_ONLINE = 8014;     // d: CPU id
constexpr int MSG_CPU_OUT_OF_RANGE = 8015;   // d: CPU id
constexpr int MSG_CPU_OUTSIDE_SET = 8016;    // d: CPU id (online, not in the process's CPU set)
constexpr int MSG_ONE_CPU_SELECTED = 8017;   // d: CPUs selected (1); the run ends with status 3
constexpr int MSG_NO_CPU_SELECTED = 8018;    // none; the run ends with status 3
constexpr int MSG_HW_ERRORS = 8260;          // ds: error events that fail the run, the sources ("edac, kmsg"); code: the status
constexpr int MSG_HW_EDAC = 8261;            // ssaaa: controller, counter ("uncorrected errors (ue_count)"), rise, before, after
constexpr int MSG_HW_EDAC_DIMM = 8262;       // sssa: DIMM or row ("mc0/dimm3"), its label, "corrected" or "uncorrected", rise
constexpr int MSG_HW_IRQ = 8263;             // ssass: line ("MCE"), what it counts, rise, tested CPUs ("0-3"), other CPUs ("none")
constexpr int MSG_HW_THERMAL = 8264;         // ass: rise, tested CPUs, other CPUs (notice)
constexpr int MSG_HW_KMSG = 8265;            // ss: what the line reports ("uncorrected error"), the line
constexpr int MSG_HW_KMSG_MORE = 8266;       // d: lines not shown
constexpr int MSG_HW_KMSG_LOST = 8267;       // a: records overwritten before read (notice)
constexpr int MSG_HW_NOT_CHECKED = 8268;     // s: the sources not checked, each with why (notice)
constexpr int MSG_HW_CORRECTED_OK = 8269;    // d: corrected events that do not fail the run (notice)
constexpr int MSG_HW_SOURCES = 8270;         // s: the sources read at the start (debug)
constexpr int MSG_HW_END_UNREADABLE = 8271;  // ss: source, error text (notice)
constexpr int MSG_HW_IRQ_CASE = 8272;        // ssass: case name, line ("MCE", "TRM"), rise, tested CPUs, other CPUs (notice)
constexpr int MSG_HW_PASS_ERRORS = 8273;     // dds: pass, error events, sources
constexpr int MSG_TEST_FAILED = 8100;        // none
constexpr int MSG_CLASS_FAILED = 8101;       // s: class name
constexpr int MSG_METHOD_FAILED = 8102;      // s: method name
constexpr int MSG_CASE_FAILED = 8103;        // s: test case name
constexpr int MSG_FILE_OPEN = 8104;          // ss: file name, error text
constexpr int MSG_CALL_FAILED = 8105;        // ss: call, error text
constexpr int MSG_MPCONS_NO_MEMORY = 8106;   // none
constexpr int MSG_CASE_LINE = 8200;          // s: the line of a test case that ended (built by the driver)
constexpr int MSG_SUMMARY_LINE = 8201;       // s: a line of the summary table (built by the driver)
constexpr int MSG_SUMMARY_TOTALS = 8202;     // s: the totals of the summary (built by the driver)
constexpr int MSG_JUNIT_WRITTEN = 8203;      // s: the JUnit report written (path, test cases)
constexpr int MSG_JUNIT_FAILED = 8204;       // s: the JUnit report not written, and why
constexpr int MSG_PASS_START = 8220;         // dg: pass, seconds into the run
constexpr int MSG_BUSY_CPUS = 8221;          // ssd: busy CPU list, their busy shares, runnable tasks (notice)
constexpr int MSG_TIME_LIMIT_CASE = 8223;    // dssssgs: pass, case, method, class, CPU list, seconds running, how far / expected
constexpr int MSG_TIME_LIMIT_BETWEEN = 8224; // ds: pass, how far / expected
constexpr int MSG_RETEST_TRY = 8225;         // ddssss: try, tries, case, method, result text, CPU list
constexpr int MSG_RETEST_VERDICT = 8226;     // ssdds: case, method, failed runs, runs, what it points at
constexpr int MSG_INTERRUPT_DEFERRED = 8227; // none (sent by the harness on a first SIGINT)
constexpr int MSG_INTERRUPTED = 8228;        // dg: pass, seconds into the run
constexpr int MSG_PASSES_DONE = 8229;        // dgd: passes, seconds, failed passes
constexpr int MSG_STATE_FILE = 8230;         // ss: file name, error text
constexpr int MSG_NO_RETEST = 8231;          // ss: case, why
constexpr int MSG_SUBOPT_UNKNOWN = 8240;     // ss: the item, the valid sub-option names
constexpr int MSG_SUBOPT_BAD_NAME = 8241;    // ssss: item name, value, what it names, the valid names
constexpr int MSG_SUBOPT_BAD_NUMBER = 8242;  // ss: item name, value
constexpr int MSG_SUBOPT_NO_VALUE = 8243;    // ss: item name, what the value must be
constexpr int MSG_CPU_RANGE_MALFORMED = 8244;// ss: the token, why
constexpr int MSG_CPU_RANGE_REVERSED = 8245; // sdd: the token, its first id, its last id
constexpr int MSG_CPU_ALREADY_SELECTED = 8246; // d: CPU id
constexpr int MSG_INJECT_UNKNOWN = 8280;     // ss: name given, the valid names
constexpr int MSG_INJECT_TWICE = 8281;       // ss: first injection, second
constexpr int MSG_INJECT_METHOD = 8282;      // sss: injection, its method, the method= name to add
constexpr int MSG_INJECT_ABSENT = 8283;      // s: injection (its routine is not in this build)
constexpr int MSG_INJECT_ACTIVE = 8284;      // sss: injection, the fault, its detector (type 3)
constexpr int MSG_SELFTEST_START = 8285;     // ss: injection, error text
constexpr int MSG_SELFTEST_PASSED = 8286;    // ds: injections, CPU list (type 4)
constexpr int MSG_SELFTEST_MISSED = 8287;    // ss: injections not caught, CPU list
constexpr int MSG_SELFTEST_OPTIONS = 8288;   // none: --selftest with method= or inject=
constexpr int MSG_SUMMARY_PAIRS = 8300;      // s: the pairs of CPUs handed on directly (built by the driver)
constexpr int MSG_SUMMARY_BUSY = 8301;       // s: the busy share of the selected CPUs (built by the driver)
constexpr int MSG_NO_LOAD = 8302;            // ssgs: case, the load it exists for, seconds, why it may be so (notice)

// The harness's own reports (sent by the harness only).
constexpr int MSG_TIME_LIMIT = 9001;         // gg: limit, elapsed seconds (doubles)
constexpr int MSG_TIME_LIMIT_THREAD = 9002;  // dds: thread number, kernel tid, function name
constexpr int MSG_CMDLINE_REJECTED = 9003;   // s: what was rejected
constexpr int MSG_SUBOPT_REJECTED = 9004;    // s: the sub-option string
constexpr int MSG_SIGNAL = 9005;             // d: signal number
constexpr int MSG_TIME_LIMIT_SET = 9006;     // g: limit in seconds
constexpr int MSG_SUBOPTIONS = 9007;         // s: the sub-option string
