// End-to-end runs of kaltor with the cross-call class. The test process is
// a child subreaper, so any worker that outlived kaltor would be handed to it
// and be seen. The short runs of the built binary end it early (time limit,
// SIGTERM); the full runs (built only into the xcall_long_run executable)
// run kaltor_main in a child with the munmap workers' timer shortened
// through its test seam, and pass as root and as an ordinary user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "mp_xcall_munmap.h"
#include "test_mp_xcall_util.h"

namespace {

struct kaltor_run {
  bool exited = false;
  int status = -1;
  int signal = 0;
  bool timed_out = false;
  std::string output;
  std::vector<pid_t> left_behind;  // descendants still alive after kaltor ended
  int orphans = 0;  // descendants handed to this subreaper: kaltor ended before them
};

// Runs the program (kaltor unless given) with args, as the user nobody when
// drop is set; when sig is not 0 sends it signal_after seconds after the
// output first holds trigger (or after the start, without a trigger);
// kills the program after timeout seconds. With munmap_seconds, the child
// runs kaltor_main itself instead of a program, with the munmap workers'
// timer set to that many seconds.
kaltor_run run_kaltor(const std::vector<std::string>& args, bool drop, int timeout, int sig = 0,
                      double signal_after = 0, const char* trigger = nullptr,
                      const char* program = KALTOR_BINARY, int munmap_seconds = 0) {
  kaltor_run out;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // An ordinary user may not reach the build tree (a clone in /root).
  const std::string binary = drop && munmap_seconds == 0 ? test_binary_for_any_user(program) : program;
  int p[2];
  if (pipe(p) != 0) return out;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[1]);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (drop) xcall_test_drop_privileges();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (munmap_seconds > 0) {
      mp_xcall_munmap_seconds = munmap_seconds;
      zel_reset_for_test();
      _exit(kaltor_main(static_cast<int>(argv.size()) - 1, argv.data()));
    }
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(p[1]);
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  double t0 = xcall_test_now();
  bool signalled = false, open_pipe = true, reaped = false;
  double drain_until = 0;
  double trigger_seen = trigger == nullptr ? t0 : -1;
  int wstatus = 0;
  while (!reaped || open_pipe) {
    double now = xcall_test_now();
    if (trigger_seen < 0 && out.output.find(trigger) != std::string::npos) trigger_seen = now;
    if (sig != 0 && !signalled && trigger_seen >= 0 && now - trigger_seen >= signal_after) {
      kill(pid, sig);
      signalled = true;
    }
    if (now - t0 > timeout && !out.timed_out) {
      out.timed_out = true;
      kill(pid, SIGKILL);
    }
    if (reaped && now > drain_until) break;  // a descendant still holds the pipe
    pollfd fd = {open_pipe ? p[0] : -1, POLLIN, 0};
    poll(&fd, 1, 100);
    char buf[65536];
    ssize_t r;
    while (open_pipe && (r = read(p[0], buf, sizeof buf)) != 0) {
      if (r < 0) break;
      out.output.append(buf, r);
    }
    if (open_pipe && r == 0) open_pipe = false;
    if (!reaped && waitpid(pid, &wstatus, WNOHANG) == pid) {
      reaped = true;
      drain_until = xcall_test_now() + 3;
    }
  }
  close(p[0]);
  if (WIFEXITED(wstatus)) {
    out.exited = true;
    out.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    out.signal = WTERMSIG(wstatus);
  }
  // Reap what came to us as orphans; what is still alive after two seconds
  // was left behind.
  double until = xcall_test_now() + 2;
  for (;;) {
    int st;
    pid_t r = waitpid(-1, &st, WNOHANG);
    if (r > 0) {
      ++out.orphans;
      continue;
    }
    if (r < 0 && errno == ECHILD) break;
    if (xcall_test_now() > until) {
      out.left_behind = xcall_test_children_of(getpid());
      for (pid_t k : out.left_behind) kill(k, SIGKILL);
      while (waitpid(-1, &st, 0) > 0) {
      }
      break;
    }
    usleep(20000);
  }
  return out;
}

[[maybe_unused]] std::vector<long> unmap_totals(const std::string& out) {
  std::vector<long> totals;
  std::regex total_re(R"(Num unmaps (\d+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), total_re);
       it != std::sregex_iterator(); ++it)
    totals.push_back(std::stol((*it)[1]));
  return totals;
}

bool two_cpus() { return xcall_test_cpus(2).size() >= 2; }

// ---------------------------------------------------------------------------
// Ended early: nothing of the run may stay behind.

TEST(XcallEndToEnd, TheCheckSeesAProcessLeftBehind) {
  kaltor_run r = run_kaltor({"-c", "sleep 30 & exit 0"}, false, 20, 0, 0, nullptr, "/bin/sh");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.left_behind.size(), 1u);
}

TEST(XcallEndToEnd, TimeLimitDuringTheMunmapCaseOnTwoCpusLeavesNoChild) {
  if (!two_cpus()) GTEST_SKIP() << "needs two CPUs";
  // The signal pairs take about 4 s on two CPUs and the first munmap case
  // 120 s: the limit comes during that case.
  kaltor_run r = run_kaltor({"-d", "-t", "15", "-o", "method=CPUXCall," + xcall_test_two_cpus_item()}, false, 90);
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 124) << r.output;
  EXPECT_NE(r.output.find("Spawning test case"), std::string::npos)
      << "the limit came before the munmap workers\n" << r.output;
  EXPECT_TRUE(r.left_behind.empty()) << r.left_behind.size() << " processes left\n" << r.output;
  EXPECT_EQ(r.orphans, 0) << "workers outlived kaltor (as zombies at least)\n" << r.output;
}

// SIGTERM 0.2 s into the signal pairs (their children run) and
// into the munmap workers.
struct sigterm_phase {
  const char* name;
  const char* trigger;
  bool munmap_started;
};

class XcallSigterm : public ::testing::TestWithParam<sigterm_phase> {};

TEST_P(XcallSigterm, OnTwoCpusLeavesNoChild) {
  if (!two_cpus()) GTEST_SKIP() << "needs two CPUs";
  kaltor_run r = run_kaltor({"-d", "-o", "method=CPUXCall," + xcall_test_two_cpus_item()}, false, 90, SIGTERM, 0.2,
                            GetParam().trigger);
  EXPECT_FALSE(r.timed_out) << r.output;
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(r.left_behind.empty()) << r.left_behind.size() << " processes left\n" << r.output;
  // kaltor killed and waited for its munmap workers before it ended: none
  // was handed to this subreaper, not even as a zombie. The signal pairs'
  // processes are killed and waited for too, but they run in the real-time
  // class on CPUs that other real-time tests may hold, so they can need
  // longer than the 2 s the ending waits: only that they die is checked.
  if (GetParam().munmap_started) {
    EXPECT_EQ(r.orphans, 0) << r.output;
  }
  EXPECT_EQ(r.output.find("Running mp_xcall_munmap") != std::string::npos,
            GetParam().munmap_started)
      << "SIGTERM did not come in the phase the test is for\n" << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    During, XcallSigterm,
    ::testing::Values(sigterm_phase{"signal_pairs", "starts signalling slave CPU", false},
                      sigterm_phase{"munmap", "Running mp_xcall_munmap", true}),
    [](const auto& info) { return std::string(info.param.name); });

#ifdef KALTOR_XCALL_LONG_RUN
// ---------------------------------------------------------------------------
// The whole class: the signal pairs, then the two munmap cases with their
// workers' timer at 5 s (the shipped 120 s is a unit test's: a worker loop
// that leaks a mapping or a descriptor runs out within a second, and one
// whose timer never fires hangs at any length).
constexpr int kFullRunMunmapSeconds = 5;

void expect_full_pass(const kaltor_run& r, bool ordinary_user) {
  const std::vector<int> c = xcall_test_cpus(2);
  const std::string a = std::to_string(c[0]), b = std::to_string(c[1]);
  ASSERT_FALSE(r.timed_out) << r.output;
  ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<long> totals = unmap_totals(r.output);
  ASSERT_EQ(totals.size(), 2u) << r.output;
  EXPECT_GT(totals[0], 0);
  EXPECT_GT(totals[1], 0);
  EXPECT_NE(r.output.find("master CPU " + a + " starts signalling slave CPU " + b), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("master CPU " + b + " starts signalling slave CPU " + a), std::string::npos)
      << r.output;
  if (ordinary_user) {
    EXPECT_NE(r.output.find("Cannot enter the real-time scheduling class RT"), std::string::npos)
        << r.output;
  }
  EXPECT_TRUE(r.left_behind.empty()) << r.left_behind.size() << " processes left\n" << r.output;
}

TEST(XcallLongRun, CpuXCallOnTwoCpus) {
  if (!two_cpus()) GTEST_SKIP() << "needs two CPUs";
  kaltor_run r = run_kaltor({"-d", "-o", "method=CPUXCall," + xcall_test_two_cpus_item()}, false, 120,
                            0, 0, nullptr, KALTOR_BINARY, kFullRunMunmapSeconds);
  expect_full_pass(r, geteuid() != 0);
}

TEST(XcallLongRun, CpuXCallOnTwoCpusAsAnOrdinaryUser) {
  if (!two_cpus()) GTEST_SKIP() << "needs two CPUs";
  kaltor_run r = run_kaltor({"-d", "-o", "method=CPUXCall," + xcall_test_two_cpus_item()}, true, 120,
                            0, 0, nullptr, KALTOR_BINARY, kFullRunMunmapSeconds);
  expect_full_pass(r, true);
}
#endif

}  // namespace
