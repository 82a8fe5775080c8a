// The I/O-cache method: slots for N, the file's mode and removal (without a
// name, or under one unlinked at once), its open failures, the check against
// a wrong byte, a writer that stores one, flag waits that stall, and
// cleanups.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "atomic_ops.h"
#include "run/kaltor.h"
#include "mp_iocache_class.h"
#include "test_kaltor_util.h"

namespace {

struct SlotCase {
  size_t len;
  int n, k;
};
class IoSlots : public ::testing::TestWithParam<SlotCase> {};
TEST_P(IoSlots, ForN) { EXPECT_EQ(mp_iocache_slots(GetParam().len, GetParam().n), GetParam().k); }
INSTANTIATE_TEST_SUITE_P(Table, IoSlots,
                         ::testing::Values(SlotCase{16384, 1, 1023}, SlotCase{16384, 2, 1023},
                                           SlotCase{16384, 4, 1023}, SlotCase{16384, 16, 1023},
                                           SlotCase{16384, 17, 1022}, SlotCase{8192, 2, 511},
                                           SlotCase{8192, 15, 511}, SlotCase{8192, 16, 511},
                                           SlotCase{8192, 17, 510}));

TEST(IoCheck, ReportsTheFirstWrongByte) {
  test_select_cpus(1);
  unsigned char slot[16];
  memset(slot, 0x10, sizeof slot);
  EXPECT_EQ(0, read_mem(3, slot, 16, 16));
  EXPECT_EQ(0, read_mem(3, slot, 16, 0));
  slot[9] = 0;
  slot[12] = 0x11;
  test_capture cap;
  EXPECT_EQ(1, read_mem(3, slot, 16, 16));
  const std::string out = cap.text();
  EXPECT_TRUE(test_has_report(out, 2002)) << out;
  EXPECT_NE(out.find("iocache_test : read_mem"), std::string::npos) << out;
  unsigned char block[16];
  write_mem(block, 0x110, 16);  // the low byte only
  EXPECT_EQ(0, read_mem(3, block, 16, 16));
  EXPECT_EQ(block[0], 0x10);
}

// The slot check's comparison: a byte one larger or one smaller at any of
// the 16 places of a slot is reported, with what was read and expected.
TEST(IoCheck, EveryByteOfTheSlotIsComparedWhole) {
  test_select_cpus(1);
  for (int k = 0; k < 16; ++k) {
    for (int delta : {1, -1}) {
      unsigned char slot[16];
      memset(slot, 0x10, sizeof slot);
      slot[k] = static_cast<unsigned char>(0x10 + delta);
      test_capture cap;
      EXPECT_EQ(1, read_mem(3, slot, 16, 16)) << "byte " << k << " delta " << delta;
      char want[64];
      snprintf(want, sizeof want, "on CPU 3: read 0x%x, expected 0x10", 0x10 + delta);
      EXPECT_NE(test_report_text(cap.text(), 2002).find(want), std::string::npos) << cap.text();
    }
  }
}

bool exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// The names in a directory, "." and ".." aside.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// A fresh empty directory as $TMPDIR for the life of the object; what is
// left in it at the end is removed with it.
struct fresh_tmpdir {
  std::string path;
  std::string saved;
  bool had = false;
  fresh_tmpdir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != 0 ? base : "/tmp") +
                        "/kaltor_iotest_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()) != nullptr) path = buf.data();
    if (base != nullptr) {
      had = true;
      saved = base;
    }
    setenv("TMPDIR", path.c_str(), 1);
  }
  ~fresh_tmpdir() {
    for (const std::string& n : entries(path)) unlink((path + "/" + n).c_str());
    rmdir(path.c_str());
    if (had) {
      setenv("TMPDIR", saved.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
};

// Whether files without a name can be opened in dir (the file system's say).
bool tmpfile_supported(const std::string& dir) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_EXCL | O_RDWR, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The seam's stand-in for a file system without O_TMPFILE.
int g_tmpfile_refusals = 0;
int refuse_tmpfile(const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    ++g_tmpfile_refusals;
    errno = EOPNOTSUPP;
    return -1;
  }
  return open(path, flags, mode);
}

// The file: two zero pages, this user's only, and no name in the temp
// directory at any time after the set-up, whether it was opened without a
// name or (where O_TMPFILE is refused) under one unlinked at once.
TEST(IoSetup, FileHoldsTwoPagesOwnerOnlyAndHasNoName) {
  auto* const default_open = mp_iocache_open;
  for (const bool unnamed : {false, true}) {
    SCOPED_TRACE(unnamed ? "O_TMPFILE" : "O_TMPFILE refused: named, unlinked at once");
    fresh_tmpdir tmp;
    ASSERT_FALSE(tmp.path.empty());
    if (unnamed && !tmpfile_supported(tmp.path))
      GTEST_SKIP() << "the file system of " << tmp.path << " has no O_TMPFILE";
    g_tmpfile_refusals = 0;
    mp_iocache_open = unnamed ? default_open : refuse_tmpfile;
    test_select_cpus(2);
    setup_iocache_test();
    mp_iocache_open = default_open;
    EXPECT_EQ(g_tmpfile_refusals, unnamed ? 0 : 1);
    ASSERT_GE(io_testfile_fd, 0);
    EXPECT_EQ(io_testfile_name == nullptr, unnamed);
    const std::string path = io_testfile_name != nullptr ? io_testfile_name : "";
    if (!unnamed) {
      EXPECT_EQ(path.rfind(tmp.path + "/kaltor.", 0), 0u) << path;
    }
    struct stat st;
    ASSERT_EQ(0, fstat(io_testfile_fd, &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(fcntl(io_testfile_fd, F_GETFL) & O_SYNC, O_SYNC);
    EXPECT_EQ(static_cast<size_t>(st.st_size), mmap_len);
    EXPECT_EQ(mmap_len, 2u * mp_glbldatap->page_size);
    // Only the descriptor and the mapping hold the file.
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_TRUE(entries(tmp.path).empty());
    for (size_t i = 0; i < mmap_len; ++i) ASSERT_EQ(load_8(mmap_addr + i), 0) << i;
    EXPECT_EQ(0, mp_iocache_kaltor_method_cleanup(-1));
    if (!path.empty()) {
      EXPECT_FALSE(exists(path.c_str()));
    }
    EXPECT_TRUE(entries(tmp.path).empty());
    EXPECT_EQ(io_testfile_fd, -1);
    EXPECT_EQ(io_testfile_name, nullptr);
    EXPECT_EQ(mmap_addr, nullptr);
    EXPECT_EQ(0, mp_iocache_kaltor_method_cleanup(-1));  // twice: nothing to do
  }
}

TEST(IoSetup, CleanupWithoutARun) {
  EXPECT_EQ(0, mp_iocache_kaltor_cleanup(-1));
  EXPECT_EQ(0, mp_iocache_kaltor_cleanup(-1));
}

// The set-up in a child with its output to a pipe; returns the output and
// sets status (exit status, or 128 + the signal that ended it).
template <typename F>
std::string setup_in_child(F before, int& status) {
  int pfd[2];
  if (pipe(pfd) != 0) return "pipe failed";
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pfd[0]);
    zel_reset_for_test();
    zel_set_output_fd(pfd[1]);
    test_select_cpus(2);
    before();
    setup_iocache_test();
    _exit(0);
  }
  close(pfd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t r; (r = read(pfd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(r));
  close(pfd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return out;
}

void kill_me(int) { raise(SIGKILL); }

// A SIGKILL right after the open, where no hook can run: with O_TMPFILE the
// directory stays empty. The fallback keeps its instant between the open and
// the unlink: the same kill there leaves the empty named file, which shows
// that the kill lands where it must.
TEST(IoSetup, SigkillAfterTheOpenLeavesNothing) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "O_TMPFILE" : "O_TMPFILE refused");
    fresh_tmpdir tmp;
    ASSERT_FALSE(tmp.path.empty());
    if (unnamed && !tmpfile_supported(tmp.path))
      GTEST_SKIP() << "the file system of " << tmp.path << " has no O_TMPFILE";
    int status = -1;
    const std::string out = setup_in_child(
        [unnamed] {
          if (!unnamed) mp_iocache_open = refuse_tmpfile;
          mp_iocache_opened_hook = kill_me;
        },
        status);
    EXPECT_EQ(status, 128 + SIGKILL) << out;
    const std::vector<std::string> left = entries(tmp.path);
    if (unnamed) {
      EXPECT_TRUE(left.empty()) << left.front() << " left behind";
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].rfind("kaltor.", 0), 0u) << left[0];
    }
  }
}

// An open that fails says which file (or, without a name, which directory)
// and why, with the program's name, and ends the run with -20.
TEST(IoSetup, OpenFailureGivesTheReason) {
  fresh_tmpdir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string missing = tmp.path + "/missing";
  const std::string file = tmp.path + "/plain";
  const std::string closed = tmp.path + "/closed";
  ASSERT_EQ(0, close(open(file.c_str(), O_CREAT | O_WRONLY, 0600)));
  ASSERT_EQ(0, mkdir(closed.c_str(), 0500));
  struct Case {
    std::string dir;
    bool refuse_tmpfile;
    int err;
  };
  const Case cases[] = {{missing, false, ENOENT},
                        {file, false, ENOTDIR},
                        {closed, false, EACCES},
                        {missing, true, ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + (c.refuse_tmpfile ? " (O_TMPFILE refused)" : ""));
    if (c.err == EACCES && geteuid() == 0) continue;  // root opens it anyway
    setenv("TMPDIR", c.dir.c_str(), 1);
    int status = -1;
    const std::string out = setup_in_child(
        [&c] {
          if (c.refuse_tmpfile) mp_iocache_open = refuse_tmpfile;
        },
        status);
    EXPECT_EQ(status, -20 & 0xFF) << out;
    ASSERT_EQ(test_count_reports(out, 8104), 1) << out;
    const std::string text = test_report_text(out, 8104);
    // Without a name the directory is what was opened; the fallback names
    // the file it tried to create there.
    const std::string what = c.refuse_tmpfile ? c.dir + "/kaltor." : c.dir + ": ";
    EXPECT_NE(text.find("kaltor: Cannot open file " + what), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(": ") + strerror(c.err)), std::string::npos) << text;
  }
  setenv("TMPDIR", tmp.path.c_str(), 1);
  rmdir(closed.c_str());
}

// One CPU writes every slot and nobody reads: the method says so and fails
// without making the file.
TEST(IoCase, OneCpuFailsWithoutRunning) {
  test_select_cpus(1);
  test_capture cap;
  EXPECT_EQ(1, mp_iocache_kaltor_method_run(1, 5, 10));
  EXPECT_TRUE(test_has_report(cap.text(), 6002)) << cap.text();
  EXPECT_EQ(mmap_addr, nullptr);
}

TEST(IoCase, AllCpusPassAndEverySlotIsWritten) {
  const int n = test_select_cpus(1024);
  EXPECT_EQ(0, mp_iocache_kaltor_method_run(1, 5, 10));
  for (int f = 0; f < n; ++f) EXPECT_EQ(load_8(mmap_addr + f), 0) << "flag " << f;
  const int k = mp_iocache_slots(mmap_len, n);
  for (int s = 0; s < k; ++s)
    for (int b = 0; b < 16; ++b) ASSERT_EQ(load_8(mmap_addr + n + 16 * s + b), 0x10);
  EXPECT_EQ(0, mp_iocache_kaltor_method_cleanup(-1));
}

// Ordinal 1's worker runs in a ring of two; the test plays ordinal 0 by the
// same hand-shake and stores one wrong byte in its first slot. The reader
// must report it (2002), carry on with the hand-shake, and fail.
TEST(IoCase, AWriterStoringAWrongByteFailsTheReader) {
  const int n = test_select_cpus(2);
  ASSERT_EQ(n, 2) << "needs two CPUs";
  setup_iocache_test();
  mp_thrarg a{};
  a.enable = 1;
  a.cpuid = -1;
  const int ord1[1] = {mp_glbldatap->selected_ids[1]};
  int failed = -1;
  test_capture cap;
  std::thread reader([&] { failed = mp_run_thr(mp_iocache_kaltor_run, &a, ord1, 1); });
  const int k = mp_iocache_slots(mmap_len, n);
  char* flag0 = mmap_addr;
  char* flag1 = mmap_addr + 1;
  for (int s = 0; s < k; ++s) {
    char* slot = mmap_addr + n + 16 * s;
    if (s % 2 == 0) {  // ordinal 0 writes
      write_mem(slot, 16, 16);
      if (s == 0) store_8(slot + 5, 0x00, relaxed);
      store_8(flag0, 1, release);
      while (load_8(flag1, acquire) != 2) cpu_relax();
      store_8(flag1, 0, release);
      store_8(flag0, 0, release);
    } else {  // ordinal 0 reads
      while (load_8(flag1, acquire) != 1) cpu_relax();
      store_8(flag0, 2, release);
      while (load_8(flag1, acquire) == 1) cpu_relax();
    }
  }
  reader.join();
  const std::string out = cap.text();
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(test_has_report(out, 2002)) << out;
  EXPECT_NE(out.find("iocache_test : read_mem"), std::string::npos) << out;
  // Where: byte 5 of slot 0, just after the two flags, written by ordinal 0.
  const std::string where = "wrong byte 5 of slot 0 at offset 0x7 of the mapping";
  EXPECT_NE(out.find(where), std::string::npos) << out;
  EXPECT_NE(out.find("written by ordinal 0 (CPU " + std::to_string(mp_glbldatap->selected_ids[0]) + ")"),
            std::string::npos) << out;
  EXPECT_EQ(0, mp_iocache_kaltor_method_cleanup(-1));
}

// A short stall limit for one test (long enough that the sound part of a
// hand-shake never reaches it on a busy test machine), and the default
// publication back.
struct short_stall {
  long saved = mp_iocache_stall_ms;
  explicit short_stall(long ms) { mp_iocache_stall_ms = ms; }
  ~short_stall() {
    mp_iocache_stall_ms = saved;
    mp_iocache_publish = mp_iocache_publish_slot;
  }
};

// Whether text (of 6150 or 6151) says that waiter waits at `at`, read
// `read`, awaited `awaited` from writer.
bool says_stall(const std::string& text, int waiter, const void* at, unsigned read,
                unsigned awaited, int writer) {
  const int* ids = mp_glbldatap->selected_ids;
  char who[64], where[48], what[128];
  snprintf(who, sizeof who, "ordinal %d (CPU %d) ", waiter, ids[waiter]);
  snprintf(where, sizeof where, " at %p", at);
  snprintf(what, sizeof what, "read 0x%x, awaiting 0x%x from ordinal %d (CPU %d)", read, awaited,
           writer, ids[writer]);
  return text.find("iocache_test : flag wait") != std::string::npos &&
         text.find(who) != std::string::npos && text.find(where) != std::string::npos &&
         text.find(what) != std::string::npos;
}

// A flag that never comes, in each of the three waits: the test plays one
// ordinal of a ring of two and stops at a chosen point of the hand-shake;
// the worker of the other reports where it waits, what it read and for
// whom (6150), ends its hand-shake and fails, within a short limit.
TEST(IoStall, EachFlagWaitReportsWhoWaitsForWhat) {
  const int n = test_select_cpus(2);
  ASSERT_EQ(n, 2) << "needs two CPUs";
  struct Case {
    const char* what;
    int worker;       // the ordinal the real worker plays
    bool publish;     // the test (ordinal 0) publishes slot 0 and takes the answer
    unsigned read, awaited;
  };
  const Case cases[] = {
      {"the reader waits for a writer's flag that is never set", 1, false, 0, 1},
      {"the writer waits for a reader's answer that never comes", 0, false, 0, 2},
      {"the reader waits for a writer's flag that is never reset", 1, true, 1, 0},
  };
  short_stall limit(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setup_iocache_test();
    mp_thrarg a{};
    a.enable = 1;
    a.cpuid = -1;
    const int cpu[1] = {mp_glbldatap->selected_ids[c.worker]};  // its ordinal with it
    const int other = 1 - c.worker;
    test_capture cap;
    int failed = -1;
    std::thread worker([&] { failed = mp_run_thr(mp_iocache_kaltor_run, &a, cpu, 1); });
    if (c.publish) {  // ordinal 0 writes slot 0 and takes the answer, then stops
      write_mem(mmap_addr + n, 16, 16);
      store_8(mmap_addr, 1, release);
      while (load_8(mmap_addr + 1, acquire) != 2) cpu_relax();
    }
    worker.join();
    const std::string out = cap.text();
    EXPECT_EQ(failed, 1);
    ASSERT_EQ(test_count_reports(out, 6150), 1) << out;
    EXPECT_EQ(test_count_reports(out, 6151), 0) << out;
    EXPECT_TRUE(says_stall(test_report_text(out, 6150), c.worker, mmap_addr + other, c.read,
                           c.awaited, other))
        << test_report_text(out, 6150);
    EXPECT_EQ(0, mp_iocache_kaltor_method_cleanup(-1));
  }
}

// A publication that loses its flag (the seam a fault injection swaps): in
// a real ring of two one wait reports the stall (6150), the other ends on
// it (6151) instead of spinning for ever, and the method fails.
int g_lost_slot = -1;
void publish_without_flag(int ordinal, char* slot, int s) {
  if (s != g_lost_slot) {
    mp_iocache_publish_slot(ordinal, slot, s);
  } else {
    write_mem(slot, 16, 16);
  }
}
// A publication that writes one byte of one slot wrong.
void publish_wrong_byte(int ordinal, char* slot, int s) {
  write_mem(slot, 16, 16);
  if (s == g_lost_slot) store_8(slot + 11, 0x5a, relaxed);
  store_8(mmap_addr + ordinal, 1, release);
}

TEST(IoStall, ALostFlagEndsEveryWorkerAndFailsTheMethod) {
  const int n = test_select_cpus(2);
  ASSERT_EQ(n, 2) << "needs two CPUs";
  short_stall limit(3000);  // slots 0 to 4 are sound hand-shakes
  g_lost_slot = 5;  // written by ordinal 1
  mp_iocache_publish = publish_without_flag;
  test_capture cap;
  EXPECT_NE(0, mp_iocache_kaltor_method_run(1, 5, 10));
  const std::string out = cap.text();
  ASSERT_EQ(test_count_reports(out, 6150), 1) << out;
  ASSERT_EQ(test_count_reports(out, 6151), 1) << out;
  EXPECT_TRUE(test_has_report(out, 8103)) << out;
  // Ordinal 0 waits for ordinal 1's flag, ordinal 1 for ordinal 0's answer:
  // either may be the one that reaches the limit.
  const std::string stall = test_report_text(out, 6150), ended = test_report_text(out, 6151);
  const bool zero_first = says_stall(stall, 0, mmap_addr + 1, 0, 1, 1) &&
                          says_stall(ended, 1, mmap_addr, 0, 2, 0);
  const bool one_first = says_stall(stall, 1, mmap_addr, 0, 2, 0) &&
                         says_stall(ended, 0, mmap_addr + 1, 0, 1, 1);
  EXPECT_TRUE(zero_first || one_first) << out;
  EXPECT_EQ(0, mp_iocache_kaltor_method_cleanup(-1));
}

// With a case time the turns go round the slots again, each round with the
// complement of the last round's value (0x10, 0xEF, ...); a byte written
// wrong in round 2 is read as wrong against 0xEF, and the rounds stop.
int g_wrong_at = -1;
void publish_round_byte_wrong(int ordinal, char* slot, int s) {
  write_mem(slot, mp_iocache_slot_value(s), 16);
  if (s == g_wrong_at) store_8(slot + 11, 0x5a, relaxed);
  store_8(mmap_addr + ordinal, 1, release);
}

TEST(IoRounds, CaseTimeAlternatesTheSlotValueAndALaterWrongByteFails) {
  const int n = test_select_cpus(2);
  ASSERT_EQ(n, 2) << "needs two CPUs";
  const int k = mp_iocache_slots(2 * static_cast<size_t>(mp_glbldatap->page_size), n);
  {
    test_case_time time(0.2);
    test_case_log log;
    test_capture cap;
    ASSERT_EQ(0, mp_iocache_kaltor_method_run(1, 5, 10)) << cap.text();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_GT(log[0].repeats, 1u);
    EXPECT_EQ(log[0].count, uint64_t{log[0].repeats} * k);
    EXPECT_EQ(0, mp_iocache_kaltor_method_cleanup(-1));
  }
  EXPECT_EQ(mp_iocache_slot_value(k - 1), 0x10);
  EXPECT_EQ(mp_iocache_slot_value(k), 0xEF);
  short_stall limit(mp_iocache_stall_ms);  // puts the publication back
  g_wrong_at = k + 4;  // round 2, written by ordinal 0, read by ordinal 1
  mp_iocache_publish = publish_round_byte_wrong;
  test_case_time time(60);
  test_case_log log;
  test_capture cap;
  EXPECT_NE(0, mp_iocache_kaltor_method_run(1, 5, 10));
  const std::string out = cap.text();
  ASSERT_EQ(test_count_reports(out, 2002), 1) << out;
  EXPECT_NE(test_report_text(out, 2002).find("read 0x5a, expected 0xef"), std::string::npos) << out;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].result, KALTOR_CASE_FAILED);
  EXPECT_LE(log[0].repeats, 3u);
  EXPECT_EQ(0, mp_iocache_kaltor_method_cleanup(-1));
}

// The same seam with a wrong slot byte (an I/O-cache slot byte written
// wrong): the reader reports it (2002) and the method fails, without a stall.
TEST(IoStall, AWrongByteThroughThePublicationSeamFailsTheMethod) {
  const int n = test_select_cpus(2);
  ASSERT_EQ(n, 2) << "needs two CPUs";
  short_stall limit(mp_iocache_stall_ms);  // the default: no stall here
  g_lost_slot = 4;  // written by ordinal 0, read by ordinal 1
  mp_iocache_publish = publish_wrong_byte;
  test_capture cap;
  EXPECT_NE(0, mp_iocache_kaltor_method_run(1, 5, 10));
  const std::string out = cap.text();
  ASSERT_EQ(test_count_reports(out, 2002), 1) << out;
  EXPECT_NE(test_report_text(out, 2002).find("read 0x5a, expected 0x10"), std::string::npos) << out;
  EXPECT_EQ(test_count_reports(out, 6150), 0) << out;
  EXPECT_EQ(0, mp_iocache_kaltor_method_cleanup(-1));
}

}  // namespace

// ---------------------------------------------------------------------------
// Every ending leaves neither the temp file nor the segment behind: a child
// sets up both methods' resources, tells the parent the path and the
// segment id, and then ends in one of the ways a run can end.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include "mp_shm_class.h"

namespace {

int accept_all(char*) { return 1; }
int no_usage() { return 0; }

enum class ending { pass, fail, run_ends, sigterm, sigint, time_limit, sigkill };

struct ending_case {
  ending how;
  int want_status;  // exit status, or -signal when ended by a signal
};

class Endings : public ::testing::TestWithParam<ending_case> {};

TEST_P(Endings, NothingLeftBehind) {
  const ending_case c = GetParam();
  fresh_tmpdir tmp;
  ASSERT_FALSE(tmp.path.empty());
  int pfd[2];
  ASSERT_EQ(0, pipe(pfd));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pfd[0]);
    char a0[] = "kaltor", a1[] = "-t", a2[] = "1", a3[] = "-q";
    char* argv_t[] = {a0, a1, a2, a3, nullptr};
    char* argv_q[] = {a0, a3, nullptr};
    zel_reset_for_test();  // this child's own clock, hooks and limit
    if (c.how == ending::time_limit)
      test_init(4, argv_t, accept_all, no_usage, "");
    else
      test_init(2, argv_q, accept_all, no_usage, "");
    test_select_cpus(2);
    setup_iocache_test();
    setup_shmem_test();
    char msg[4200];
    const char* path = io_testfile_name != nullptr ? io_testfile_name : "(unnamed)";
    const int len = snprintf(msg, sizeof msg, "%d %s", shmem_id, path);
    if (write(pfd[1], msg, len) != len) _exit(99);
    close(pfd[1]);
    switch (c.how) {
      case ending::pass: test_exit(0);
      case ending::fail: test_exit(1);
      case ending::run_ends: test_exit(-20);
      case ending::sigterm: kill(getpid(), SIGTERM); break;
      case ending::sigint: kill(getpid(), SIGINT); break;
      case ending::sigkill: kill(getpid(), SIGKILL); break;  // no hook runs
      case ending::time_limit: break;
    }
    for (;;) pause();
  }
  close(pfd[1]);
  char buf[4200] = {0};
  ssize_t got = 0, r;
  while ((r = read(pfd[0], buf + got, sizeof buf - 1 - got)) > 0) got += r;
  close(pfd[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  int id = -1;
  char path[4100] = {0};
  ASSERT_EQ(2, sscanf(buf, "%d %4095s", &id, path)) << "child status " << status << ": " << buf;
  if (c.want_status >= 0) {
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.want_status & 0xFF);
  } else {
    // The harness may end by the signal itself after its hooks, or exit.
    EXPECT_TRUE(WIFSIGNALED(status) || WIFEXITED(status)) << status;
  }
  shmid_ds ds{};
  EXPECT_EQ(-1, shmctl(id, IPC_STAT, &ds)) << "segment " << id << " left behind";
  if (strcmp(path, "(unnamed)") != 0) {
    EXPECT_FALSE(exists(path)) << path << " left behind";
  }
  const std::vector<std::string> left = entries(tmp.path);
  EXPECT_TRUE(left.empty()) << left.front() << " left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Endings,
    ::testing::Values(ending_case{ending::pass, 0}, ending_case{ending::fail, 1},
                      ending_case{ending::run_ends, -20 & 0xFF},
                      ending_case{ending::sigterm, -SIGTERM}, ending_case{ending::sigint, -SIGINT},
                      ending_case{ending::time_limit, 124},
                      ending_case{ending::sigkill, -SIGKILL}));

}  // namespace
