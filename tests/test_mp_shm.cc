// The shared-memory method: its patterns and sizes, the segment's
// permissions and removal (also when a signal comes before it is marked),
// its debug output (which chunk each read cycle checked), a chunk with a
// wrong word, a neighbour's chunk corrupted after its owner checked it, a
// last word never written (the stall report), and cleanups.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "atomic_ops.h"
#include "run/kaltor.h"
#include "mp_shm_class.h"
#include "test_kaltor_util.h"

namespace {

struct PatCase {
  int ordinal;
  uint32_t pattern;
};
class ShmPattern : public ::testing::TestWithParam<PatCase> {};
TEST_P(ShmPattern, OfOrdinal) {
  EXPECT_EQ(mp_shm_pattern(GetParam().ordinal), GetParam().pattern);
  EXPECT_NE(mp_shm_pattern(GetParam().ordinal), 0xFFFFFFFFu);
}
INSTANTIATE_TEST_SUITE_P(Table, ShmPattern,
                         ::testing::Values(PatCase{0, 0xFFFF0000u}, PatCase{1, 0xFFFC0000u},
                                           PatCase{2, 0xFFF40000u}, PatCase{7, 0xFC000000u},
                                           PatCase{13, 0x40000000u}, PatCase{14, 0x40000000u},
                                           PatCase{15, 0x00000000u}, PatCase{16, 0xFFFFFFEFu},
                                           PatCase{17, 0xFFFFFFDCu}, PatCase{31, 0xFFF00000u}));

TEST(ShmPattern, NoOrdinalGivesTheFillValue) {
  for (int k = 0; k < 1024; ++k) EXPECT_NE(mp_shm_pattern(k), 0xFFFFFFFFu) << k;
}

TEST(ShmRing, NextOrdinalWraps) {
  test_select_cpus(1);
  EXPECT_EQ(next_CpuOrd(0), 0);
  if (test_select_cpus(2) == 2) {
    EXPECT_EQ(next_CpuOrd(0), 1);
    EXPECT_EQ(next_CpuOrd(1), 0);
  }
}

// The segment: N pages, 0600, owned by us, already marked for removal once
// attached, so nothing can leave it behind; the cleanup makes it disappear.
bool same_mask(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  return true;
}

TEST(ShmSetup, SegmentIsPrivateMarkedAndRemoved) {
  const int n = test_select_cpus(2);
  sigset_t before, after;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  setup_shmem_test();
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  EXPECT_TRUE(same_mask(before, after)) << "signal mask not restored";
  const long page = mp_glbldatap->page_size;
  EXPECT_EQ(shmem_pagesize, n * page);
  EXPECT_EQ(chunk_size, page / 4);
  for (long i = 0; i < shmem_pagesize / 4; ++i)
    ASSERT_EQ(load_32(shmem_addr + 4 * i), 0xFFFFFFFFu) << i;
  shmid_ds ds{};
  ASSERT_EQ(0, shmctl(shmem_id, IPC_STAT, &ds));
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  EXPECT_TRUE(ds.shm_perm.mode & SHM_DEST) << "not marked for removal";
  EXPECT_EQ(static_cast<long>(ds.shm_segsz), n * page);
  const int id = shmem_id;
  EXPECT_EQ(0, mp_shm_kaltor_method_cleanup(-1));
  EXPECT_EQ(shmem_id, -1);
  EXPECT_EQ(shmem_addr, nullptr);
  EXPECT_EQ(-1, shmctl(id, IPC_STAT, &ds));  // gone
  EXPECT_EQ(0, mp_shm_kaltor_method_cleanup(-1));  // twice: nothing to do
}

// A signal that would end the process while the new segment is not yet
// marked (raised there through the seam) waits until it is marked, so the
// segment goes with the process. Without the blocked mask each of these
// would end it before the mark: SIGTERM before the exit hook knows the id,
// SIGQUIT and SIGUSR1 with no hook at all.
int g_window_pipe = -1;
int g_window_signal = 0;
void signal_in_window() {
  char msg[32];
  const int len = snprintf(msg, sizeof msg, "%d", shmem_id);
  if (write(g_window_pipe, msg, len) != len) _exit(99);
  raise(g_window_signal);
}

int accept_all(char*) { return 1; }
int no_usage() { return 0; }

TEST(ShmSetup, EndingSignalsWaitUntilTheSegmentIsMarked) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1}) {
    SCOPED_TRACE(strsignal(sig));
    int pfd[2];
    ASSERT_EQ(0, pipe(pfd));
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pfd[0]);
      prctl(PR_SET_DUMPABLE, 0);  // SIGQUIT: no core file
      char a0[] = "kaltor", a1[] = "-q";
      char* argv_q[] = {a0, a1, nullptr};
      zel_reset_for_test();
      test_init(2, argv_q, accept_all, no_usage, "");  // the harness's signal handlers
      zel_set_output_fd(open("/dev/null", O_WRONLY));
      test_select_cpus(2);
      g_window_pipe = pfd[1];
      g_window_signal = sig;
      mp_shm_unmarked_hook = signal_in_window;
      setup_shmem_test();
      _exit(0);  // not reached: the signal ends the process after the mark
    }
    close(pfd[1]);
    char buf[64] = {0};
    ssize_t got = 0, r;
    while ((r = read(pfd[0], buf + got, sizeof buf - 1 - got)) > 0) got += r;
    close(pfd[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    int id = -1;
    ASSERT_EQ(1, sscanf(buf, "%d", &id)) << "child status " << status;
    if (sig == SIGQUIT || sig == SIGUSR1) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status;
    }
    shmid_ds ds{};
    EXPECT_EQ(-1, shmctl(id, IPC_STAT, &ds)) << "segment " << id << " left behind";
    if (shmctl(id, IPC_STAT, &ds) == 0) shmctl(id, IPC_RMID, nullptr);
  }
}

TEST(ShmSetup, CleanupWithoutARun) {
  EXPECT_EQ(0, mp_shm_kaltor_cleanup(-1));
  EXPECT_EQ(0, mp_shm_kaltor_cleanup(-1));
  EXPECT_EQ(shmem_id, -1);
}

// One CPU would check its own chunk as its neighbour's: the method says so
// and fails without making the segment.
TEST(ShmCase, OneCpuFailsWithoutRunning) {
  test_select_cpus(1);
  test_capture cap;
  EXPECT_EQ(1, mp_shm_kaltor_method_run(1, 5, 10));
  EXPECT_TRUE(test_has_report(cap.text(), 6002)) << cap.text();
  EXPECT_EQ(shmem_addr, nullptr);
}

// The text of the debug line (18) that says which chunk a read cycle of
// worker k checked, built from the CPUs chosen; and those lines of a run.
std::string checked_text(int k, int cycle, int chunk) {
  const int* ids = mp_glbldatap->selected_ids;
  char buf[128];
  snprintf(buf, sizeof buf,
           "Shared memory worker %d (CPU %d), read cycle %d: checked chunk %d, written by CPU %d", k,
           ids[k], cycle, chunk, ids[chunk]);
  return buf;
}
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
std::vector<std::string> checked_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (const test_report& r : test_reports(out))
    if (r.number == 18) lines.push_back(r.text);
  return sorted(lines);
}

// The real workers on every CPU: every chunk reads back intact.
// Its debug output (-d) is text: no fill byte printed raw.
TEST(ShmCase, AllCpusPass) {
  const int n = test_select_cpus(1024);
  test_capture cap(ZEL_LEVEL_DEBUG);
  EXPECT_EQ(0, mp_shm_kaltor_method_run(1, 5, 10));
  for (int k = 0; k < n; ++k)
    EXPECT_EQ(load_32(shmem_addr + (k + 1) * chunk_size * 4 - 4), mp_shm_pattern(k));
  EXPECT_EQ(0, mp_shm_kaltor_method_cleanup(-1));
  const std::string out = cap.text();
  EXPECT_NE(out.find("shmem_addr=0xff,shmemaddr+shmem_pagesize = 0xff"), std::string::npos)
      << out;
  // Each worker checked its own chunk in cycle 1 and the next one in cycle 2.
  std::vector<std::string> want;
  for (int k = 0; k < n; ++k)
    for (const int cycle : {1, 2}) want.push_back(checked_text(k, cycle, cycle == 1 ? k : (k + 1) % n));
  EXPECT_EQ(checked_lines(out), sorted(want)) << out;
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    ASSERT_TRUE((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t')
        << "byte 0x" << std::hex << static_cast<int>(c) << " at " << std::dec << i;
  }
}

// Ordinal 0's worker runs alone in a ring of two; the test plays ordinal 1
// and writes its chunk with one wrong word. Cycle 2 must report 2002 with
// the word read and the pattern, and the worker must fail.
TEST(ShmCase, AWrongWordInTheNeighboursChunkFailsTheWorker) {
  const int n = test_select_cpus(2);
  ASSERT_EQ(n, 2) << "needs two CPUs";
  setup_shmem_test();
  char* chunk1 = shmem_addr + chunk_size * 4;
  for (long i = 0; i < chunk_size; ++i)
    store_32(chunk1 + 4 * i, i == 100 ? 0xFFFC0100u : mp_shm_pattern(1), i + 1 == chunk_size ? release : relaxed);
  mp_thrarg a{};
  a.enable = 1;
  a.cpuid = -1;
  const int ord0[1] = {mp_glbldatap->selected_ids[0]};
  test_capture cap;
  const int failed = mp_run_thr(mp_shm_kaltor_run, &a, ord0, 1);
  const std::string out = cap.text();
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(test_has_report(out, 2002)) << out;
  EXPECT_NE(out.find("shmem_test : read_shmem"), std::string::npos) << out;
  EXPECT_NE(out.find("fffc0100"), std::string::npos) << out;
  // Where: word 100 of chunk 1 (byte 400 of it), in the second cycle.
  char where[96];
  snprintf(where, sizeof where, "read cycle 2: wrong word 100 of chunk 1 at offset 0x%lx",
           chunk_size * 4 + 400);
  EXPECT_NE(out.find(where), std::string::npos) << out;
  EXPECT_EQ(0, mp_shm_kaltor_method_cleanup(-1));
}

// Ordinal 1 spoils one word of its own chunk right after its own check
// (cycle 1) passed: only the neighbour's cross check (ordinal 0, cycle 2)
// can find it. A cross check that read its own chunk again would pass.
void spoil_own_chunk_after_check(int ordinal) {
  if (ordinal == 1) store_32(shmem_addr + chunk_size * 4 + 4 * 200, 0x12345678u, release);
}

TEST(ShmCase, ANeighboursChunkSpoiledAfterItsOwnCheckFailsTheCrossCheck) {
  const int n = test_select_cpus(2);
  ASSERT_EQ(n, 2) << "needs two CPUs";
  mp_shm_between_reads_hook = spoil_own_chunk_after_check;
  test_capture cap(ZEL_LEVEL_DEBUG);
  const int result = mp_shm_kaltor_method_run(1, 5, 10);
  mp_shm_between_reads_hook = nullptr;
  const std::string out = cap.text();
  EXPECT_NE(result, 0);
  ASSERT_EQ(test_count_reports(out, 2002), 1) << out;
  char what[128];
  snprintf(what, sizeof what, "read_shmem on CPU %d: read 0x12345678, expected 0x%x",
           mp_glbldatap->selected_ids[0], mp_shm_pattern(1));
  EXPECT_NE(test_report_text(out, 2002).find(what), std::string::npos) << out;
  char where[128];
  snprintf(where, sizeof where, "on CPU %d, read cycle 2: wrong word 200 of chunk 1",
           mp_glbldatap->selected_ids[0]);
  EXPECT_NE(out.find(where), std::string::npos) << out;
  EXPECT_EQ(checked_lines(out), sorted({checked_text(0, 1, 0), checked_text(0, 2, 1),
                                        checked_text(1, 1, 1), checked_text(1, 2, 0)}))
      << out;
  EXPECT_EQ(0, mp_shm_kaltor_method_cleanup(-1));
}

// A chunk write that never stores the last word (the seam a fault
// injection swaps): the neighbour's wait reports the stall with where, what
// it read and awaited and whose word it is (6150) instead of spinning for
// ever, and the method fails; the owner's own check finds the word (2002).
void write_without_last_word(int ordinal, char* chunk, long words, uint32_t value) {
  mp_shm_write_chunk_words(ordinal, chunk, ordinal == 1 ? words - 1 : words, value);
}

// With a case time the rounds after the first (no sleeps) write the
// pattern and its complement in turn; one word written wrong in the first
// complemented round fails the case, and the rounds stop.
std::atomic<bool> g_spoiled{false};
void write_round_two_wrong(int ordinal, char* chunk, long words, uint32_t value) {
  mp_shm_write_chunk_words(ordinal, chunk, words, value);
  if (ordinal == 1 && value == ~mp_shm_pattern(1) && !g_spoiled.exchange(true))
    store_32(chunk + 4 * 300, value ^ 0x40u, release);
}

TEST(ShmRounds, CaseTimeRepeatsTheChecksAndAWrongWordInALaterRoundFails) {
  const int n = test_select_cpus(2);
  ASSERT_EQ(n, 2) << "needs two CPUs";
  {
    // The first round's two sleeps take 4 s; the rest of the case time
    // leaves room for a second round on a loaded machine (CI's unit tests
    // share their CPUs: 0.3 s was not always enough for the first round's
    // own work there).
    test_case_time time(5.5);
    test_case_log log;
    test_capture cap;
    ASSERT_EQ(0, mp_shm_kaltor_method_run(1, 5, 10)) << cap.text();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_GT(log[0].repeats, 1u);
    EXPECT_EQ(0, mp_shm_kaltor_method_cleanup(-1));
  }
  g_spoiled = false;
  mp_shm_write_chunk = write_round_two_wrong;
  test_case_time time(60);
  test_case_log log;
  test_capture cap;
  EXPECT_NE(0, mp_shm_kaltor_method_run(1, 5, 10));
  mp_shm_write_chunk = mp_shm_write_chunk_words;
  const std::string out = cap.text();
  EXPECT_GE(test_count_reports(out, 2002), 1) << out;
  char wrong[32];
  snprintf(wrong, sizeof wrong, "read 0x%x", ~mp_shm_pattern(1) ^ 0x40u);
  EXPECT_NE(test_report_text(out, 2002).find(wrong), std::string::npos) << out;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].result, KALTOR_CASE_FAILED);
  EXPECT_LE(log[0].repeats, 3u);
  EXPECT_EQ(0, mp_shm_kaltor_method_cleanup(-1));
}

TEST(ShmStall, ALastWordNeverWrittenReportsWhoWaitsForWhat) {
  const int n = test_select_cpus(2);
  ASSERT_EQ(n, 2) << "needs two CPUs";
  const long saved = mp_shm_stall_ms;
  mp_shm_stall_ms = 3000;  // the other ordinal's wait is sound
  mp_shm_write_chunk = write_without_last_word;
  test_capture cap;
  const int result = mp_shm_kaltor_method_run(1, 5, 10);
  mp_shm_write_chunk = mp_shm_write_chunk_words;
  mp_shm_stall_ms = saved;
  const std::string out = cap.text();
  EXPECT_NE(result, 0);
  ASSERT_EQ(test_count_reports(out, 6150), 1) << out;
  const int* ids = mp_glbldatap->selected_ids;
  char who[128], what[160];
  snprintf(who, sizeof who,
           "Stall in shmem_test : last word wait: ordinal 0 (CPU %d) saw no change for ", ids[0]);
  snprintf(what, sizeof what, " s at %p: read 0xffffffff, awaiting 0x%x from ordinal 1 (CPU %d)",
           static_cast<void*>(shmem_addr + 2 * chunk_size * 4 - 4), mp_shm_pattern(1), ids[1]);
  const std::string text = test_report_text(out, 6150);
  EXPECT_NE(text.find(who), std::string::npos) << text;
  EXPECT_NE(text.find(what), std::string::npos) << text;
  ASSERT_EQ(test_count_reports(out, 2002), 1) << out;
  char own[128];
  snprintf(own, sizeof own, "read_shmem on CPU %d: read 0xffffffff", ids[1]);
  EXPECT_NE(test_report_text(out, 2002).find(own), std::string::npos) << out;
  EXPECT_EQ(0, mp_shm_kaltor_method_cleanup(-1));
}

}  // namespace
