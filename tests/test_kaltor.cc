// The driver: the test matrix, the class walk with its failure paths, the
// cleanups that end the process, and the option processor.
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
// The matrix as it is built.

struct expected_method {
  const char* name;
  std::vector<const char*> cases;
};
struct expected_class {
  const char* name;
  std::vector<expected_method> methods;
};

// The memory-consistency cases: those of the case table, in its order.
std::vector<const char*> mpcons_names() {
  std::vector<const char*> out;
  for (const mpcons_case* c : mpcons_case_table) out.push_back(c->name);
  return out;
}

TEST(KaltorMatrix, NamesOrderAndCounts) {
  kaltor_init();
  const std::vector<expected_class> expected = {
      {"MP CPU Crosscalls Test Class",
       {{"MP Xcall Inter-LWP Signal Method", {"MP Xcall Inter-LWP Signal"}},
        {"MP Xcall munmap Method", {"MP Xcall munmap", "MP Xcall munmap read"}}}},
      {"MP E-Cache Class",
       {{"MP E-Cache kaltor method", {"MP E-Cache Single Line", "MP E-Cache Multiple Line"}},
        {"MP E-Cache mpcons test method", mpcons_names()},
        {"MP E-Cache data pattern method",
         {"MP E-Cache Single Line Data Pattern", "MP E-Cache Multi Line Data Pattern"}}}},
      {"MP I/O Cache Class", {{"MP I/O Cache Test Method", {"MP I/O Cache Test Case"}}}},
      {"MP SHared Memory Test Class",
       {{"MP Shared Memory Test Method", {"MP Shared Memory Test Case"}}}},
      {"MP Synchronization Primitives Test Class",
       {{"MP Sync Primitives Method", {"MP ldstub test", "MP swap test"}}}},
  };
  EXPECT_STREQ(mp_tstmatrix.name, "kaltor");
  ASSERT_EQ(mp_tstmatrix.nchildren, 5);
  EXPECT_EQ(mp_tstmatrix.children.nodes, mp_classes);
  EXPECT_EQ(mp_tstmatrix.data, &mp_glbldata);
  EXPECT_EQ(mp_tstmatrix.run.test, kaltor_run);
  unsigned char* enables[5] = {mp_xcall_enable, mp_ecache_enable, mp_iocache_enable,
                               mp_shm_enable, mp_sync_enable};
  for (int k = 0; k < 5; k++) {
    SCOPED_TRACE(k);
    const mp_node& cls = mp_classes[k];
    EXPECT_STREQ(cls.name, expected[k].name);
    EXPECT_EQ(mp_test_enable[k], enables[k]);
    ASSERT_EQ(cls.nchildren, static_cast<int>(expected[k].methods.size()));
    EXPECT_NE(cls.run.cls, nullptr);
    EXPECT_NE(cls.cleanup, nullptr);
    EXPECT_EQ(cls.data, nullptr);
    for (int i = 0; i < cls.nchildren; i++) {
      const mp_node& m = cls.children.nodes[i];
      const expected_method& em = expected[k].methods[i];
      EXPECT_STREQ(m.name, em.name);
      EXPECT_NE(m.run.method, nullptr);
      EXPECT_NE(m.cleanup, nullptr);
      ASSERT_EQ(m.nchildren, static_cast<int>(em.cases.size())) << m.name;
      for (int c = 0; c < m.nchildren; c++) {
        EXPECT_STREQ(m.children.cases[c].name, em.cases[c]);
        EXPECT_NE(m.children.cases[c].run, nullptr);
        EXPECT_EQ(m.children.cases[c].data, nullptr);
      }
    }
  }
  // Only the mpcons method has data: the memory-consistency options.
  EXPECT_EQ(mp_classes[1].children.nodes[1].data, &mpcons_opt_data);
}

// ---------------------------------------------------------------------------
// The class walk over a matrix of fake classes and methods.
//
// Fake class k has two methods, global index 2k and 2k + 1, named "F<index>";
// every run and cleanup appends to the log and returns what the test set.

std::vector<std::string> g_log;
int g_run_result[10];
int g_cleanup_result[10];
int g_cleanup_forbidden_from = 10;  // a cleanup from this index on must not run
mp_node g_fake_mtds[5][2];
const char* const kFakeClassNames[5] = {"FC0", "FC1", "FC2", "FC3", "FC4"};
const char* const kFakeMethodNames[10] = {"F0", "F1", "F2", "F3", "F4",
                                          "F5", "F6", "F7", "F8", "F9"};

template <int I>
int fake_method_run(unsigned char enable, int count, int coverage) {
  g_log.push_back("run F" + std::to_string(I) + " e" + std::to_string(enable) + " c" +
                  std::to_string(count) + " v" + std::to_string(coverage));
  return g_run_result[I];
}
template <int I>
int fake_method_cleanup(int arg) {
  // Written to stderr as well, so that a death test can see the order.
  fprintf(stderr, "[cleanup F%d arg %d]", I, arg);
  if (I >= g_cleanup_forbidden_from) _exit(77);
  g_log.push_back("cleanup F" + std::to_string(I));
  return g_cleanup_result[I];
}
template <int K>
int fake_class_run(unsigned char* enable, int count, int coverage) {
  return mp_class_run_walk("fake_class_run", &mp_classes[K], enable, count, coverage,
                           K == 1 ? nullptr : "Fake class; number of test methods =%d");
}
template <int K>
int fake_class_cleanup(int arg) {
  return mp_class_cleanup_walk(&mp_classes[K], arg);
}

template <int K>
void install_fake_class() {
  g_fake_mtds[K][0] = {.name = kFakeMethodNames[2 * K],
                       .run = {.method = fake_method_run<2 * K>},
                       .children = {.cases = nullptr},
                       .nchildren = 0,
                       .cleanup = fake_method_cleanup<2 * K>,
                       .data = nullptr};
  g_fake_mtds[K][1] = {.name = kFakeMethodNames[2 * K + 1],
                       .run = {.method = fake_method_run<2 * K + 1>},
                       .children = {.cases = nullptr},
                       .nchildren = 0,
                       .cleanup = fake_method_cleanup<2 * K + 1>,
                       .data = nullptr};
  mp_classes[K] = {.name = kFakeClassNames[K],
                   .run = {.cls = fake_class_run<K>},
                   .children = {.nodes = g_fake_mtds[K]},
                   .nchildren = 2,
                   .cleanup = fake_class_cleanup<K>,
                   .data = nullptr};
}

class KaltorWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    memcpy(saved_, mp_classes, sizeof saved_);
    install_fake_class<0>();
    install_fake_class<1>();
    install_fake_class<2>();
    install_fake_class<3>();
    install_fake_class<4>();
    g_log.clear();
    memset(g_run_result, 0, sizeof g_run_result);
    memset(g_cleanup_result, 0, sizeof g_cleanup_result);
    g_cleanup_forbidden_from = 10;
    for (int k = 0; k < 5; k++) {
      enable_[k][0] = enable_[k][1] = 1;
      enables_[k] = enable_[k];
    }
  }
  void TearDown() override { memcpy(mp_classes, saved_, sizeof saved_); }

  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    for (const auto& l : g_log)
      if (l.rfind("run ", 0) == 0) out.push_back(l.substr(4, l.find(' ', 4) - 4));
    return out;
  }

  mp_node saved_[5];
  unsigned char enable_[5][2];
  unsigned char* enables_[5];
};

TEST_F(KaltorWalk, AllPassRunsEveryMethodInOrderWithMarkers) {
  enable_[2][0] = 5;  // a selected method with tone 4
  test_capture cap;
  EXPECT_EQ(kaltor_run(enables_, 5, 10), 0);
  EXPECT_EQ(runs(), (std::vector<std::string>{"F0", "F1", "F2", "F3", "F4", "F5", "F6", "F7",
                                              "F8", "F9"}));
  EXPECT_EQ(g_log[4], "run F4 e5 c5 v10");  // enable byte, count, coverage handed unchanged
  std::string out = cap.text();
  size_t pos = 0;
  for (int k = 0; k < 5; k++) {
    std::string begin = std::string("Begin class ") + kFakeClassNames[k];
    std::string end = std::string("End class ") + kFakeClassNames[k];
    size_t b = out.find(begin, pos);
    ASSERT_NE(b, std::string::npos) << begin << "\n" << out;
    size_t e = out.find(end, b);
    ASSERT_NE(e, std::string::npos) << end;
    pos = e;
  }
  EXPECT_EQ(test_count(out, "Fake class; number of test methods =2"), 4);  // not class 1
  EXPECT_NE(out.find("Running Method 1 of this class F3"), std::string::npos);
  EXPECT_EQ(out.find("failed"), std::string::npos);
}

TEST_F(KaltorWalk, UnselectedMethodsAreSkippedSilently) {
  enable_[0][0] = 0;
  for (int k = 1; k < 5; k++) enable_[k][0] = enable_[k][1] = 0;
  test_capture cap;
  EXPECT_EQ(kaltor_run(enables_, 5, 10), 0);
  EXPECT_EQ(runs(), std::vector<std::string>{"F1"});
  std::string out = cap.text();
  EXPECT_EQ(out.find("Running Method 0 of"), std::string::npos);
  EXPECT_NE(out.find("Running Method 1 of this class F1"), std::string::npos);
  // Classes with nothing selected still send both markers.
  for (int k = 0; k < 5; k++) {
    EXPECT_NE(out.find(std::string("Begin class ") + kFakeClassNames[k]), std::string::npos);
    EXPECT_NE(out.find(std::string("End class ") + kFakeClassNames[k]), std::string::npos);
  }
}

struct walk_failure_case {
  int failing;  // global method index that fails
  int result;
  std::vector<std::string> expected_runs;
  const char* failed_class;
};

TEST_F(KaltorWalk, FailingMethodStopsItsClassAndTheLaterClasses) {
  const walk_failure_case cases[] = {
      {0, 3, {"F0"}, "FC0"},                      // first method of the first class
      {3, 7, {"F0", "F1", "F2", "F3"}, "FC1"},    // last method of a class
      {6, -1, {"F0", "F1", "F2", "F3", "F4", "F5", "F6"}, "FC3"},  // F7 of its class skipped
      {9, 2, {"F0", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9"}, "FC4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    g_log.clear();
    memset(g_run_result, 0, sizeof g_run_result);
    g_run_result[c.failing] = c.result;
    test_capture cap;
    EXPECT_EQ(kaltor_run(enables_, 5, 10), c.result);
    EXPECT_EQ(runs(), c.expected_runs);
    std::string out = cap.text();
    std::string method_failed = std::string("Method ") + kFakeMethodNames[c.failing] + " failed";
    std::string class_failed = std::string("Class ") + c.failed_class + " failed";
    std::string end_marker = std::string("End class ") + c.failed_class;
    size_t m = out.find(method_failed), e = out.find(end_marker), f = out.find(class_failed);
    ASSERT_NE(m, std::string::npos) << out;
    ASSERT_NE(e, std::string::npos) << out;  // the end marker is still sent
    ASSERT_NE(f, std::string::npos) << out;
    EXPECT_LT(m, e);
    EXPECT_LT(e, f);
    int next_class = c.failed_class[2] - '0' + 1;
    if (next_class < 5) {
      EXPECT_EQ(out.find(std::string("Begin class ") + kFakeClassNames[next_class]),
                std::string::npos);
    }
    EXPECT_EQ(test_count(out, " failed"), 2) << out;
  }
}

TEST_F(KaltorWalk, ClassCleanupStopsAtFirstFailure) {
  g_cleanup_result[1] = 4;
  test_capture cap;
  EXPECT_EQ(mp_class_cleanup_walk(&mp_classes[0], 9), 4);
  EXPECT_EQ(g_log, (std::vector<std::string>{"cleanup F0", "cleanup F1"}));
  EXPECT_NE(cap.text().find("Cleanup of method F1 failed"), std::string::npos);
}

using KaltorWalkDeathTest = KaltorWalk;

TEST_F(KaltorWalkDeathTest, CleanupRunsEveryMethodCleanupAndEndsWithZero) {
  // Unselected methods are cleaned as well.
  EXPECT_EXIT(
      {
        zel_set_output_fd(2);
        kaltor_cleanup(-1);
      },
      ::testing::ExitedWithCode(0),
      "cleanup F0 arg -1.*cleanup F1.*cleanup F2.*cleanup F3.*cleanup F4.*cleanup F5.*"
      "cleanup F6.*cleanup F7.*cleanup F8.*cleanup F9 arg -1");
  EXPECT_EXIT(
      {
        zel_set_output_fd(2);
        clean_up();
      },
      ::testing::ExitedWithCode(0), "cleanup F9 arg -1");
}

TEST_F(KaltorWalkDeathTest, FirstFailingCleanupSetsTheExitStatus) {
  g_cleanup_result[5] = 3;
  g_cleanup_result[8] = 6;  // never reached
  EXPECT_EXIT(
      {
        zel_set_output_fd(2);
        zel_set_level(ZEL_LEVEL_DEBUG);
        kaltor_cleanup(-1);
      },
      ::testing::ExitedWithCode(3),
      "cleanup F5 arg -1.*Cleanup of method F5 failed.*Cleanup of class FC2 failed");
  // The later classes are not cleaned: a cleanup of class 3 or 4 ends
  // the process with 77.
  g_cleanup_forbidden_from = 6;
  EXPECT_EXIT(
      {
        zel_set_output_fd(2);
        kaltor_cleanup(-1);
      },
      ::testing::ExitedWithCode(3), "cleanup F5");
  g_cleanup_forbidden_from = 10;
}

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

// ---------------------------------------------------------------------------
// The built binary: --version, --help, -l, the usage, rejections.

struct bin_result {
  int status = -1;
  std::string out;
};

// Runs kaltor with args (stdout and stderr together) within the CPU set
// cpus when given; a run that lasts over 60 s is killed (status 137).
bin_result run_binary(const std::vector<std::string>& args, const std::vector<int>& cpus = {}) {
  bin_result res;
  char path[] = "/tmp/kaltor_test_binXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return res;
  unlink(path);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    test_exec_kaltor(args, fd, cpus);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  char buf[8192];
  ssize_t n;
  off_t off = 0;
  while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
    res.out.append(buf, n);
    off += n;
  }
  close(fd);
  return res;
}

TEST(KaltorBinary, VersionHelpAndUsage) {
  // --version: one line, the version, nothing else (no time stamp, no
  // final line), at every level and form.
  const std::string version = std::string("kaltor ") + KALTOR_VERSION + "\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"-q", "--version"}, {"--version", "-o", "M=x"},
        {"-j", "--version"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    bin_result r = run_binary(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, version);
  }

  // --help is -h: the same plain lines, status 0, no final line; the
  // synopsis names every flag the usage describes, and the usage carries
  // the version, the long options and the exit statuses, 4 included.
  bin_result h = run_binary({"-h"});
  bin_result help = run_binary({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, h.out);
  EXPECT_TRUE(test_reports(h.out).empty()) << h.out;
  std::vector<std::string> lines;
  {
    std::istringstream in(h.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  ASSERT_FALSE(lines.empty());
  std::string synopsis;
  size_t k = 0;
  for (; k < lines.size() && (k == 0 || lines[k].rfind("              [", 0) == 0); k++)
    synopsis += lines[k] + " ";
  EXPECT_EQ(synopsis.rfind("Usage: kaltor ", 0), 0u) << h.out;
  int described = 0;
  for (; k < lines.size() && lines[k] != "Sub-options:"; k++) {
    std::istringstream words(lines[k]);
    std::string first, second;
    words >> first;
    if (first.size() < 2 || first[0] != '-') continue;
    if (first.back() == ',') {  // "-l, --list"
      first.pop_back();
      words >> second;
    }
    for (const std::string& flag : {first, second}) {
      if (flag.empty()) continue;
      described++;
      EXPECT_NE(synopsis.find(flag), std::string::npos) << flag << " not in the synopsis: " << synopsis;
    }
  }
  EXPECT_GE(described, 15) << h.out;
  for (const char* flag : {"--selftest", "-l", "--duration", "--retest", "--junit",
                           "--state-file", "--keep-going", "--allow-corrected-errors"})
    EXPECT_NE(synopsis.find(flag), std::string::npos) << flag;
  for (const char* e : {"kaltor 1.0.0, a multiprocessor hardware validation test",
                        "  --version ", "  --help ", "  -l, --list ",
                        "Exit statuses:", "  0        every selected method",
                        "  2        the command line", "  3        fewer than two",
                        "  4        the methods passed but the hardware reported",
                        "  5        every method passed, but a report file",
                        "  124      the -t time limit", "  128+n    ended by signal",
                        "  other    the low 8 bits", "M=0-63+128-191",
                        "count=(accepted, no effect)"}) {
    bool found = false;
    for (const std::string& t : lines) found = found || t.find(e) != std::string::npos;
    EXPECT_TRUE(found) << e << "\n" << h.out;
  }
  // --help after a bad flag is still a rejection: the reason and a line
  // that points to --help, not the usage.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help", "-x"}, {"--version=1"}, {"--nonesuch"}, {"-q", "-Z"}}) {
    bin_result r = run_binary(args);
    EXPECT_EQ(r.status, 2) << r.out;
    std::vector<test_report> reps = test_reports(r.out);
    ASSERT_EQ(reps.size(), 3u) << r.out;
    EXPECT_EQ(reps[0].number, MSG_CMDLINE_REJECTED);
    EXPECT_EQ(reps[1].text, "kaltor --help shows the usage");
    EXPECT_EQ(reps[2].type, "RESULT");
  }
}

TEST(KaltorBinary, ListRunsNothingAndFollowsTheSelection) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  char list[64];
  const std::string item = test_cpu_item(cpus);
  for (const char* flag : {"-l", "--list"}) {
    SCOPED_TRACE(flag);
    bin_result r = run_binary({flag, "-o", item + ",method=SharedMemory"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Starting kaltor"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Begin class"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("on 2 selected CPUs (") +
                         kaltor_cpu_list_text(cpus.data(), 2, list, sizeof list) + ")"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Method 0: MP Shared Memory Test Method [selected]"), std::string::npos);
    EXPECT_NE(r.out.find("Method 0: MP Sync Primitives Method [not selected]"),
              std::string::npos);
    EXPECT_NE(r.out.find("Case: MP Cons17"), std::string::npos);
    EXPECT_EQ(test_reports(r.out).back().type, "RESULT");
  }
  // Times: a figure that follows the selection says "on this selection",
  // one measured on another machine says which and that it is not scaled.
  bin_result all = run_binary({"-l", "-o", item + ",method=SharedMemory+CPUXCall"});
  EXPECT_EQ(all.status, 0) << all.out;
  int scaled = 0, measured = 0;
  for (const test_report& rep : test_reports(all.out)) {
    if (rep.text.find("time: ") != 0) continue;
    const bool here = rep.text.find(" on this selection") != std::string::npos;
    const bool there = rep.text.find(" as measured on 15 CPUs (not scaled to this selection)") !=
                       std::string::npos;
    EXPECT_NE(here, there) << rep.text;
    scaled += here;
    measured += there;
  }
  EXPECT_EQ(scaled, 2) << all.out;    // the two cross-call methods
  EXPECT_GE(measured, 6) << all.out;  // the E-cache, I/O-cache, shared-memory and lock methods
  EXPECT_NE(all.out.find("The expected time adds figures measured on a 15-CPU machine"),
            std::string::npos)
      << all.out;
  // A rejected sub-option string is rejected with -l as without.
  bin_result bad = run_binary({"-l", "-o", "method=Nothing"});
  EXPECT_EQ(bad.status, 2) << bad.out;
  EXPECT_EQ(test_count_reports(bad.out, MSG_SUBOPT_BAD_NAME), 1) << bad.out;
  EXPECT_EQ(bad.out.find("Class 0:"), std::string::npos) << bad.out;
}

// A range that reaches a CPU outside the CPU set names it with 8016, as a
// single id does.
TEST(KaltorBinary, RangeIntoACpuOutsideTheSet) {
  std::vector<int> cpus = test_usable_cpus();
  int c = -1;
  for (size_t i = 0; i + 1 < cpus.size() && c < 0; i++)
    if (cpus[i + 1] == cpus[i] + 1) c = cpus[i];
  if (c < 0) GTEST_SKIP() << "needs two usable CPUs with consecutive ids";
  const std::string range = "M=" + std::to_string(c) + "-" + std::to_string(c + 1);
  bin_result r = run_binary({"-o", range}, {c});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(test_count_reports(r.out, 8016), 1) << r.out;
  EXPECT_NE(test_report_text(r.out, 8016).find("CPU " + std::to_string(c + 1) + " is online"),
            std::string::npos)
      << r.out;
  // Several CPUs of one range outside the set: all of them named, in one
  // report.
  std::vector<int> gap;
  for (size_t i = 0; i + 3 < cpus.size() && gap.empty(); i++)
    if (cpus[i + 3] == cpus[i] + 3) gap = {cpus[i], cpus[i] + 1, cpus[i] + 2, cpus[i] + 3};
  if (!gap.empty()) {
    const std::string wide = "M=" + std::to_string(gap[0]) + "-" + std::to_string(gap[3]);
    bin_result w = run_binary({"-o", wide}, {gap[0], gap[2]});
    EXPECT_EQ(w.status, 2) << w.out;
    EXPECT_EQ(test_count_reports(w.out, 8016), 0) << w.out;
    ASSERT_EQ(test_count_reports(w.out, MSG_CPUS_OUTSIDE_SET), 1) << w.out;
    EXPECT_NE(test_report_text(w.out, MSG_CPUS_OUTSIDE_SET)
                  .find(wide + ": CPUs " + std::to_string(gap[1]) + "," + std::to_string(gap[3]) +
                        " are online but outside the CPU set"),
              std::string::npos)
        << w.out;
  }
  // Within the set the same range is accepted: -l shows the selection.
  bin_result ok = run_binary({"-l", "-o", range}, {c, c + 1});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("on 2 selected CPUs (" + std::to_string(c) + "-" +
                        std::to_string(c + 1) + ")"),
            std::string::npos)
      << ok.out;
}

}  // namespace
