// The lock test's trace: every traced acquisition appends one entry under
// the lock, at the trace's tail, and moves the tail on. Where the entries
// lie in the lock page, what an entry holds, and the check of a round's
// trace once its workers are done with it.
#pragma once

#include <cstddef>
#include <cstdint>

// Lock page offsets. The lock word, the first entries and the spinners'
// loads share the page's first line; the holder record and the tail cell
// share a line of their own, which every waiter reads while the lock is
// busy: a store to either that the holder makes after its release (or a
// holder's release that overtakes them) then lands in a line the waiters
// hold, and shows. (In the lock word's own line, a tail store made just
// after the release would leave the store buffer with the release, and no
// CPU could see the two apart.)
constexpr int mp_sync_trace_head_offset = 32;
constexpr int mp_sync_record_offset = 4096;
constexpr int mp_sync_tail_offset = 4104;
// Entries 0 .. 507 lie from offset 32 up to the record's line, the rest
// from the line after it on.
constexpr uint64_t mp_sync_trace_low_slots = (mp_sync_record_offset - mp_sync_trace_head_offset) / 8;
constexpr int mp_sync_trace_high_offset = mp_sync_record_offset + 64;

// The address of entry k of the page's trace.
inline unsigned char* mp_sync_trace_slot(void* page, uint64_t k) {
  unsigned char* p = static_cast<unsigned char*>(page);
  return k < mp_sync_trace_low_slots
             ? p + mp_sync_trace_head_offset + 8 * k
             : p + mp_sync_trace_high_offset + 8 * (k - mp_sync_trace_low_slots);
}
// The entry number of a tail address, or UINT64_MAX when it is no entry's
// address (a tail gone astray).
uint64_t mp_sync_trace_index(const void* page, uint64_t address);
// The tail after an entry at address: the next entry's address.
inline uint64_t mp_sync_trace_next(const void* page, uint64_t address) {
  const uint64_t base = reinterpret_cast<uint64_t>(page);
  const uint64_t next = address + 8;
  return next == base + mp_sync_record_offset ? base + mp_sync_trace_high_offset : next;
}
// Bytes of a lock page whose trace holds entries entries.
size_t mp_sync_trace_page_bytes(uint64_t entries);

// An entry: the acquisition's iteration (1, 2, ... within the case, each
// worker counting its own) in the high word, cpuid * 65536 + start + 1 in
// the low word, so that a written entry is never zero and names who wrote
// it and when.
int64_t mp_sync_trace_entry(int cpuid, int start, uint32_t iteration);
inline uint32_t mp_sync_trace_iteration(int64_t e) {
  return static_cast<uint32_t>(static_cast<uint64_t>(e) >> 32);
}
inline int mp_sync_trace_cpu(int64_t e) {
  return static_cast<int>((static_cast<uint32_t>(e) - 1) >> 16);
}

// The check of a round's trace, by one thread while no worker appends: the
// tail must be an entry's address within the capacity, the entries before
// it must all be written, and each CPU's entries must carry its iterations
// first, first + 1, ... with none missing; the tail must stand after the
// round's acquisitions, expected (one entry each). Returns 1 when it is not
// so, and with report says so: 6000, then lines (6016) naming the entries
// that are all zero and the CPUs and iterations whose entries are missing.
int mp_sync_trace_check(void* page, uint64_t tail, uint64_t capacity, uint64_t expected,
                        uint32_t first, bool report);
