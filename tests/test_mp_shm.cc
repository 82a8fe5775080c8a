// The shared-memory method: its patterns and sizes, the segment's
// permissions and removal, a chunk with a wrong word, and cleanups.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "atomic_ops.h"
#include "kaltor.h"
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
TEST(ShmSetup, SegmentIsPrivateMarkedAndRemoved) {
  const int n = test_select_cpus(2);
  setup_shmem_test();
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

TEST(ShmSetup, CleanupWithoutARun) {
  EXPECT_EQ(0, mp_shm_kaltor_cleanup(-1));
  EXPECT_EQ(0, mp_shm_kaltor_cleanup(-1));
  EXPECT_EQ(shmem_id, -1);
}

// The real workers on every CPU: every chunk reads back intact.
TEST(ShmCase, AllCpusPass) {
  const int n = test_select_cpus(1024);
  EXPECT_EQ(0, mp_shm_kaltor_method_run(1, 5, 10));
  for (int k = 0; k < n; ++k)
    EXPECT_EQ(load_32(shmem_addr + (k + 1) * chunk_size * 4 - 4), mp_shm_pattern(k));
  EXPECT_EQ(0, mp_shm_kaltor_method_cleanup(-1));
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

}  // namespace
