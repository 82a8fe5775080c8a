// The wait's comparisons: every wait routine, in each of its phases, must
// take nothing for its own value but its own value. Each case puts a value
// one byte off the thread's pattern at the location (one larger and one
// smaller in every byte position of the width) and lets the predecessor's
// progress reach the step; the wait must report the missed value (6123) and
// end the process. A wait that accepted a larger value, compared only part
// of the width, or missed a progress equal to the step would return instead.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "test_mpcons_util_fixture.h"

namespace {

const char* const names[16] = {
    "byte", "hword", "word", "dword", "byte_by_bytes", "hword_by_bytes", "word_by_bytes",
    "dword_by_bytes", "byte_pf", "hword_pf", "word_pf", "dword_pf", "byte_by_bytes_pf",
    "hword_by_bytes_pf", "word_by_bytes_pf", "dword_by_bytes_pf"};

// Where the comparison under test is made:
// - first: the location holds the value from the start and the progress is
//   at the step: the inline first read, then the missed-value re-read;
// - quick: the progress reaches the step 20 ms after the wait began, so
//   the quick phase's loop compares the value many times first;
// - timed: no spin budget (n = 0), so the wait goes straight to its timed
//   phase, with the progress at the step.
enum class phase { first, quick, timed };
const char* phase_name(phase p) {
  return p == phase::first ? "first read" : p == phase::quick ? "quick phase" : "timed phase";
}

constexpr uint32_t step = 9;

// In the death-test child: id 2's wait at a location one byte off its
// pattern, byte k of the width raised or lowered by one.
void wait_one_off(int routine, int k, int delta, phase p) {
  mpcons_test_env env;
  env.setup(2, 256 << 10, 64);
  mpcons_output_to_stderr();
  cons_fail_pause_seconds = 0;
  alignas(64) static uint8_t location[64];
  alignas(64) static uint32_t progress;
  std::memset(location, 2, sizeof location);
  location[k] = static_cast<uint8_t>(2 + delta);
  const int w = mpcons_test_widths[routine];
  const int n = p == phase::timed ? 0 : 2;
  if (p == phase::quick) {
    store_32(&progress, step - 1, relaxed);
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      store_32(&progress, step, release);
    }).detach();
  } else {
    store_32(&progress, step, relaxed);
  }
  mpcons_test_waits[routine](location, cons_get_myval(w, 2), &progress, step, n);
}

TEST(MpconsWaitCompare, OnlyTheOwnValueEndsTheWait) {
  for (phase p : {phase::first, phase::quick, phase::timed}) {
    for (int routine = 0; routine < 16; ++routine) {
      for (int k = 0; k < mpcons_test_widths[routine]; ++k) {
        for (int delta : {1, -1}) {
          SCOPED_TRACE(std::string(names[routine]) + ", " + phase_name(p) + ", byte " +
                       std::to_string(k) + (delta > 0 ? " one larger" : " one smaller"));
          EXPECT_EXIT(wait_one_off(routine, k, delta, p), ::testing::ExitedWithCode(1),
                      " 6123 Missed value at 0x[0-9a-f]+: [^\n]*predecessor progress 9 at step 9");
        }
      }
    }
  }
}

// The same locations with the own value in every byte: each routine
// returns in every phase, so the cases above fail only on the byte that is
// off. In a child with a deadline of its own: a routine that does not take
// its own value reports (status 1) or waits on (killed at 10 s); both fail.
TEST(MpconsWaitCompare, TheOwnValueEndsTheWaitInEveryPhase) {
  EXPECT_EXIT(
      {
        test_deadline deadline(10, "the waits on their own value");
        mpcons_test_env env;
        env.setup(2, 256 << 10, 64);
        mpcons_output_to_stderr();
        cons_fail_pause_seconds = 0;
        alignas(64) static uint8_t location[64];
        alignas(64) static uint32_t progress = step;
        std::memset(location, 2, sizeof location);
        int returned = 0;
        for (int routine = 0; routine < 16; ++routine) {
          for (int n : {2, 0}) {
            mpcons_test_waits[routine](location, cons_get_myval(mpcons_test_widths[routine], 2),
                                       &progress, step, n);
            ++returned;
          }
        }
        fprintf(stderr, "returned %d of 32\n", returned);
        _exit(returned == 32 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "returned 32 of 32");
}

// The wait's limits, as documented: a spin budget of n x 2^21 reads between
// two clock reads, and a time-out of 6 x n seconds.
TEST(MpconsWaitCompare, LimitsAreTheDocumentedOnes) {
  for (int n : {1, 2, 15, 255}) {
    EXPECT_EQ(cons_get_timecount(n), n << 21) << n;
    EXPECT_EQ(cons_get_timeout(n), 6 * n) << n;
  }
}

}  // namespace
