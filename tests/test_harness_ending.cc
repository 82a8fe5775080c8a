// The harness's endings, each in a child process: test_exit and its hooks,
// signals, concurrent endings, the final line while other threads report,
// and the time limit with what it says of every thread (func_name and the
// trace of the calls it is in).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/zel_catalogue.h"
#include "harness/zel_harness.h"
#include "kaltor_msg.h"
#include "test_harness_child.h"
#include "test_json.h"
#include "zeltest.h"

namespace {

// ---------------------------------------------------------------------------
// Endings, run in a child process whose output goes to a pipe.

TEST(HarnessEnd, TestExitRunsHooksOnceAndWritesTheFinalLine) {
  ChildResult r = run_child([] {
    zel_add_exit_hook(counting_hook);
    zel_add_exit_hook(counting_hook);  // registered once only
    test_exit(3);
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(count_of(r.out, "hook run 1"), 1u) << r.out;
  EXPECT_EQ(count_of(r.out, "hook run 2"), 0u) << r.out;
  EXPECT_NE(r.out.find("RESULT"), std::string::npos);
  EXPECT_NE(r.out.find("failed, exit status 3, elapsed "), std::string::npos) << r.out;
  EXPECT_LT(r.out.find("hook run 1"), r.out.find("RESULT"));

  r = run_child([] { test_exit(0); });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("passed, exit status 0"), std::string::npos) << r.out;
}

TEST(HarnessEnd, StatusesNeverShowAsPassOrAsTheTimeLimit) {
  struct Case {
    int status;
    int exit_code;
    const char* shown;
  };
  const Case cases[] = {
      {256, 1, "failed, status 256 (exit status 1)"},
      {124, 1, "failed, status 124 (exit status 1)"},
      {-20, 236, "failed, status -20 (exit status 236)"},
      {200, 200, "failed, exit status 200"},
  };
  for (const Case& c : cases) {
    ChildResult r = run_child([&] { test_exit(c.status); });
    EXPECT_EQ(r.status, c.exit_code) << c.status;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
  }
}

TEST(HarnessEnd, FinalLineInJsonMode) {
  ChildResult r = run_child([] {
    zel_set_json(true);
    test_exit(1);
  });
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  JsonObject obj;
  ASSERT_TRUE(parse_json_line(lines[0], obj)) << lines[0];
  EXPECT_EQ(obj["result"].text, "failed");
  EXPECT_EQ(obj["status"].text, "1");
  EXPECT_EQ(obj["elapsed"].kind, JsonValue::NUMBER);
}

TEST(HarnessEnd, OnlyTheOriginalProcessWritesTheFinalLine) {
  ChildResult r = run_child([] {
    zel_add_exit_hook(counting_hook);
    pid_t pid = fork();
    if (pid == 0) test_exit(5);  // a worker process: no hooks, no final line
    int st = 0;
    waitpid(pid, &st, 0);
    zel_printf(0, ZEL_INFO, nullptr, "worker ended with %d", WEXITSTATUS(st));
    test_exit(0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("worker ended with 5"), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, "RESULT"), 1u) << r.out;
  EXPECT_EQ(count_of(r.out, "hook run"), 1u) << r.out;
}

TEST(HarnessEnd, SignalRunsHooksAndEndsWith128PlusSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    ChildResult r = run_child([sig] {
      init_with({"-o", "M=0"});
      zel_add_exit_hook(counting_hook);
      kill(getpid(), sig);
      for (;;) pause();
    });
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_NE(r.out.find("Signal " + std::to_string(sig) + " received"), std::string::npos)
        << r.out;
    EXPECT_EQ(count_of(r.out, "hook run 1"), 1u) << r.out;
    EXPECT_NE(r.out.find("failed, exit status " + std::to_string(128 + sig)), std::string::npos)
        << r.out;
  }
}

// A second thread calling test_exit while the first ends the run waits for
// it: one final line, the first status.
TEST(HarnessEnd, ConcurrentEndingsGiveOneFinalLine) {
  ChildResult r = run_child([] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { test_exit(7); });
    for (auto& t : threads) t.join();
  });
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(count_of(r.out, "RESULT"), 1u) << r.out;
}

// Many threads report in a loop, each report a header and its line, while
// the run ends: by test_exit from another thread, by a signal, or by the
// time limit. In every run the final line is the last line and there is one;
// every header that got out has its line before it. A signal handled on a
// reporting thread between its header and its line ends the run there: that
// one header may stand alone.
enum class race_end { test_exit, signal, time_limit };

void report_forever(int k, std::atomic<int>* pairs) {
  const timespec pause_between{0, 20000};
  for (int i = 0;; ++i) {
    zel_printf(0, ZEL_INFO, nullptr, "T%d #%d reports:", k, i);
    zel_printf(0, ZEL_INFO, nullptr, "T%d #%d line", k, i);
    pairs->fetch_add(1);
    nanosleep(&pause_between, nullptr);
  }
}

[[noreturn]] void race_child(race_end how) {
  if (how == race_end::time_limit) {
    init_with({"-t", "0.01"});
  } else {
    init_with({});
  }
  static std::atomic<int> pairs{0};
  constexpr int kReporters = 4;
  for (int k = 0; k < kReporters; ++k) std::thread(report_forever, k, &pairs).detach();
  while (pairs.load() < 8 * kReporters) sched_yield();
  switch (how) {
    case race_end::test_exit: std::thread([] { test_exit(1); }).detach(); break;
    case race_end::signal: kill(getpid(), SIGTERM); break;
    case race_end::time_limit: break;
  }
  for (;;) pause();
}

// The headers of out that have no line of theirs after them.
int lone_headers(const std::vector<std::string>& lines) {
  std::map<std::string, int> open;  // "T1 #5" -> its position
  for (const std::string& l : lines) {
    size_t t = l.find(" T");
    if (t == std::string::npos) continue;
    const std::string rest = l.substr(t + 1);
    const size_t sp = rest.find(' ', rest.find('#'));
    if (sp == std::string::npos) continue;
    const std::string id = rest.substr(0, sp);
    if (rest.compare(sp, 9, " reports:") == 0) {
      open[id] = 1;
    } else if (rest.compare(sp, 5, " line") == 0) {
      open.erase(id);
    }
  }
  return static_cast<int>(open.size());
}

TEST(HarnessEnd, FinalLineIsLastWhileOtherThreadsReport) {
  struct Case {
    race_end how;
    int runs;
    int status;
    int lone_allowed;
  };
  const Case cases[] = {{race_end::test_exit, 200, 1, 0},
                        {race_end::signal, 100, 128 + SIGTERM, 1},
                        {race_end::time_limit, 30, 124, 0}};
  for (const Case& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      ChildResult r = run_child([&] { race_child(c.how); });
      SCOPED_TRACE("ending " + std::to_string(static_cast<int>(c.how)) + ", run " +
                   std::to_string(run));
      ASSERT_EQ(r.status, c.status);
      std::vector<std::string> lines = split_lines(r.out);
      ASSERT_FALSE(lines.empty());
      size_t results = 0;
      for (const std::string& l : lines) results += l.find(" RESULT ") != std::string::npos;
      ASSERT_EQ(results, 1u) << r.out;
      ASSERT_NE(lines.back().find(" RESULT "), std::string::npos)
          << "after the final line: " << lines.back();
      ASSERT_LE(lone_headers(lines), c.lone_allowed) << r.out;
    }
  }
}

// ---------------------------------------------------------------------------
// The time limit.
std::atomic<bool> g_spinning{false};

void blocked_forever() {
  func_name = "mp_ecache_waiting_for_token";
  trace_before(0);
  g_spinning.store(true);
  for (;;) pause();
}

TEST(HarnessTimeLimit, NamesEveryWaitingFunctionAndEndsWith124) {
  EXPECT_EXIT(
      {
        zel_reset_for_test();
        zel_set_output_fd(2);
        init_with({"-t", "0.5"});
        std::thread t([] {
          func_name = "cons_wait_for_myvalue_word";
          for (;;) pause();
        });
        t.detach();
        blocked_forever();
      },
      ::testing::ExitedWithCode(124),
      "Time limit of 0.5 s reached after 0\\.[5-9][0-9]* s(.|\n)*"
      "mp_ecache_waiting_for_token(.|\n)*failed, exit status 124");
}

TEST(HarnessTimeLimit, ReportsEveryLiveThreadAndRunsTheHooks) {
  ChildResult r = run_child([] {
    init_with({"-t0.3", "-q"});
    zel_add_exit_hook(counting_hook);
    std::thread t([] {
      func_name = "cons_wait_for_myvalue_word";
      for (;;) pause();
    });
    t.detach();
    blocked_forever();
  });
  EXPECT_EQ(r.status, 124);
  EXPECT_NE(r.out.find("is in cons_wait_for_myvalue_word"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("is in mp_ecache_waiting_for_token"), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, "hook run 1"), 1u) << r.out;
  EXPECT_NE(r.out.find("failed, exit status 124"), std::string::npos) << r.out;
}

TEST(HarnessTimeLimit, NoLimitWithoutTheFlag) {
  ChildResult r = run_child([] {
    init_with({});
    msleep(300);
    test_exit(0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Time limit"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// func_name and trace.
TEST(HarnessTrace, TraceAfterGivesTheCallerItsNameBack) {
  func_name = "outer";
  trace_before(0);
  func_name = "inner";
  trace_before(0);
  func_name = "innermost";
  trace_before(0);
  trace_after(0);
  EXPECT_STREQ(func_name.get(), "inner");
  trace_after(0);
  EXPECT_STREQ(func_name.get(), "outer");
  // A function that left without its trace_after is absorbed.
  func_name = "leaves_early";
  trace_before(0);
  func_name = "callee";
  trace_before(0);
  trace_after(0);  // callee: back to leaves_early, which never calls trace_after
  func_name = "outer";
  trace_after(0);  // outer's own
  EXPECT_EQ(func_name.depth, 0);
}

TEST(HarnessTrace, SlotsRegisterPerThreadAndLeaveWithIt) {
  func_name = "main_thread";
  int before = zel_registered_threads();
  std::atomic<int> stage{0};
  std::thread t([&] {
    func_name = "worker";
    stage.store(1);
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  EXPECT_EQ(zel_registered_threads(), before + 1);
  EXPECT_STREQ(func_name.get(), "main_thread");
  stage.store(2);
  t.join();
  EXPECT_EQ(zel_registered_threads(), before);
}

}  // namespace
