// The harness's command line (options, long options, refusals, the usage,
// the sub-option string handed on) and its utility calls (temporary names,
// msleep through signals), each ending in a child process.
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
// The command line.
TEST(HarnessInit, RejectionsEndWithStatus2BeforeAnyTest) {
  // args is what follows the program name, which init_with puts in front; said must occur
  // somewhere in the child's output.
  struct Case {
    std::vector<const char*> args;
    const char* said;
  };
  // In -vz the first letter passes and the second is refused. The -5 after -t is read as its
  // value, not as another option. REJECT is the one string for which accept_args returns 0, and
  // the last case wants the reason shown under -q as well.
  const Case cases[] = {
      {{"-x"}, "unknown option -x"},
      {{"-vz"}, "unknown option -z"},
      {{"-t"}, "option -t needs a value"},
      {{"-o"}, "option -o needs a value"},
      {{"-t", "0"}, "time limit \"0\""},
      {{"-t", "-5"}, "time limit \"-5\""},
      {{"-t", "5s"}, "time limit \"5s\""},
      {{"-t", "nan"}, "time limit \"nan\""},
      {{"-o", "M=0", "-o", "M=1"}, "-o given more than once"},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"-o", "REJECT"}, "Sub-option string rejected: \"REJECT\""},
      {{"-q", "-o", "REJECT"}, "Sub-option string rejected: \"REJECT\""},
  };
  for (const Case& c : cases) {
    ChildResult r = run_child([&] {
      init_with(c.args);
      // Reached only if init_with returns, which a refusal must prevent; the text and the status 0
      // would then both fail the checks below.
      zel_printf(0, ZEL_ERROR, nullptr, "TEST RAN");
      test_exit(0);
    });
    SCOPED_TRACE(c.said);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    // The reason, then one line that points to --help (at every level,
    // -q too), not the usage itself.
    EXPECT_NE(r.out.find("USAGE        0 kaltor --help shows the usage\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Usage: kaltor"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("second usage line"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("TEST RAN"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("failed, exit status 2"), std::string::npos) << r.out;
  }
}

// Long options of the test program: forms, values, aliases, refusals.
std::string g_long_seen;
// An option without a value arrives as null and is noted as "-". Here a nonzero return refuses the
// value, the reverse of accept_args, where 0 refuses. The calls happen in the forked child, so the
// parent's g_long_seen stays empty and every case starts afresh.
int long_set(const char* v) {
  g_long_seen += v != nullptr ? v : "-";
  g_long_seen += ";";
  return v != nullptr && strcmp(v, "bad") == 0;
}
// The letter is a short alias, 0 for none; a null value name marks an option that takes no value,
// otherwise the name appears in messages and the usage.
const zel_long_option kLongOptions[] = {
    {"flag", 0, nullptr, "a flag", long_set},
    {"file", 'F', "FILE", "a file", long_set},
};

TEST(HarnessInit, LongOptionsTakeTheirValuesOrAreRejected) {
  struct Case {
    std::vector<const char*> args;
    int status;
    const char* said;  // in the output (the seen values are printed)
  };
  // The first case covers four ways to give a file: --flag adds "-;", then the separate, "=",
  // attached and separate short forms add a, b, c and d in order.
  const Case cases[] = {
      {{"--flag", "--file", "a", "--file=b", "-Fc", "-F", "d"}, 0, "seen -;a;b;c;d;"},
      {{"--nope"}, 2, "unknown option \"--nope\""},
      {{"--file"}, 2, "option --file needs a value (FILE)"},
      {{"--flag=1"}, 2, "option --flag takes no value"},
      {{"--file", "bad"}, 2, "option --file bad was not accepted"},
  };
  for (const Case& c : cases) {
    ChildResult r = run_child([&] {
      // Must come before init_with, which reads the arguments; the 2 has to match the number of
      // entries in kLongOptions.
      zel_add_long_options(kLongOptions, 2);
      init_with(c.args);
      zel_printf(0, ZEL_ERROR, nullptr, "seen %s", g_long_seen.c_str());
      test_exit(0);
    });
    SCOPED_TRACE(c.said);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
  }
  // Nothing follows init_with here: -h must end the process itself, or run_child's _exit(99) would
  // show.
  ChildResult r = run_child([&] {
    zel_add_long_options(kLongOptions, 2);
    init_with({"-h"});
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("-F, --file FILE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--flag"), std::string::npos) << r.out;
}

TEST(HarnessInit, HelpShowsUsageAndEndsWith0) {
  for (const char* flag : {"-h", "-qh"}) {
    ChildResult r = run_child([&] {
      init_with({flag});
      // Status 5 would reveal that init_with came back after showing the usage.
      test_exit(5);
    });
    EXPECT_EQ(r.status, 0) << flag;
    // Plain lines as a person reads them: the synopsis first, no time
    // stamps, types or numbers, and no final line (the usage is not a run).
    EXPECT_EQ(r.out.rfind("Usage: kaltor [-o SUBOPTIONS]", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n  -t SECONDS"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ndev=...,M=0+1\nsecond usage line\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("processor got"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" USAGE "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("RESULT"), std::string::npos) << r.out;
  }
}

TEST(HarnessInit, HandsTheSubOptionStringToTheProcessor) {
  struct Case {
    std::vector<const char*> args;
    const char* got;
    zel_level level;
    bool json;
  };
  // Without -o the processor still runs, with an empty string. In JSON the quotes around the value
  // are escaped, hence the backslashes in the -dj case. For -d followed by -q the quiet level is
  // expected.
  const Case cases[] = {
      {{}, "processor got \"\"", ZEL_LEVEL_DEFAULT, false},
      {{"-o", "M=0+1,count=2"}, "processor got \"M=0+1,count=2\"", ZEL_LEVEL_DEFAULT, false},
      {{"-oM=3", "-v"}, "processor got \"M=3\"", ZEL_LEVEL_VERBOSE, false},
      {{"-dj", "-o", "tone=Random"}, "processor got \\\"tone=Random\\\"", ZEL_LEVEL_DEBUG, true},
      {{"-d", "-q"}, "processor got \"\"", ZEL_LEVEL_QUIET, false},
  };
  for (const Case& c : cases) {
    ChildResult r = run_child([&] {
      init_with(c.args);
      // The status tells which check failed: 10 for the level, 20 for the debug flag, 30 for both.
      _exit((zel_get_level() == c.level ? 0 : 10) + (zel_debug_enabled() == (c.level == ZEL_LEVEL_DEBUG) ? 0 : 20));
    });
    SCOPED_TRACE(c.got);
    EXPECT_EQ(r.status, 0);
    // The processor reports at ZEL_INFO, so under -q only the status is checked.
    if (c.level != ZEL_LEVEL_QUIET) {
      EXPECT_NE(r.out.find(c.got), std::string::npos) << r.out;
    }
    if (c.json) {
      EXPECT_EQ(r.out.rfind("{\"time\":", 0), 0u) << r.out;
    }
  }
}

// ---------------------------------------------------------------------------
// Temporary names and sleeping.
TEST(HarnessUtil, TempNamesAreFreshUnderTmpdirAndCreatable) {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/kaltor-tmpdir-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const char* old = getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
  // whether the variable was set.
  std::string saved = old != nullptr ? old : "";
  // The trailing slash must not be doubled in the names, and the blanks before 42 must vanish.
  setenv("TMPDIR", (std::string(dir) + "/").c_str(), 1);
  char* a = create_tempname(0, "  42");
  char* b = create_tempname(0, "  42");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STRNE(a, b);
  std::string pa = a;
  EXPECT_EQ(pa.rfind(std::string(dir) + "/kaltor.42.", 0), 0u) << pa;
  EXPECT_EQ(pa.size(), strlen(dir) + strlen("/kaltor.42.") + 12);
  // O_EXCL fails on an existing file, so this also shows that create_tempname only made up the
  // name.
  int fd = open(a, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(delete_tempfile(a), 0);
  EXPECT_NE(access(a, F_OK), 0);
  EXPECT_EQ(delete_tempfile(a), -1);
  free(a);
  free(b);

  // Cleared so that EINVAL can only come from the next call.
  errno = 0;
  EXPECT_EQ(create_tempname(0, "../etc/x"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  char* odd = create_tempname(0, "a b*c");
  ASSERT_NE(odd, nullptr);
  EXPECT_NE(strstr(odd, "/kaltor.a_b_c."), nullptr) << odd;
  free(odd);

  unsetenv("TMPDIR");
  char* t = create_tempname(0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t).rfind("/tmp/kaltor.", 0), 0u) << t;
  free(t);
  if (old != nullptr) setenv("TMPDIR", saved.c_str(), 1);
  rmdir(dir);
}

// Does nothing but must be installed: by default SIGUSR1 ends the process, and an ignored signal
// would not interrupt a sleep.
void ignore_signal(int) {}

TEST(HarnessUtil, MsleepSleepsItsFullTimeThroughSignals) {
  struct sigaction sa = {};
  sa.sa_handler = ignore_signal;
  sigaction(SIGUSR1, &sa, nullptr);
  // Taken here because inside the lambda pthread_self would name the pestering thread.
  pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::thread pester([&] {
    while (!done.load()) {
      pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  msleep(120);
  // The cast rounds down, so 119.9 ms counts as 119 and fails.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0)
                .count();
  // Must precede the join, or the thread would loop forever.
  done.store(true);
  pester.join();
  EXPECT_GE(ms, 120);
  msleep(0);
  msleep(-5);
}

}  // namespace
