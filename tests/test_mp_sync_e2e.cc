// End-to-end runs of the built binary for the I/O-cache, shared-memory and
// synchronization methods: on every CPU, on two, with tones, as an ordinary
// user, interrupted and stopped by the time limit; after each run neither a
// segment nor a temporary file may remain. Long: they run when KALTOR_LONG
// is set (tests/classic.cmake registers them so).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "test_support.h"

namespace {

const char* const methods = "method=IOCacheCoherency+SharedMemory+SynchronizationPrimitives";

bool long_enabled() { return getenv("KALTOR_LONG") != nullptr; }

std::string make_dir(const char* tag) {
  std::string t = std::string("/tmp/kaltor_classic_") + tag + "_XXXXXX";
  std::vector<char> b(t.begin(), t.end());
  b.push_back('\0');
  if (mkdtemp(b.data()) == nullptr) return "";
  return b.data();
}

int entries_in(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) n++;
  closedir(d);
  return n;
}

// Segments (from /proc/sysvipc/shm) created by pid, or owned by uid.
int segments_of(pid_t pid, long uid) {
  std::ifstream f("/proc/sysvipc/shm");
  std::string line;
  std::getline(f, line);  // header
  int n = 0;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    long key, id, perms, size, cpid, lpid, nattch, suid;
    if (!(s >> key >> id >> perms >> size >> cpid >> lpid >> nattch >> suid)) continue;
    if ((pid > 0 && cpid == pid) || (uid >= 0 && suid == uid)) n++;
  }
  return n;
}

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  pid_t pid = 0;
  std::string out;
};

// Runs the binary with args, TMPDIR set to tmpdir, optionally as user, and
// optionally sends sig after delay_ms.
run_result run_kaltor(const std::vector<std::string>& args, const std::string& tmpdir,
                      const char* user = nullptr, int sig = 0, int delay_ms = 0) {
  run_result r;
  const std::string outdir = make_dir("out");
  const std::string outfile = outdir + "/out.txt";
  std::vector<std::string> argv;
  if (user != nullptr) {
    argv = {"runuser", "-u", user, "--", "env", "TMPDIR=" + tmpdir,
            test_binary_for_any_user(KALTOR_BINARY)};
  } else {
    argv = {KALTOR_BINARY};
  }
  for (const std::string& a : args) argv.push_back(a);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TMPDIR", tmpdir.c_str(), 1);
    const int fd = open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> v;
    for (std::string& a : argv) v.push_back(a.data());
    v.push_back(nullptr);
    execvp(v[0], v.data());
    _exit(127);
  }
  r.pid = pid;
  if (sig != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(pid, sig);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::ifstream f(outfile);
  std::stringstream ss;
  ss << f.rdbuf();
  r.out = ss.str();
  unlink(outfile.c_str());
  rmdir(outdir.c_str());
  return r;
}

class ClassicE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!long_enabled()) GTEST_SKIP() << "long end-to-end run: set KALTOR_LONG=1";
    tmpdir = make_dir("tmp");
    ASSERT_FALSE(tmpdir.empty());
  }
  void TearDown() override {
    if (!tmpdir.empty()) rmdir(tmpdir.c_str());
  }
  void expect_nothing_left(const run_result& r, long uid = -1) {
    EXPECT_EQ(entries_in(tmpdir), 0) << "temporary file left behind";
    EXPECT_EQ(segments_of(r.pid, uid), 0) << "segment left behind";
  }
  std::string tmpdir;
};


TEST_F(ClassicE2E, EveryCpuPasses) {
  const run_result r = run_kaltor({"-o", methods}, tmpdir);
  EXPECT_EQ(r.status, 0) << r.out;
  expect_nothing_left(r);
}

TEST_F(ClassicE2E, TwoCpusPass) {
  if (test_two_cpus_item().empty()) GTEST_SKIP() << "needs two CPUs in the CPU set";
  const run_result r = run_kaltor({"-d", "-o", std::string(methods) + "," + test_two_cpus_item()}, tmpdir);
  EXPECT_EQ(r.status, 0) << r.out;
  // Two workers per case, every acquisition traced (2^18 entries); the dump
  // shows the first 2048 / 17 = 120 of them, 60 a worker.
  EXPECT_NE(r.out.find("Lock/Unlock Test:  Buffer Count = 262144"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("120: "), std::string::npos);
  expect_nothing_left(r);
}

// Each tone still tests: ParallelMode spins untraced, Random traces and
// checks every entry.
TEST_F(ClassicE2E, TonesPass) {
  for (const char* tone : {"ParallelMode", "Random"}) {
    const run_result r = run_kaltor(
        {"-d", "-o", std::string(methods) + ",tone=" + tone}, tmpdir);
    EXPECT_EQ(r.status, 0) << tone << "\n" << r.out;
    if (std::string(tone) == "Random")
      EXPECT_NE(r.out.find("Trace buffer for MP swap test"), std::string::npos) << r.out;
    else
      EXPECT_EQ(r.out.find("Trace buffer for"), std::string::npos) << r.out;
    expect_nothing_left(r);
  }
}

// Runs twice in a row: the second finds nothing of the first in its way.
TEST_F(ClassicE2E, TwiceInARow) {
  for (int i = 0; i < 2; ++i) {
    const run_result r = run_kaltor({"-o", "method=IOCacheCoherency+SharedMemory"}, tmpdir);
    EXPECT_EQ(r.status, 0) << r.out;
    expect_nothing_left(r);
  }
}

TEST_F(ClassicE2E, OrdinaryUserRunsSharedMemoryAndIoCache) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create and switch to a user";
  const char* user = "kaltortest";
  if (getpwnam(user) == nullptr) {
    ASSERT_EQ(0, system("useradd -M -s /usr/sbin/nologin kaltortest >/dev/null 2>&1 || "
                        "useradd -M kaltortest"));
  }
  passwd* pw = getpwnam(user);
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(0, chown(tmpdir.c_str(), pw->pw_uid, pw->pw_gid));
  const run_result r =
      run_kaltor({"-o", "method=IOCacheCoherency+SharedMemory"}, tmpdir, user);
  EXPECT_EQ(r.status, 0) << r.out;
  expect_nothing_left(r, static_cast<long>(pw->pw_uid));
}

// Interrupted while the temp file exists and the segment is attached.
TEST_F(ClassicE2E, InterruptedRunsLeaveNothing) {
  for (int sig : {SIGTERM, SIGINT}) {
    const run_result r =
        run_kaltor({"-o", "method=IOCacheCoherency+SharedMemory"}, tmpdir, nullptr, sig, 2000);
    EXPECT_NE(r.status, 0) << r.out;
    expect_nothing_left(r);
  }
}

TEST_F(ClassicE2E, TimeLimitLeavesNothing) {
  const run_result r = run_kaltor(
      {"-t", "3", "-o", "method=IOCacheCoherency+SharedMemory+SynchronizationPrimitives"}, tmpdir);
  EXPECT_EQ(r.status, 124) << r.out;
  expect_nothing_left(r);
}

}  // namespace
