// The driver: the test matrix, the class walk with its failure paths, and the
// cleanups that end the process.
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
  // Compared with the method's cases by position, so the order counts as well as the names.
  std::vector<const char*> cases;
};
struct expected_class {
  const char* name;
  std::vector<expected_method> methods;
};

// The memory-consistency cases: those of the case table, in its order.
std::vector<const char*> mpcons_names() {
  // Built from the case table instead of a typed list, so a case added to the table changes the
  // expected count and order here along with it.
  std::vector<const char*> out;
  for (const mpcons_case* c : mpcons_case_table) out.push_back(c->name);
  return out;
}

TEST(KaltorMatrix, NamesOrderAndCounts) {
  kaltor_init();
  // Position ties everything together: entry k is checked against mp_classes[k] and against
  // enables[k] below, so a class that moves in the matrix must move in both lists.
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
  // The check on these compares addresses, not contents: mp_test_enable[k] has to point at the
  // very array of class k, or the selection of one class would steer another.
  unsigned char* enables[5] = {mp_xcall_enable, mp_ecache_enable, mp_iocache_enable,
                               mp_shm_enable, mp_sync_enable};
  for (int k = 0; k < 5; k++) {
    SCOPED_TRACE(k);
    const mp_node& cls = mp_classes[k];
    EXPECT_STREQ(cls.name, expected[k].name);
    EXPECT_EQ(mp_test_enable[k], enables[k]);
    // This has to be an ASSERT: the loop below indexes expected[k].methods with the matrix's own
    // count, so a matrix with more methods than expected would read past the end of the vector.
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
      // The same guard for em.cases, one level down.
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
// Indexed by global method index, as is g_cleanup_result. Zero is a pass, and any other value is
// what the walk is expected to hand back.
int g_run_result[10];
int g_cleanup_result[10];
int g_cleanup_forbidden_from = 10;  // a cleanup from this index on must not run
mp_node g_fake_mtds[5][2];
const char* const kFakeClassNames[5] = {"FC0", "FC1", "FC2", "FC3", "FC4"};
const char* const kFakeMethodNames[10] = {"F0", "F1", "F2", "F3", "F4",
                                          "F5", "F6", "F7", "F8", "F9"};

// Logs a line such as "run F4 e5 c5 v10". The "run " prefix and the space after the method name
// are what runs() parses, so the format must change in both places. std::to_string prints the
// enable byte as a number, not as a character.
template <int I>
int fake_method_run(unsigned char enable, int count, int coverage) {
  g_log.push_back("run F" + std::to_string(I) + " e" + std::to_string(enable) + " c" +
                  std::to_string(count) + " v" + std::to_string(coverage));
  return g_run_result[I];
}
// The log of a death test's child is lost with the child, and EXPECT_EXIT matches only its stderr,
// hence the two outputs. The forbidden check comes after the print, so the offending method still
// shows, and it leaves with 77, a status that none of the tests here expects.
template <int I>
int fake_method_cleanup(int arg) {
  // Written to stderr as well, so that a death test can see the order.
  fprintf(stderr, "[cleanup F%d arg %d]", I, arg);
  if (I >= g_cleanup_forbidden_from) _exit(77);
  g_log.push_back("cleanup F" + std::to_string(I));
  return g_cleanup_result[I];
}
// Goes through the real walk, so the tests cover it and not a copy. Class 1 passes no headline
// format, which is why the headline is expected from four of the five classes.
template <int K>
int fake_class_run(unsigned char* enable, int count, int coverage) {
  return mp_class_run_walk("fake_class_run", &mp_classes[K], enable, count, coverage,
                           K == 1 ? nullptr : "Fake class; number of test methods =%d");
}
template <int K>
int fake_class_cleanup(int arg) {
  return mp_class_cleanup_walk(&mp_classes[K], arg);
}

// Fills both method nodes and then the class node that points to them. The nodes live in a global
// array, so the pointer in mp_classes stays valid after this returns. For K = 3 the methods are F6
// and F7.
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

// Swaps the real classes for the fakes during one test. The swap is made in the global mp_classes,
// which the walks read, so it must be undone before any other test looks at the matrix.
class KaltorWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the installs, which overwrite these entries.
    memcpy(saved_, mp_classes, sizeof saved_);
    install_fake_class<0>();
    install_fake_class<1>();
    install_fake_class<2>();
    install_fake_class<3>();
    install_fake_class<4>();
    // The log and the result arrays are globals and outlive a test, so each test starts by
    // clearing what an earlier one may have left.
    g_log.clear();
    memset(g_run_result, 0, sizeof g_run_result);
    memset(g_cleanup_result, 0, sizeof g_cleanup_result);
    g_cleanup_forbidden_from = 10;
    for (int k = 0; k < 5; k++) {
      enable_[k][0] = enable_[k][1] = 1;
      enables_[k] = enable_[k];
    }
  }
  // GoogleTest calls this after a failed ASSERT too, so the real classes come back even when a
  // test returns early.
  void TearDown() override { memcpy(mp_classes, saved_, sizeof saved_); }

  // The names of the methods that ran, in order, with cleanup entries left out. In "run F4 e5 c5
  // v10" the name starts at 4 and the next space is at 6, so substr(4, 2) gives "F4".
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
  // Each search starts at the previous class's end marker, so markers that are present but nested
  // or out of order fail as well.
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
  // The number in the message counts within the class: F3 is global index 3 but method 1 of class
  // 1.
  EXPECT_NE(out.find("Running Method 1 of this class F3"), std::string::npos);
  EXPECT_EQ(out.find("failed"), std::string::npos);
}

TEST_F(KaltorWalk, UnselectedMethodsAreSkippedSilently) {
  // enable_[0][1] keeps the 1 from SetUp, so F1 is the one method left selected.
  enable_[0][0] = 0;
  for (int k = 1; k < 5; k++) enable_[k][0] = enable_[k][1] = 0;
  test_capture cap;
  EXPECT_EQ(kaltor_run(enables_, 5, 10), 0);
  EXPECT_EQ(runs(), std::vector<std::string>{"F1"});
  std::string out = cap.text();
  // No class has its first method selected, so this message may not appear anywhere in the output.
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
  // Differs from case to case and is negative once, so a walk that returned a fixed failure code
  // would not pass.
  int result;
  std::vector<std::string> expected_runs;
  // Must be the class that owns the failing index, failing / 2: index 6 belongs to FC3. Its third
  // character is read as the class number below.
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
    // Clears the failure set by the previous case; left in place, F0 would stop every later run at
    // once.
    memset(g_run_result, 0, sizeof g_run_result);
    g_run_result[c.failing] = c.result;
    test_capture cap;
    EXPECT_EQ(kaltor_run(enables_, 5, 10), c.result);
    EXPECT_EQ(runs(), c.expected_runs);
    std::string out = cap.text();
    std::string method_failed = std::string("Method ") + kFakeMethodNames[c.failing] + " failed";
    std::string class_failed = std::string("Class ") + c.failed_class + " failed";
    std::string end_marker = std::string("End class ") + c.failed_class;
    // The three ASSERTs must precede the order checks: npos is the largest size_t, so a missing
    // end marker would otherwise satisfy m < e.
    size_t m = out.find(method_failed), e = out.find(end_marker), f = out.find(class_failed);
    ASSERT_NE(m, std::string::npos) << out;
    ASSERT_NE(e, std::string::npos) << out;  // the end marker is still sent
    ASSERT_NE(f, std::string::npos) << out;
    EXPECT_LT(m, e);
    EXPECT_LT(e, f);
    // "FC1" gives 1 + 1 = 2, so FC2 must not begin. For FC4 the result is 5, and there is no later
    // class to check.
    int next_class = c.failed_class[2] - '0' + 1;
    if (next_class < 5) {
      EXPECT_EQ(out.find(std::string("Begin class ") + kFakeClassNames[next_class]),
                std::string::npos);
    }
    // One message for the method and one for its class; a third would mean that the failure was
    // reported twice or that something else failed too.
    EXPECT_EQ(test_count(out, " failed"), 2) << out;
  }
}

TEST_F(KaltorWalk, ClassCleanupStopsAtFirstFailure) {
  // F0's cleanup returns 0, so the walk goes on to F1, whose 4 must come back unchanged.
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
  // clean_up takes no argument, yet the method cleanups must see the same -1 as above.
  EXPECT_EXIT(
      {
        zel_set_output_fd(2);
        clean_up();
      },
      ::testing::ExitedWithCode(0), "cleanup F9 arg -1");
}

TEST_F(KaltorWalkDeathTest, FirstFailingCleanupSetsTheExitStatus) {
  // Index 5 is the second method of class 2, so classes 0 and 1 are cleaned without a failure
  // first. The status must be this 3 and not the 6 of F8.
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
  // The child inherits the limit of 6 set just before: F5 may still run, while F6, the first
  // method of class 3, would turn the status into 77.
  EXPECT_EXIT(
      {
        zel_set_output_fd(2);
        kaltor_cleanup(-1);
      },
      ::testing::ExitedWithCode(3), "cleanup F5");
  g_cleanup_forbidden_from = 10;
}

}  // namespace
