// Tests of the memory-consistency framework: worked values, the exact memory
// images of the write, store-then-load and load routines, the detectors
// (missed value, time-out, store check) on faulty state built in real
// memory, the lock, the barrier and the console lock under real threads.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "mpcons_routines.h"
#include "test_mpcons_util_fixture.h"

namespace {

// GoogleTest builds a new fixture object and runs SetUp for each test, so a test starts from an
// environment of two CPUs whatever the one before selected. Tests that need another CPU count or a
// smaller cache call env.setup again, and the death tests do so inside the child process, where
// the change cannot reach later tests.
class MpconsUtil : public ::testing::Test {
 protected:
  void SetUp() override { env.setup(2); }
  mpcons_test_env env;
};

// A zeroed, page-aligned scratch region in shared test memory.
struct scratch {
  // Kept because mpcons_free derives the mapped length from the requested size, so the release has
  // to pass the same number as the allocation.
  size_t len;
  uint8_t* p;
  explicit scratch(size_t n = 8192) : len(n) {
    p = static_cast<uint8_t*>(mpcons_shmalloc(n));
  }
  // Does not run in a death test whose statement ends the child by exiting; there the mapping goes
  // with the process.
  ~scratch() { mpcons_free(p, len); }
};

// ---------------------------------------------------------------------------
// Worked values.
TEST_F(MpconsUtil, PatternsAndProgressWords) {
  // Columns are access width, ring id, ring size, the pattern the id waits for and the one it
  // hands on. Id 4 of 4 wraps to 1. Width 0 gives the word pattern. For bytes, the id's own value
  // is cut to 8 bits (257 gives 0x01, 256 gives 0x00) while the next value stays uncut (258, 257),
  // so a caller comparing the two must cut it first.
  struct {
    int w, id, n;
    uint32_t my, next;
  } rows[] = {
      {1, 4, 4, 0x04, 0x01},         {2, 1, 4, 0x0101, 0x0202},
      {8, 3, 4, 0x03030303, 0x04040404}, {4, 2, 2, 0x02020202, 0x01010101},
      {0, 2, 3, 0x02020202, 0x03030303}, {1, 257, 300, 0x01, 258},
      {1, 256, 300, 0x00, 257},
  };
  for (auto& r : rows) {
    EXPECT_EQ(cons_get_myval(r.w, r.id), r.my) << r.w << " " << r.id;
    EXPECT_EQ(cons_get_nextval(r.w, r.id, r.n), r.next) << r.w << " " << r.id;
  }
  // Nothing is read from the area, so it needs no initial value; the calls just compute addresses.
  // Id k has the 32-bit word at byte offset 4 * k: id 1's predecessor in a ring of 4 is id 4 at
  // offset 16, and id 255 has the last word of the 1024 bytes.
  uint8_t area[1024];
  EXPECT_EQ(cons_get_lastwrp(area, 1, 4), area + 16);  // id 4's word
  EXPECT_EQ(cons_get_lastwrp(area, 3, 4), area + 8);   // id 2's word
  EXPECT_EQ(cons_get_lastwrp(area, 1, 1), area + 4);   // its own
  EXPECT_EQ(cons_get_nextwrp(area, 3), area + 12);
  EXPECT_EQ(cons_get_nextwrp(area, 255), area + 1020);
}

TEST_F(MpconsUtil, SmallFormulas) {
  EXPECT_STREQ(display_mb(1000), "1000B");
  EXPECT_STREQ(display_mb(4096), "4KB");
  EXPECT_STREQ(display_mb(1536), "1.5KB");
  EXPECT_STREQ(display_mb(3u << 20), "3MB");
  EXPECT_STREQ(display_mb(5u << 19), "2.5MB");
  EXPECT_STREQ(display_size(1), "byte");
  EXPECT_STREQ(display_size(2), "hword");
  EXPECT_STREQ(display_size(4), "word");
  EXPECT_STREQ(display_size(8), "dword");
  EXPECT_STREQ(display_size(3), "unknown");
  EXPECT_STREQ(display_size(0), "unknown");
  // The result is the number of bits the value needs (4 and 7 give 3, 200 gives 8), with one
  // exception: 0 gives 2. The inputs sit on both sides of the powers of two, where an error of one
  // would show.
  const uint32_t idsize_in[] = {0, 1, 2, 3, 4, 7, 8, 15, 16, 31, 32, 63, 64, 127, 128, 200};
  const int idsize_out[] = {2, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8};
  for (size_t i = 0; i < std::size(idsize_in); ++i)
    EXPECT_EQ(get_idsize(idsize_in[i]), idsize_out[i]) << idsize_in[i];
  // The mask is the smallest run of low one bits that covers the value: 5 gives 7, 8 gives 15, and
  // 0 stays 0. The top-bit inputs check that building the mask does not overflow 32 bits.
  const uint32_t mask_in[] = {0, 1, 5, 8, 0x80000000u, 0xFFFFFFFFu};
  const uint32_t mask_out[] = {0, 1, 7, 15, 0xFFFFFFFFu, 0xFFFFFFFFu};
  for (size_t i = 0; i < std::size(mask_in); ++i) EXPECT_EQ(ran_getmask(mask_in[i]), mask_out[i]);
  // The second argument packs a shift count above a low byte. Here 5 << 2 is 0x14, and with 3 in
  // the low bits that makes 0x17. In the next check 1 << 8 falls outside the byte, so 0xFF is
  // left.
  EXPECT_EQ(cons_get_stbdata(5, (2 << 8) | 3), 0x17u);
  EXPECT_EQ(cons_get_stbdata(1, (8 << 8) | 0xFF), 0xFFu);
  EXPECT_EQ(cons_get_stwdata(1, (2 << 8) | 3, 0x12345), 0x40E12345u);
  uint8_t base[512];
  // Two slots of 64 bytes plus one step of 8 bytes: (3 - 1) * 64 + 1 * 8 = 136. The offset is then
  // wrapped in the 256-byte area, as the next check shows.
  EXPECT_EQ(cons_get_staddr(base, 1, 3, 64, 256), base + 136);
  EXPECT_EQ(cons_get_staddr(base, 40, 1, 64, 256), base + 64);  // 320 wraps in 256
  // The slot base of the list cases can be 2^31 - 1: unsigned wrap, no UB.
  EXPECT_EQ(cons_get_staddr(base, 0x7FFFFFFFu + 1u, 1, 1, 64), base + 0);
  // The mode is a sum of two switches: prefetch counts 1 and immediate counts 2, giving 2, 3 and 1
  // in the three checks below. The switches are globals, so their order of assignment here decides
  // what each call sees.
  immediate_enable = 1;
  prefetch_enable = 0;
  EXPECT_EQ(cons_get_mode(7), 2);
  prefetch_enable = 1;
  EXPECT_EQ(cons_get_mode(1), 3);
  immediate_enable = 0;
  EXPECT_EQ(cons_get_mode(1), 1);
  // The mask 7 alone would let 6 and 7 through, so the limit of 5 has to be enforced on top of it.
  // A thousand draws make a lapse very likely to show.
  for (uint32_t i = 0; i < 1000; ++i) EXPECT_LE(ran_getmax(5, 7), 5u);
}

// Expected routines are held in tables indexed by log2 of the width, and the four mode switches
// are taken from the bits of one counter, so all 16 combinations are covered. A new routine
// variant needs a table here and a place in the expected choice below.
TEST_F(MpconsUtil, SelectorsUnderEveryMode) {
  const cons_write_func_t wplain[4] = {cons_write_next_value_byte, cons_write_next_value_hword,
                                       cons_write_next_value_word, cons_write_next_value_dword};
  const cons_write_func_t watomic[4] = {
      cons_write_next_value_byte_atomic, cons_write_next_value_hword_atomic,
      cons_write_next_value_word_atomic, cons_write_next_value_dword_atomic};
  const cons_write_func_t wbytes[4] = {
      cons_write_next_value_byte_by_bytes, cons_write_next_value_hword_by_bytes,
      cons_write_next_value_word_by_bytes, cons_write_next_value_dword_by_bytes};
  const cons_wait_func_t vplain[4] = {cons_wait_for_myvalue_byte, cons_wait_for_myvalue_hword,
                                      cons_wait_for_myvalue_word, cons_wait_for_myvalue_dword};
  const cons_wait_func_t vbytes[4] = {
      cons_wait_for_myvalue_byte_by_bytes, cons_wait_for_myvalue_hword_by_bytes,
      cons_wait_for_myvalue_word_by_bytes, cons_wait_for_myvalue_dword_by_bytes};
  const cons_wait_func_t vpf[4] = {cons_wait_for_myvalue_byte_pf, cons_wait_for_myvalue_hword_pf,
                                   cons_wait_for_myvalue_word_pf, cons_wait_for_myvalue_dword_pf};
  const cons_wait_func_t vbpf[4] = {
      cons_wait_for_myvalue_byte_by_bytes_pf, cons_wait_for_myvalue_hword_by_bytes_pf,
      cons_wait_for_myvalue_word_by_bytes_pf, cons_wait_for_myvalue_dword_by_bytes_pf};
  const int widths[] = {1, 2, 4, 8, 0, 3};
  // Widths 0 and 3 are not real access sizes; the selectors fall back to the doubleword routine
  // for them. This differs from cons_get_myval, where width 0 gives a word pattern.
  const int index[] = {0, 1, 2, 3, 3, 3};
  for (int mode = 0; mode < 16; ++mode) {
    atomic_mode = mode & 1;
    byte_mode = (mode >> 1) & 1;
    prefetch_enable = (mode >> 2) & 1;
    immediate_enable = (mode >> 3) & 1;
    for (size_t k = 0; k < std::size(widths); ++k) {
      int i = index[k];
      // Atomic mode takes precedence over byte mode for the writes, so with both set the atomic
      // routine is expected.
      cons_write_func_t ww = atomic_mode ? watomic[i] : byte_mode ? wbytes[i] : wplain[i];
      // The waits have no atomic variant: prefetch and byte mode choose among four tables, and
      // atomic mode must make no difference. Immediate mode must change neither the wait nor the
      // write.
      cons_wait_func_t wv = prefetch_enable ? (byte_mode ? vbpf[i] : vpf[i])
                                            : (byte_mode ? vbytes[i] : vplain[i]);
      EXPECT_EQ(cons_get_write_func(widths[k]), ww) << "mode " << mode << " w " << widths[k];
      EXPECT_EQ(cons_get_wait_func(widths[k]), wv) << "mode " << mode << " w " << widths[k];
    }
    // The two byte-store, byte-load routines are the same in every mode, since byte mode has no
    // wider access to split there. The routines below with a wider load do follow byte mode.
    EXPECT_EQ(cons_get_st1b_ld1b_func(), cons_st1b_ld1b);
    EXPECT_EQ(cons_get_st2b_ld2b_func(), cons_st2b_ld2b);
    EXPECT_EQ(cons_get_st2b_ld1h_func(), byte_mode ? cons_st2b_ld1h_by_bytes : cons_st2b_ld1h);
    EXPECT_EQ(cons_get_st2d_ld4w_func(), byte_mode ? cons_st2d_ld4w_by_bytes : cons_st2d_ld4w);
    EXPECT_EQ(cons_get_load_func(1), byte_mode ? loadp_by_bytes : loadp);
  }
}

// ---------------------------------------------------------------------------
// Memory images of the write routines: big-endian, exact width, progress
// word after.
TEST_F(MpconsUtil, WriteRoutinesStoreTheBigEndianImage) {
  struct row {
    cons_write_func_t f;
    int width;
  } rows[] = {
      {cons_write_next_value_byte, 1},          {cons_write_next_value_hword, 2},
      {cons_write_next_value_word, 4},          {cons_write_next_value_dword, 8},
      {cons_write_next_value_byte_atomic, 1},   {cons_write_next_value_hword_atomic, 2},
      {cons_write_next_value_word_atomic, 4},   {cons_write_next_value_dword_atomic, 8},
      {cons_write_next_value_byte_by_bytes, 1}, {cons_write_next_value_hword_by_bytes, 2},
      {cons_write_next_value_word_by_bytes, 4}, {cons_write_next_value_dword_by_bytes, 8},
  };
  scratch s;
  for (auto& r : rows) {
    // The 0xEE filling acts as a guard on both sides of the target at offset 8. The widest store
    // ends at offset 15, so its upper guard byte at 16 is still inside the 32 filled bytes; the
    // progress word at 64 lies outside them.
    std::memset(s.p, 0xEE, 32);
    uint32_t* progress = reinterpret_cast<uint32_t*>(s.p + 64);
    *progress = 0;
    // The value is cut to the width under test, so the expected bytes are its big-endian image. A
    // doubleword routine still takes a 32-bit value and stores it in both halves, which is why
    // bytes 8 to 11 and 12 to 15 are each compared with the same four bytes.
    const uint32_t v = r.width == 1 ? 0x44 : r.width == 2 ? 0x1122 : 0x11223344;
    r.f(s.p + 8, v, progress, 0xABCD);
    const uint8_t be4[4] = {0x11, 0x22, 0x33, 0x44};
    const uint8_t be2[2] = {0x11, 0x22};
    if (r.width == 1) {
      EXPECT_EQ(s.p[8], 0x44);
    } else if (r.width == 2) {
      EXPECT_EQ(std::memcmp(s.p + 8, be2, 2), 0);
    } else {
      EXPECT_EQ(std::memcmp(s.p + 8, be4, 4), 0);
      if (r.width == 8) {
        EXPECT_EQ(std::memcmp(s.p + 12, be4, 4), 0);
      }
    }
    EXPECT_EQ(s.p[7], 0xEE);
    EXPECT_EQ(s.p[8 + r.width], 0xEE) << "width " << r.width << " wrote past its bytes";
    EXPECT_EQ(*progress, 0xABCDu);
  }
  // The worked example: the pattern of id 5 in a doubleword, progress 9.
  std::memset(s.p, 0, 16);
  uint32_t word = 0;
  cons_write_next_value_dword_by_bytes(s.p, cons_get_myval(8, 5), &word, 9);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(s.p[i], 5);
  EXPECT_EQ(word, 9u);
}

TEST_F(MpconsUtil, RawLoadsJoinBigEndian) {
  scratch s;
  const uint8_t img[8] = {0, 0, 0, 1, 0, 0, 0, 2};  // doubleword holding 1 then 2
  std::memcpy(s.p, img, 8);
  uint32_t out = 0;
  // loadd returns the first word of the doubleword and passes the second through the pointer. The
  // output is set back to 0 before the by-bytes variant, so that its own write is what the check
  // sees.
  EXPECT_EQ(loadd(&out, s.p), 1u);
  EXPECT_EQ(out, 2u);
  out = 0;
  EXPECT_EQ(loadd_by_bytes(&out, s.p), 1u);
  EXPECT_EQ(out, 2u);
  const uint8_t w[4] = {0x12, 0x34, 0x56, 0x78};
  std::memcpy(s.p + 16, w, 4);
  EXPECT_EQ(loadp(s.p + 16), 0x12345678u);
  EXPECT_EQ(loadp_by_bytes(s.p + 16), 0x12345678u);
}

TEST_F(MpconsUtil, StoreThenLoadPassesAndLeavesTheImage) {
  scratch s;
  cons_st2b_ld1h(s.p, 0x12, 0x34);
  EXPECT_EQ(s.p[0], 0x12);
  EXPECT_EQ(s.p[1], 0x34);
  cons_st2b_ld1h_by_bytes(s.p + 2, 0x05, 0xF9);  // "MP Cons7", n = 2, id 1, step 1
  EXPECT_EQ(s.p[2], 0x05);
  EXPECT_EQ(s.p[3], 0xF9);
  cons_st2b_ld2b(s.p + 8, s.p + 9, 0x1AB, 0x2CD);  // cut to bytes
  EXPECT_EQ(s.p[8], 0xAB);
  EXPECT_EQ(s.p[9], 0xCD);
  // Both variants must leave the same image. Each doubleword holds the complement of a value
  // followed by the value: 0 gives FFFFFFFF 00000000, and 7 gives FFFFFFF8 00000007. The area is
  // cleared first so the second routine cannot pass on the first one's bytes.
  for (auto f : {cons_st2d_ld4w, cons_st2d_ld4w_by_bytes}) {
    std::memset(s.p + 64, 0, 64);
    f(s.p + 64, s.p + 96, 0, 7);
    const uint8_t a1[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    const uint8_t a2[8] = {0xFF, 0xFF, 0xFF, 0xF8, 0, 0, 0, 7};
    EXPECT_EQ(std::memcmp(s.p + 64, a1, 8), 0);
    EXPECT_EQ(std::memcmp(s.p + 96, a2, 8), 0);
  }
  cons_st1b_ld1b(s.p + 200, 0x7F);
  EXPECT_EQ(s.p[200], 0x7F);
}

TEST_F(MpconsUtil, StoreCheckReportsAnotherValueRead) {
  // A failed check ends the process, so it runs in a child created by EXPECT_EXIT. That macro
  // matches standard error, hence the redirection as the first statement. Thread 0 in the header
  // is the ring id of a thread outside any ring.
  EXPECT_EXIT(
      {
        mpcons_output_to_stderr();
        scratch s;
        cons_st1b_ld1b(s.p, 0x1FF);  // reads back 0xFF, 0x1FF expected
      },
      ::testing::ExitedWithCode(1),
      "CPU [0-9]+ \\(thread 0\\) reports:[^\n]*\n[^\n]*6125 Store check failed at 0x[0-9a-f]+: expected 0x1ff, "
      "read 0xff");
}

// The store check's comparison: a value read back one off in any byte of
// the 32-bit word, larger or smaller, is reported with both values; only
// the value stored passes.
TEST_F(MpconsUtil, StoreCheckTakesOnlyTheValueStored) {
  constexpr uint32_t stored = 0x5A5A5A5Au;
  for (int k = 0; k < 4; ++k) {
    for (int delta : {1, -1}) {
      // Converting -1 << (8 * k) to unsigned makes the addition subtract modulo 2^32. Every byte
      // is 0x5A, so no carry or borrow spreads: for k = 3 the values are 0x5B5A5A5A and
      // 0x595A5A5A, and exactly one byte differs.
      const uint32_t read = stored + static_cast<uint32_t>(delta * (1 << (8 * k)));
      SCOPED_TRACE("byte " + std::to_string(k) + (delta > 0 ? " one larger" : " one smaller"));
      char want[96];
      snprintf(want, sizeof want, " 6125 Store check failed at 0x[0-9a-f]+: expected 0x%x, read 0x%x",
               stored, read);
      EXPECT_EXIT(
          {
            mpcons_output_to_stderr();
            uint32_t word = read;
            mpcons_impl::check_store(&word, stored, read);
          },
          ::testing::ExitedWithCode(1), want);
    }
  }
  uint32_t word = stored;
  // Runs in the test process itself: a report here would end the whole test program, so coming
  // back is the check.
  mpcons_impl::check_store(&word, stored, stored);  // returns
}

// The expression allows nothing between the trap line, the header 2116 and the report 6125, which
// pins their order: the trap must come before any printing, while the state is closest to the
// failure. Without trigger_enable set no trap line would be expected.
TEST_F(MpconsUtil, StoreCheckRaisesTheTriggerFirst) {
  EXPECT_EXIT(
      {
        mpcons_output_to_stderr();
        mpcons_install_trap_marker();
        trigger_enable = 1;
        uint32_t word = 0;
        cons_check_store(&word, 1, 2);
      },
      ::testing::ExitedWithCode(1), "TRAP 0x71\n[^\n]*2116[^\n]*\n[^\n]*6125");
}

// ---------------------------------------------------------------------------
// Regions.
TEST_F(MpconsUtil, MappedLengths) {
  // The length is rounded up to the next page boundary strictly above the request, so an exact
  // multiple gets one page more and a request of 0 still maps one. With 4096-byte pages, 4096
  // gives 8192 and so does 4097.
  const size_t page = static_cast<size_t>(getpagesize());
  EXPECT_EQ(mpcons_mapped_length(1024), page);
  EXPECT_EQ(mpcons_mapped_length(page), 2 * page);
  EXPECT_EQ(mpcons_mapped_length(0), page);
  EXPECT_EQ(mpcons_mapped_length(page + 1), 2 * page);
  // A request of one page maps two; freeing it with the same size gives
  // both back, so no case leaves a page behind.
  uint8_t* a = static_cast<uint8_t*>(mpcons_shmalloc(page));
  // Writing the last byte of the second page would fault if just one page had been mapped.
  a[2 * page - 1] = 1;
  mpcons_free(a, page);
  // msync fails with -1 on an unmapped range, which makes it a probe for mappings that does not
  // fault. Both pages are probed separately, as a release of one page would leave the other.
  EXPECT_EQ(msync(a, page, MS_ASYNC), -1);
  EXPECT_EQ(msync(a + page, page, MS_ASYNC), -1);
}

TEST_F(MpconsUtil, AllocationReportsTheRequestedSize) {
  test_capture cap;
  void* a = mpcons_shmalloc(1000);
  mpcons_free(a, 1000);
  EXPECT_NE(cap.text().find("MPCons memory allocation requested for size=1000\n"),
            std::string::npos)
      << cap.text();
}

TEST_F(MpconsUtil, PrivateMemoryIsCongruentToTheHint) {
  // The cache size of 4 MiB. An address equal to the hint modulo this size has the same offset
  // within a cache-sized block, which is the property checked for each hint.
  const uintptr_t k = 4u << 20;
  scratch hint_region;
  for (uintptr_t off : {uintptr_t{0}, uintptr_t{100}, k - 8}) {
    // The offset is reduced to its place in a page, so the hint stays within the two-page region:
    // k - 8 becomes 4088.
    const uint8_t* hint = hint_region.p + (off % 4096);
    uint8_t* p = static_cast<uint8_t*>(cons_getprivatemem(100, hint));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % k, reinterpret_cast<uintptr_t>(hint) % k);
    // Between one and two cache sizes into a region of 8 MiB and a page:
    // the bytes from one cache size before it to the region's end are mapped.
    EXPECT_EQ(msync(reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(p) - k) & ~uintptr_t{4095}),
                    4096, MS_ASYNC),
              0);
    p[0] = 1;
    p[99] = 1;
    // The release gets just the address that was handed out, which lies well inside the mapping,
    // so the region's start and length must be recovered by the routine itself.
    cons_freeprivatemem(p);
    EXPECT_EQ(msync(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{4095}),
                    4096, MS_ASYNC),
              -1)
        << "private region not released";
  }
}

// ---------------------------------------------------------------------------
// The lock.
TEST_F(MpconsUtil, LockOnAFreeByteAndOnAHeldOne) {
  // Byte 0 is the lock, 0xFF while held, and byte 1 is the low byte of the holder's identity:
  // 0x1234 leaves 0x34, and -1 leaves 0xFF. A return of 0 means taken and 1 means timed out;
  // unlocking clears both bytes.
  alignas(2) uint8_t lock[2] = {0, 0};
  EXPECT_EQ(mpcons_lock(lock, 0x1234, 60, 100), 0);
  EXPECT_EQ(lock[0], 0xFF);
  EXPECT_EQ(lock[1], 0x34);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(mpcons_lock(lock, -1, 1, 1000), 1);  // held for ever
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(s, 1.0);
  // The upper bound is loose on purpose of load on the machine; the lower one is the real
  // condition, since the call may not give up before its one second.
  EXPECT_LT(s, 10.0);
  mpcons_unlock(lock);
  EXPECT_EQ(lock[0], 0);
  EXPECT_EQ(lock[1], 0);
  EXPECT_EQ(mpcons_lock(lock, -1, 60, 100), 0);
  EXPECT_EQ(lock[1], 0xFF);  // identity -1
}

// Only an odd flag, that is bit 0, raises the trap. There is no result to compare: the test passes
// when both calls return.
TEST_F(MpconsUtil, TriggerWithAnEvenFlagDoesNothing) {
  trigger(0);
  trigger(2);
  SUCCEED();
}

// ---------------------------------------------------------------------------
// Console output.
TEST_F(MpconsUtil, MessageKindsMapToTypes) {
  EXPECT_EQ(display_msgtype(0, 1, 0), 4);
  EXPECT_EQ(display_msgtype(1, 1, 0), 3);
  EXPECT_EQ(display_msgtype(2, 1, 0), 2);
  EXPECT_EQ(display_msgtype(3, 1, 0), 7);
  // Kind 5 is outside the four mapped kinds; it ends the process with 6121 naming the kind instead
  // of printing the message.
  EXPECT_EXIT(
      {
        mpcons_output_to_stderr();
        mp_printf(5, 0, "never");
      },
      ::testing::ExitedWithCode(1), "2116 CPU [0-9]+ \\(thread 0\\)[^\n]*\n[^\n]*6121[^\n]*5");
}

TEST_F(MpconsUtil, DumplineShowsTheWholeLine) {
  scratch s;
  for (int i = 0; i < 64; ++i) s.p[64 + i] = static_cast<uint8_t>(i);
  test_capture cap;
  // The address is 37 bytes into the line, so the dump has to round down to the line start at
  // offset 64. The bytes hold their own index, which shows both the starting point and the
  // big-endian order of the words.
  dumpline(s.p + 64 + 37, tstdatap);
  std::string t = cap.text();
  std::ostringstream line;
  line << "2115 Cache line at 0x" << std::hex << reinterpret_cast<uintptr_t>(s.p + 64);
  EXPECT_NE(t.find(line.str()), std::string::npos) << t;
  EXPECT_NE(t.find(" 00010203 04050607 08090a0b"), std::string::npos) << t;
  EXPECT_NE(t.find(" 3c3d3e3f"), std::string::npos) << t;
  std::smatch m;
  std::regex words("(( [0-9a-f]{8}){16})\n");
  EXPECT_TRUE(std::regex_search(t, m, words)) << t;
  // The dump prints under the console lock; a lock left held would block the next thread that
  // prints.
  EXPECT_EQ(load_8(&shmemp->printf_lock), 0);  // freed
}

// Every report of a worker comes right after its own header, which names
// the CPU the worker is bound to and its ring id.
TEST_F(MpconsUtil, TwoWorkersPrintingAtOnceNeverInterleave) {
  std::vector<int> cpus = mpcons_test_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  test_capture cap;
  const int per_thread = 400;
  auto body = [&](int w) {
    platform_set_affinity(&cpus[w], 1);
    // The ring id belongs to the thread, so both workers can set it at once and each header shows
    // the id of the thread that printed it.
    mpcons_ring_id = w + 1;
    for (int i = 0; i < per_thread; ++i) mp_printf(0, 0, "worker %d message %d", w, i);
  };
  std::thread a(body, 0), b(body, 1);
  a.join();
  b.join();
  int headers = 0, messages = 0;
  std::string header;  // the text of the header waiting for its message
  // Reports are read in output order as strict pairs. A header must find no other header waiting,
  // and a message must find one, so a report of the other worker slipped between them fails at
  // that spot.
  for (const test_report& r : test_reports(cap.text())) {
    if (r.number == 2116) {
      ASSERT_TRUE(header.empty()) << "a header was followed by another header: " << r.text;
      header = r.text;
      headers++;
    } else if (r.text.rfind("worker ", 0) == 0) {
      ASSERT_FALSE(header.empty()) << "a message without its header: " << r.text;
      // The worker number is the character right after the seven of "worker ", which works because
      // there are just workers 0 and 1. It selects the CPU and ring id the waiting header must
      // name.
      const int w = r.text[7] - '0';
      EXPECT_EQ(header, "CPU " + std::to_string(cpus[w]) + " (thread " + std::to_string(w + 1) +
                            ") reports:");
      header.clear();
      messages++;
    }
  }
  EXPECT_EQ(headers, 2 * per_thread);
  EXPECT_EQ(messages, 2 * per_thread);
}

// A worker that may run on several CPUs names the one it is on.
TEST_F(MpconsUtil, HeaderOfAnUnboundWorkerNamesACpuOfItsSet) {
  std::vector<int> cpus = mpcons_test_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  test_capture cap;
  std::thread t([&] {
    // With two CPUs allowed, the scheduler decides where the thread runs, so the check below
    // accepts either.
    platform_set_affinity(cpus.data(), 2);
    mpcons_ring_id = 7;
    mp_printf(0, 0, "unbound");
  });
  t.join();
  const std::string text = test_report_text(cap.text(), 2116);
  int cpu = -1, id = -1;
  ASSERT_EQ(sscanf(text.c_str(), "CPU %d (thread %d) reports:", &cpu, &id), 2) << text;
  EXPECT_TRUE(cpu == cpus[0] || cpu == cpus[1]) << text;
  EXPECT_EQ(id, 7);
  EXPECT_EQ(mpcons_ring_id, 0);  // the test's own thread is outside any ring
}

// ---------------------------------------------------------------------------
// Iteration reports.
TEST_F(MpconsUtil, ReportsKeepTheirFirstSizeTextAndTheirEnds) {
  // An address that is formatted but not accessed, fixed so the printed ranges can be written out
  // below.
  uint8_t* start = reinterpret_cast<uint8_t*>(0x10000000);
  test_capture cap;
  cons_info1(1, 4, start, 4096, 1, 0);
  // Reverse mode over 8 MiB: 0x10000000 - 0x800000 + 4 = 0xf800004. Forward, the last 4-byte
  // access of 4096 bytes is at start + 4092, which prints as 0x10000ffc.
  cons_info1(1, 4, start, 8 << 20, 1, 1);
  // The first argument decides about the second report: the call with 1 prints 2129 and 2130, the
  // call with 2 prints 2129 alone, hence the counts of two and one.
  cons_info5(1, 0, start, 4096, 7, 3);
  cons_info5(2, 0, start, 4096, 7, 3);
  std::string t = cap.text();
  EXPECT_NE(t.find("from 0x10000000 to 0x10000ffc, test memory 4KB"), std::string::npos) << t;
  // Reverse mode ends below the start; the first call's size text stays.
  EXPECT_NE(t.find("from 0x10000000 to 0xf800004, test memory 4KB"), std::string::npos) << t;
  EXPECT_EQ(test_count_reports(t, 2129), 2) << t;
  EXPECT_EQ(test_count_reports(t, 2130), 1) << t;
}

// Seeds above 2^31 are shown as the unsigned number mpcons_seed accepts.
TEST_F(MpconsUtil, ReproduceHintsShowTheSeedUnsigned) {
  uint8_t* start = reinterpret_cast<uint8_t*>(0x10000000);
  test_capture cap;
  // As a signed int this seed is -1294967296; a signed format would print a number that does not
  // reproduce the list. The -1 below is the extreme case and must appear as 4294967295.
  cons_info5(1, 0, start, 4096, static_cast<int>(3000000000u), 3);
  cons_info6(1, 0, start, start + 64, 4096, -1, 3);
  const std::string t = cap.text();
  EXPECT_EQ(test_report_text(t, 2129).rfind("Random list (seed 3000000000, 3 links)", 0), 0u) << t;
  EXPECT_NE(test_report_text(t, 2130).find("mpcons_seed=3000000000,"), std::string::npos) << t;
  EXPECT_NE(test_report_text(t, 2132).find("mpcons_seed=4294967295)"), std::string::npos) << t;
}

// ---------------------------------------------------------------------------
// Cache validation.
TEST_F(MpconsUtil, CacheValidationTellsAStaleValueFromAGoodOne) {
  env.setup(2, 256 << 10, 64);  // a small cache keeps the sweep short
  scratch s;
  store_32(s.p, 0x05050505);
  {
    test_capture cap;
    validate_cache_data(s.p, 0x05050505, 4, tstdatap);
    std::string t = cap.text();
    EXPECT_NE(t.find(" 2138 "), std::string::npos) << t;
    EXPECT_NE(t.find(" 2141 "), std::string::npos) << t;
    EXPECT_EQ(t.find(" 2139 "), std::string::npos) << t;
  }
  {
    test_capture cap;
    // The location still holds 0x05 bytes, so an expected 0x06 forces the mismatch path: 2139 and
    // 2140 appear, and 2141, the report of the matching case above, must not.
    validate_cache_data(s.p, 0x06, 1, tstdatap);
    std::string t = cap.text();
    EXPECT_NE(t.find(" 2138 "), std::string::npos) << t;
    EXPECT_NE(t.find("expected 0x6, read 0x5"), std::string::npos) << t;
    EXPECT_NE(t.find(" 2139 "), std::string::npos) << t;
    EXPECT_NE(t.find(" 2140 "), std::string::npos) << t;
    EXPECT_EQ(t.find(" 2141 "), std::string::npos) << t;
  }
  // Width 8 is not accepted by the validation and ends the process with 6137.
  EXPECT_EXIT(
      {
        mpcons_output_to_stderr();
        validate_cache_data(s.p, 0, 8, tstdatap);
      },
      ::testing::ExitedWithCode(1), " 6137 ");
}

// ---------------------------------------------------------------------------
// The waits and their detectors.

TEST_F(MpconsUtil, EveryWaitReturnsOnAPresentValue) {
  scratch s;
  for (int i = 0; i < 16; ++i) {
    const int w = mpcons_test_widths[i];
    const uint32_t my = cons_get_myval(w, 3);
    std::memset(s.p, 3, 8);
    uint32_t progress = 0;
    // Both ways into a wait with the value present: first the predecessor seems not to have
    // reached the step, then it has. The second must not be taken for a missed value, because the
    // value itself decides before the progress does.
    mpcons_test_waits[i](s.p, my, &progress, 1, 2);  // progress below the step
    progress = 5;
    mpcons_test_waits[i](s.p, my, &progress, 5, 2);  // value there, progress at the step
  }
}

TEST_F(MpconsUtil, MissedValueThatIsThereAtTheReReadPassesSilently) {
  scratch s;
  std::memset(s.p, 3, 8);
  test_capture cap;
  // A wait can read the location just before the value lands and the progress word just after. The
  // detector therefore reads the location again, and finding the value there it must return
  // without a report; otherwise this call would end the test program.
  for (int w : {1, 2, 4, 8}) cons_missed_myid(s.p, cons_get_myval(w, 3), w, 10, 10);
  EXPECT_EQ(cap.text(), "");
}

// Predecessor's progress shows the step, the location lacks the value: every
// wait routine reports 6123 after the trigger and the cache validation, dumps
// two lines and ends with status 1.
TEST_F(MpconsUtil, MissedValueIsReported) {
  for (int i = 0; i < 16; ++i) {
    const int w = mpcons_test_widths[i];
    // In the expected text, .* runs across lines and so fixes the order of the reports, while
    // [^\n]* keeps a match inside one report. The alternatives 2, 202 and 2020202 are id 2's
    // pattern at byte, halfword and word width; a doubleword shows its first word.
    EXPECT_EXIT(
        {
          mpcons_output_to_stderr();
          mpcons_install_trap_marker();
          env.setup(2, 256 << 10, 64);
          trigger_enable = 1;
          cons_fail_pause_seconds = 0;
          scratch s;
          std::memset(s.p, 1, 8);  // still id 1's pattern: id 2 missed it
          uint32_t progress = 7;
          mpcons_test_waits[i](s.p, cons_get_myval(w, 2), &progress, 7, 2);
        },
        ::testing::ExitedWithCode(1),
        "TRAP 0x71\n.* 2138 .* 2139 .* 6123 Missed value at 0x[0-9a-f]+: expected "
        "0x(2|202|2020202), read 0x(1|101|1010101) \\((byte|hword|word|dword) access\\), "
        "predecessor progress 7 at step 7;[^\n]*\n.* 2115 .* 2115 ")
        << "routine " << i;
  }
}

TEST_F(MpconsUtil, MissedValueOfADoublewordShowsItsFirstHalf) {
  EXPECT_EXIT(
      {
        mpcons_output_to_stderr();
        env.setup(2, 256 << 10, 64);
        cons_fail_pause_seconds = 0;
        scratch s;
        std::memset(s.p, 2, 4);      // first half: my value
        std::memset(s.p + 4, 1, 4);  // second half: another
        uint32_t progress = 3;
        cons_wait_for_myvalue_dword(s.p, 0x02020202, &progress, 3, 2);
      },
      ::testing::ExitedWithCode(1), "6123 [^\n]*expected 0x2020202, read 0x2020202 \\(dword");
}

TEST_F(MpconsUtil, MissedValueSleepsBeforeItEnds) {
  // The clock starts in the parent, and EXPECT_EXIT returns after the child has ended, so the
  // measured time includes the two-second pause. The zeroed scratch region lacks the value 2 while
  // progress is at the step, which leads to the report at once.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        mpcons_output_to_stderr();
        env.setup(2, 256 << 10, 64);
        cons_fail_pause_seconds = 2;
        scratch s;
        uint32_t progress = 1;
        cons_wait_for_myvalue_byte(s.p, 2, &progress, 1, 2);
      },
      ::testing::ExitedWithCode(1), " 6123 ");
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
}

// A location that never receives its value and a predecessor that never
// passes it: 6124 after 6 x n seconds and the spin budgets (n = 1: 6 s).
TEST_F(MpconsUtil, TimeOutIsReportedAfterSixSecondsPerThread) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        test_deadline deadline(30, "the wait's 6 s time-out");
        mpcons_output_to_stderr();
        mpcons_install_trap_marker();
        env.setup(2, 256 << 10, 64);
        trigger_enable = 1;
        cons_fail_pause_seconds = 0;
        scratch s;
        std::memset(s.p, 1, 8);
        uint32_t progress = 0;
        cons_wait_for_myvalue_word_by_bytes_pf(s.p, 0x02020202, &progress, 1, 1);
      },
      ::testing::ExitedWithCode(1),
      "TRAP 0x71\n.* 2138 .* 2141 [^\n]*expected 0x1010101: first 0x1010101, second 0x1010101"
      ".* 6124 Time-out after 6 s waiting at 0x[0-9a-f]+ \\(word access\\): predecessor "
      "progress 0 at step 1, [^\n]*\n.* 2115 ");
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(s, 6.0);
  EXPECT_LT(s, 60.0);
}

// ---------------------------------------------------------------------------
// Real hand-offs between two threads on two CPUs through the wait and write
// routines, in every mode: no report, every location back to id 1.
TEST_F(MpconsUtil, TwoThreadRingPassesInEveryMode) {
  std::vector<int> cpus = mpcons_test_cpus();
  scratch mem(64 << 10);
  scratch progress_area(1024);
  for (int mode = 0; mode < 8; ++mode) {
    atomic_mode = mode & 1;
    byte_mode = (mode >> 1) & 1;
    prefetch_enable = (mode >> 2) & 1;
    for (int w : {1, 2, 4, 8}) {
      // Memory starts with id 1's pattern, so id 1 can begin and id 2 has to wait for it. The
      // progress words must go back to 0 for each width: a count left from the byte run, 65536,
      // would make the predecessor seem past every step and turn an ordinary wait into a missed
      // value.
      std::memset(mem.p, 1, mem.len);
      std::memset(progress_area.p, 0, 1024);
      cons_wait_func_t wait = cons_get_wait_func(w);
      cons_write_func_t write = cons_get_write_func(w);
      const int count = static_cast<int>(mem.len) / w;
      auto body = [&](int id) {
        // With fewer CPUs than workers the thread stays unbound; the hand-offs must still pass,
        // though they then may not cross CPUs.
        if (static_cast<int>(cpus.size()) > id - 1) platform_set_affinity(&cpus[id - 1], 1);
        void* own = cons_get_nextwrp(progress_area.p, id);
        void* pred = cons_get_lastwrp(progress_area.p, id, 2);
        uint32_t my = cons_get_myval(w, id), next = cons_get_nextval(w, id, 2);
        // Steps are numbered from 1, since a progress word of 0 means nothing has been written. Id
        // 1 turns a location from 1 to 2 and id 2 turns it back, so after both have finished each
        // byte is 1 again.
        for (int k = 0; k < count; ++k) {
          wait(mem.p + k * w, my, pred, static_cast<uint32_t>(k + 1), 2);
          write(mem.p + k * w, next, own, static_cast<uint32_t>(k + 1));
        }
      };
      std::thread a(body, 1), b(body, 2);
      a.join();
      b.join();
      for (size_t i = 0; i < mem.len; ++i) ASSERT_EQ(mem.p[i], 1) << "mode " << mode << " w " << w;
    }
  }
}

// ---------------------------------------------------------------------------
// Thread count and barrier.
TEST_F(MpconsUtil, ThreadCount) {
  env.setup(3);
  EXPECT_EQ(get_numthreads(2, 1024, tstdatap), 3);
  env.setup(10);
  {
    test_capture cap;
    // The case's maximum caps the count, and the global numcpus is lowered with it, so code that
    // reads the global agrees with the returned value.
    EXPECT_EQ(get_numthreads(2, 8, tstdatap), 8);
    EXPECT_EQ(numcpus, 8);
    EXPECT_EQ(test_report_text(cap.text(), 4101),
              "Thread count limited to 8: this case cannot use 9 or more (10 CPUs selected)")
        << cap.text();
  }
  // One selected CPU is below the minimum of 2, which cannot be adjusted, so the process ends with
  // 4100.
  env.setup(1);
  EXPECT_EXIT(
      {
        mpcons_output_to_stderr();
        get_numthreads(2, 1024, tstdatap);
      },
      ::testing::ExitedWithCode(1), "4100 [^\n]*2");
}

TEST_F(MpconsUtil, BarrierOfOneReturnsAtOnce) {
  // A single participant has nobody to wait for; the slot's arrival count and mask must be 0
  // afterwards.
  barrier(5, 1);
  EXPECT_EQ(load_32(&shmemp->slots[5].arrived), 0u);
  EXPECT_EQ(load_32(&shmemp->slots[5].arrived_mask), 0u);
}

TEST_F(MpconsUtil, TwoThreadsAlternatingBarriersNeverDeadlock) {
  std::vector<int> cpus = mpcons_test_cpus();
  const int iterations = 50000;
  std::atomic<int> done{0};
  auto body = [&](int w) {
    if (static_cast<int>(cpus.size()) > w) platform_set_affinity(&cpus[w], 1);
    // Two slots are used in turn, as a thread leaving barrier 2 may reach barrier 3 and come back
    // to 2 while its partner is still on the way out. Many short rounds give that overlap a chance
    // to occur.
    for (int i = 0; i < iterations; ++i) {
      barrier(2, 2);
      barrier(3, 2);
    }
    done.fetch_add(1);
  };
  std::thread a(body, 0), b(body, 1);
  a.join();
  b.join();
  EXPECT_EQ(done.load(), 2);
  // Whatever the order of leaving, the arrival counts must be back at 0 and the barrier lock free,
  // or the next use of a slot would start with a false count.
  for (int k = 0; k < 10; ++k) EXPECT_EQ(load_32(&shmemp->slots[k].arrived), 0u);
  EXPECT_EQ(load_8(&shmemp->barrier_lock), 0);
}

}  // namespace
