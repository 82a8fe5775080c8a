// The option processor: sub-option strings against the selection, enables,
// tone and messages they give, on a fake machine; the memory-consistency
// options, the usage message, debug lines of rejections and CPU ranges.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/wait.h>

#include "run/kaltor_list.h"
#include "kaltor_msg.h"
#include "run/kaltor_version.h"
#include "mpcons_cases.h"
#include "test_kaltor_util.h"

namespace {

// ---------------------------------------------------------------------------
// Options, on a fake machine whose online CPUs are 0, 1, 4 and 5 (2 is
// offline, 3 does not exist).

struct opt_case {
  const char* s;
  int accepted;
  std::vector<int> selected;  // in selection order
  const char* enables;        // xcall(2) ecache(3) iocache sm sync, one digit per method
  int tone;
  const char* message;  // expected in the output, or null
  std::function<void()> extra;
};

const std::vector<int> kAll = {0, 1, 4, 5};
const char* const kDefaults = "00111001";

std::string enable_digits() {
  std::string s;
  for (unsigned char* a : {mp_xcall_enable, mp_ecache_enable, mp_iocache_enable, mp_shm_enable,
                           mp_sync_enable}) {
    int n = a == mp_xcall_enable ? 2 : a == mp_ecache_enable ? 3 : 1;
    for (int i = 0; i < n; i++) s += static_cast<char>('0' + a[i]);
  }
  return s;
}

class KaltorOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    kaltor_init();
    driver_install_tree({0, 1, 2, 4, 5}, {0, 1, 4, 5});
  }
  void TearDown() override { driver_use_real_tree(); }
};

TEST_F(KaltorOptions, TableOfSubOptionStrings) {
  const std::vector<opt_case> cases = {
      {"", 1, kAll, kDefaults, 0, nullptr, [] {
         EXPECT_EQ(mp_glblopt.count, 5);
         EXPECT_EQ(mp_glblopt.coverage, 10);
         EXPECT_EQ(mp_glblopt.num_loop, 5);
         EXPECT_EQ(num_class_enabled, 0);
         EXPECT_STREQ(device_name, "MP system");
         EXPECT_EQ(mp_glbldata_inited, 1);
       }},
      {"M=0+1", 1, {0, 1}, kDefaults, 0, nullptr, nullptr},
      {"M=1 0", 1, {1, 0}, kDefaults, 0, nullptr, nullptr},
      {"M=5+0+4", 1, {5, 0, 4}, kDefaults, 0, nullptr, [] {
         EXPECT_EQ(mp_glbldata.cpu_ord[5], 0);
         EXPECT_EQ(mp_glbldata.cpu_ord[0], 1);
         EXPECT_EQ(mp_glbldata.cpu_ord[4], 2);
       }},
      {"M=0,M=4", 1, {0, 4}, kDefaults, 0, nullptr, nullptr},
      {"M=1024", 0, kAll, kDefaults, 0, "M=1024: CPU id 1024 is out of range", nullptr},
      {"M=2", 0, kAll, kDefaults, 0, "CPU 2 is not an online CPU", nullptr},
      {"M=3", 0, kAll, kDefaults, 0, "CPU 3 is not an online CPU", nullptr},
      // Every token is checked: the good ones are selected, each bad one named.
      {"M=0+3+1", 0, {0, 1}, kDefaults, 0, "CPU 3 is not an online CPU", nullptr},
      // A CPU id is decimal digits 0-9 and nothing else, from 0 to 1023:
      // no sign, no fraction, no trailing letters, no other digit forms, no
      // 16-bit or 32-bit wrapping. The item is named as given.
      {"M=-1", 0, kAll, kDefaults, 0, "M=-1: \"-1\" is not a CPU id", nullptr},
      {"M=11.5+1", 0, {1}, kDefaults, 0, "M=11.5+1: \"11.5\" is not a CPU id", nullptr},
      {"M=1x+0", 0, {0}, kDefaults, 0, "\"1x\" is not a CPU id", nullptr},
      {"M=0+1abc", 0, {0}, kDefaults, 0, "M=0+1abc: \"1abc\" is not a CPU id", nullptr},
      {"M=\xef\xbc\x91", 0, kAll, kDefaults, 0, "is not a CPU id", nullptr},  // full-width 1
      {"M=0x1", 0, kAll, kDefaults, 0, "\"0x1\" is not a CPU id", nullptr},
      {"M=001+0004", 1, {1, 4}, kDefaults, 0, nullptr, nullptr},
      {"M=65537", 0, kAll, kDefaults, 0, "M=65537: CPU id 65537 is out of range (0 to 1023)", nullptr},
      {"M=-65531", 0, kAll, kDefaults, 0, "is not a CPU id", nullptr},
      {"M=4294967296", 0, kAll, kDefaults, 0, "CPU id 4294967296 is out of range", nullptr},
      {"M=99999999999", 0, kAll, kDefaults, 0, "M=99999999999: CPU id 99999999999 is out of range", nullptr},
      {"M=18446744073709551616", 0, kAll, kDefaults, 0, "CPU id 18446744073709551616 is out of range", nullptr},
      // A CPU selected twice is refused; the earlier selection stays.
      {"M=0+1+0", 0, {0, 1}, kDefaults, 0, "CPU 0 is already selected", nullptr},
      {"M=4,M=4", 0, {4}, kDefaults, 0, "CPU 4 is already selected", nullptr},
      {"M", 0, kAll, kDefaults, 0, "M needs a value: CPU ids joined by +", nullptr},
      {"M=", 0, kAll, kDefaults, 0, "M needs a value: at least one CPU id", nullptr},
      {"M=+ +", 0, kAll, kDefaults, 0, "M needs a value: at least one CPU id", nullptr},
      {"method=SharedMemory", 1, kAll, "00000010", 0, nullptr,
       [] { EXPECT_EQ(num_class_enabled, 1); }},
      {"M=4+5,method=SharedMemory", 1, {4, 5}, "00000010", 0, nullptr, nullptr},
      {"method=ECacheCoherency+CPUXCall", 1, kAll, "11111000", 0, nullptr,
       [] { EXPECT_EQ(num_class_enabled, 2); }},
      {"method=IOCacheCoherency SynchronizationPrimitives", 1, kAll, "00000101", 0, nullptr,
       nullptr},
      {"method=SharedMemory+SharedMemory", 1, kAll, "00000010", 0, nullptr,
       [] { EXPECT_EQ(num_class_enabled, 2); }},
      {"method=Bogus", 0, kAll, kDefaults, 0,
       "method=Bogus: unknown class; the valid names are: CPUXCall, ECacheCoherency, "
       "IOCacheCoherency, SharedMemory, SynchronizationPrimitives",
       nullptr},
      {"method=sharedmemory", 0, kAll, kDefaults, 0, "method=sharedmemory: unknown class",
       nullptr},
      {"method", 0, kAll, kDefaults, 0, "method needs a value: CPUXCall, ECacheCoherency",
       nullptr},
      {"method=", 0, kAll, kDefaults, 0, "method needs a value: CPUXCall", nullptr},
      {"tone=ParallelMode+Random", 1, kAll, "00555005", 4, nullptr, nullptr},
      {"tone=Random+ParallelMode", 1, kAll, "00777007", 6, nullptr, nullptr},
      {"tone=ParallelMode", 1, kAll, "00333003", 2, nullptr, nullptr},
      {"tone=ParallelMode,method=CPUXCall", 1, kAll, "33000000", 2, nullptr, nullptr},
      {"tone", 1, kAll, kDefaults, 0, nullptr, nullptr},
      {"tone=", 1, kAll, kDefaults, 0, nullptr, nullptr},
      {"tone=Fast", 0, kAll, kDefaults, 0,
       "tone=Fast: unknown tone; the valid names are: ParallelMode, Random", nullptr},
      // Accepted for the scripts that pass them, with a notice that they
      // change nothing.
      {"count=20,coverage=50", 1, kAll, kDefaults, 0,
       "coverage= is accepted and has no effect: --duration sets how long a run goes on", [] {
         EXPECT_EQ(mp_glblopt.count, 5);
         EXPECT_EQ(mp_glblopt.coverage, 10);
       }},
      {"count=2x", 0, kAll, kDefaults, 0, "count=2x: a number must be decimal digits only",
       nullptr},
      {"count=-1", 0, kAll, kDefaults, 0, "count=-1: a number must be decimal digits only",
       nullptr},
      {"count=+1", 0, kAll, kDefaults, 0, "count=+1: a number must be", nullptr},
      {"mpcons_wait= 5", 0, kAll, kDefaults, 0, "mpcons_wait= 5: a number must be", nullptr},
      {"mpcons_seed=abc", 0, kAll, kDefaults, 0, "mpcons_seed=abc: a number must be", nullptr},
      {"count", 0, kAll, kDefaults, 0, "count needs a value: a number of decimal digits",
       nullptr},
      {"mpcons_wait=", 1, kAll, kDefaults, 0, nullptr,
       [] { EXPECT_EQ(mp_glblopt.cpu_wait_count, 0); }},
      {"mpcons_numtmout=3,mpcons_wait=123,mpcons_memsize=16,mpcons_seed=42", 1, kAll, kDefaults,
       0, nullptr, [] {
         EXPECT_EQ(mp_glblopt.num_tmout_iterations, 3);
         EXPECT_EQ(mp_glblopt.cpu_wait_count, 123);
         EXPECT_EQ(mp_glblopt.mem_size, 16);
         EXPECT_EQ(mp_glblopt.rand_seed, 42);
       }},
      // Seeds up to 2^32 - 1, kept as a 32-bit int; beyond, refused rather
      // than clamped (a clamped seed would repeat another run).
      {"mpcons_seed=4294967295", 1, kAll, kDefaults, 0, nullptr,
       [] { EXPECT_EQ(mp_glblopt.rand_seed, -1); }},
      {"mpcons_seed=4294967296", 0, kAll, kDefaults, 0, "mpcons_seed=4294967296 is beyond 32 bits",
       nullptr},
      {"mpcons_seed=99999999999999999999999", 0, kAll, kDefaults, 0, "is beyond 32 bits",
       nullptr},
      {"mpcons_seed=3000000000", 1, kAll, kDefaults, 0, nullptr,
       [] { EXPECT_EQ(mp_glblopt.rand_seed, static_cast<int>(3000000000u)); }},
      {"mpcons_loops=0", 1, kAll, kDefaults, 0, nullptr,
       [] { EXPECT_EQ(mp_glblopt.num_loop, 5); }},
      {"mpcons_loops=7", 1, kAll, kDefaults, 0, nullptr,
       [] { EXPECT_EQ(mp_glblopt.num_loop, 7); }},
      {"mpcons_tone=AtomicMode+Trigger Offset", 1, kAll, kDefaults, 0, nullptr, [] {
         EXPECT_EQ(mp_glblopt.atomic_mode, 1);
         EXPECT_EQ(mp_glblopt.trigger_enable, 1);
         EXPECT_EQ(mp_glblopt.offset_enable, 1);
         EXPECT_EQ(mp_glblopt.lock_buf, 0);
         EXPECT_EQ(mp_glblopt.byte_mode, 0);
       }},
      {"mpcons_tone=mlockBuffer+ByteMode+ImmediateMode+RandomMode+ReverseMode+PrefetchMode", 1,
       kAll, kDefaults, 0, nullptr, [] {
         EXPECT_EQ(mp_glblopt.lock_buf, 1);
         EXPECT_EQ(mp_glblopt.byte_mode, 1);
         EXPECT_EQ(mp_glblopt.immediate_enable, 1);
         EXPECT_EQ(mp_glblopt.random_enable, 1);
         EXPECT_EQ(mp_glblopt.reverse, 1);
         EXPECT_EQ(mp_glblopt.prefetch_enable, 1);
         EXPECT_EQ(mp_glblopt.trigger_enable, 0);
       }},
      {"mpcons_tone", 1, kAll, kDefaults, 0, nullptr, nullptr},
      {"mpcons_tone=Nope", 0, kAll, kDefaults, 0,
       "mpcons_tone=Nope: unknown memory-consistency mode; the valid names are: mlockBuffer, "
       "AtomicMode, ByteMode, ImmediateMode, RandomMode, ReverseMode, PrefetchMode, Trigger, "
       "Offset",
       nullptr},
      {"dev=/dev/whatever", 1, kAll, kDefaults, 0, "dev= is accepted and has no effect", nullptr},
      {"dev", 1, kAll, kDefaults, 0, "dev= is accepted and has no effect", nullptr},
      {"bogus=1", 0, kAll, kDefaults, 0,
       "Unknown sub-option \"bogus\"; the sub-options are: dev, M, method, tone, mpcons_tone, "
       "count, coverage, mpcons_numtmout, mpcons_wait, mpcons_loops, mpcons_memsize, "
       "mpcons_seed",
       nullptr},
      {"M=0,,M=1", 0, {0, 1}, kDefaults, 0, "Unknown sub-option \"\"", nullptr},
      // A failing item does not stop the later ones.
      {"count=x,M=1,method=SharedMemory", 0, {1}, "00000010", 0, "count=x: a number must be",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    kaltor_reset_options_for_test();
    std::string s = c.s;
    // What a rejection says is seen at the default level, not only with -d.
    test_capture cap(ZEL_LEVEL_DEFAULT);
    EXPECT_EQ(kaltor_process_args(s.data()), c.accepted);
    std::vector<int> sel(mp_glbldata.selected_ids,
                         mp_glbldata.selected_ids + mp_glbldata.num_selected);
    EXPECT_EQ(sel, c.selected);
    for (size_t i = 0; i < sel.size(); i++) EXPECT_EQ(mp_glbldata.cpu_ord[sel[i]], i);
    EXPECT_EQ(enable_digits(), c.enables);
    EXPECT_EQ(mp_tstenable, c.tone);
    std::string out = cap.text();
    if (c.message != nullptr) {
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    // Every rejection says why, as an error report; an accepted string none.
    int errors = 0;
    for (const test_report& r : test_reports(out)) errors += r.type == "ERROR";
    if (c.accepted) {
      EXPECT_EQ(errors, 0) << out;
    } else {
      EXPECT_GE(errors, 1) << out;
    }
    if (c.extra) c.extra();
  }
}

TEST_F(KaltorOptions, OptInitCopiesTheMemoryConsistencyOptions) {
  std::string s =
      "mpcons_tone=AtomicMode+Offset+PrefetchMode,mpcons_numtmout=11,mpcons_wait=12,"
      "mpcons_memsize=13,mpcons_seed=14";
  ASSERT_EQ(kaltor_process_args(s.data()), 1);
  kaltor_opt_init();
  const tstdata& d = mpcons_opt_data;
  EXPECT_EQ(d.atomic_mode, 1);
  EXPECT_EQ(d.prefetch_enable, 1);
  EXPECT_EQ(d.offset_enable, 1);
  EXPECT_EQ(d.lock_buf, 0);
  EXPECT_EQ(d.num_tmout_iterations, 11);
  EXPECT_EQ(d.cpu_wait_count, 12);
  EXPECT_EQ(d.num_loop, 5);
  EXPECT_EQ(d.mem_size, 13);
  EXPECT_EQ(d.rand_seed, 14);
}

TEST_F(KaltorOptions, RoutineUsageSendsTheUsageMessage) {
  test_name = "kaltor";
  test_capture cap;
  EXPECT_EQ(kaltor_routine_usage(), 0);
  EXPECT_NE(cap.text().find("kaltor " KALTOR_VERSION ", a multiprocessor hardware validation test\n"),
            std::string::npos)
      << cap.text();
  EXPECT_NE(std::string(kaltor_usage_msg).find("mpcons_seed=Random Mode Seed"),
            std::string::npos);
}

// The debug lines of a rejected name or number are still there with -d.
TEST_F(KaltorOptions, RejectionsKeepTheirDebugLines) {
  const struct {
    const char* s;
    const char* debug;
  } cases[] = {
      {"method=Bogus", "Invalid class of test methods Bogus selected"},
      {"tone=Fast", "Invalid test tone Fast"},
      {"mpcons_tone=Nope", "Invalid mpcons test tone Nope"},
      {"count=2x", "Argument check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    kaltor_reset_options_for_test();
    std::string s = c.s;
    test_capture cap(ZEL_LEVEL_DEBUG);
    EXPECT_EQ(kaltor_process_args(s.data()), 0);
    EXPECT_NE(cap.text().find(c.debug), std::string::npos) << cap.text();
  }
}

// Ranges in M, on the fake machine (online 0, 1, 4, 5; 2 offline; 3 absent):
// every id of a range goes through the checks of a single id, in order, and
// the ids selected before a failing one stay selected, as for single ids.
TEST_F(KaltorOptions, CpuRanges) {
  const struct {
    const char* s;
    int accepted;
    std::vector<int> selected;
    int report;           // the report of a rejection, or 0
    const char* message;  // in its text, or null
  } cases[] = {
      {"M=0-1", 1, {0, 1}, 0, nullptr},
      {"M=4-5+0-1", 1, {4, 5, 0, 1}, 0, nullptr},
      {"M=0-1+4", 1, {0, 1, 4}, 0, nullptr},
      {"M=5+0-1 4", 1, {5, 0, 1, 4}, 0, nullptr},
      {"M=1-1", 1, {1}, 0, nullptr},
      {"M=0-1,M=4-5", 1, {0, 1, 4, 5}, 0, nullptr},
      // Each id checked before any is selected: offline, absent, out of
      // range; several ids of one range offline are named together.
      {"M=0-2", 0, kAll, 8014, "CPU 2 is not an online CPU"},
      {"M=3-4", 0, kAll, 8014, "CPU 3 is not an online CPU"},
      {"M=0-5", 0, kAll, 8382, "M=0-5: CPUs 2-3 are not online CPUs"},
      {"M=4-1024", 0, kAll, 8381, "M=4-1024: CPU id 1024 is out of range"},
      {"M=0-99999999999", 0, kAll, 8381, "CPU id 99999999999 is out of range"},
      {"M=0-1+1", 0, {0, 1}, 8246, "CPU 1 is already selected"},
      {"M=1,M=0-1", 0, {1, 0}, 8246, "CPU 1 is already selected"},
      // Reversed and malformed ranges.
      {"M=5-4", 0, kAll, 8245, "M=5-4: reversed CPU range: 5 is above 4"},
      {"M=0-", 0, kAll, 8244, "M=0-: malformed CPU range"},
      {"M=0-x", 0, kAll, 8244, "M=0-x: malformed CPU range: a range is two CPU ids"},
      {"M=0--1", 0, kAll, 8244, "malformed CPU range"},
      {"M=0-1-4", 0, kAll, 8244, "malformed CPU range"},
      {"M=a-1", 0, kAll, 8244, "malformed CPU range"},
      {"M=0x0-1", 0, kAll, 8244, "malformed CPU range"},
      // A leading '-' is no sign: not a CPU id.
      {"M=-1", 0, kAll, 8380, "M=-1: \"-1\" is not a CPU id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    kaltor_reset_options_for_test();
    std::string s = c.s;
    test_capture cap(ZEL_LEVEL_DEFAULT);
    EXPECT_EQ(kaltor_process_args(s.data()), c.accepted);
    std::vector<int> sel(mp_glbldata.selected_ids,
                         mp_glbldata.selected_ids + mp_glbldata.num_selected);
    EXPECT_EQ(sel, c.selected);
    for (size_t i = 0; i < sel.size(); i++) EXPECT_EQ(mp_glbldata.cpu_ord[sel[i]], i);
    const std::string out = cap.text();
    if (c.report != 0) {
      EXPECT_EQ(test_count_reports(out, c.report), 1) << out;
      EXPECT_NE(test_report_text(out, c.report).find(c.message), std::string::npos) << out;
    } else {
      EXPECT_EQ(test_reports(out).size(), 0u) << out;
    }
  }
}

}  // namespace
