// The lock test's trace: entry addresses in the lock page, entry values,
// and the check of a round's trace, which names the entries that are all
// zero and the CPUs and iterations whose entries are missing.
#include "mp_sync_trace.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kaltor_msg.h"
#include "mp_sync_class.h"
#include "zeltest.h"

uint64_t mp_sync_trace_index(const void* page, uint64_t address) {
  const uint64_t base = reinterpret_cast<uint64_t>(page);
  if (address < base + mp_sync_trace_head_offset || (address & 7) != 0) return UINT64_MAX;
  const uint64_t off = address - base;
  if (off < mp_sync_record_offset) return (off - mp_sync_trace_head_offset) / 8;
  if (off < static_cast<uint64_t>(mp_sync_trace_high_offset)) return UINT64_MAX;
  return mp_sync_trace_low_slots + (off - mp_sync_trace_high_offset) / 8;
}

size_t mp_sync_trace_page_bytes(uint64_t entries) {
  const uint64_t high = entries > mp_sync_trace_low_slots ? entries - mp_sync_trace_low_slots : 0;
  return static_cast<size_t>(mp_sync_trace_high_offset + 8 * high);
}

int64_t mp_sync_trace_entry(int cpuid, int start, uint32_t iteration) {
  return static_cast<int64_t>((static_cast<uint64_t>(iteration) << 32) |
                              static_cast<uint32_t>(mp_sync_trace_value(cpuid, start)));
}

namespace {

// The problems of one check, as lines for 6016: the first few in full, then
// how many more.
struct trace_findings {
  static constexpr int kShown = 6;
  char lines[kShown][256];
  int count = 0;
  void add(const char* text) {
    if (count < kShown) snprintf(lines[count], sizeof lines[count], "%s", text);
    ++count;
  }
};

// An entry as words: "CPU 7 iteration 58", or what else it is.
void describe(int64_t e, char* out, size_t size) {
  if (e == 0)
    snprintf(out, size, "all zero");
  else
    snprintf(out, size, "CPU %d iteration %u", mp_sync_trace_cpu(e), mp_sync_trace_iteration(e));
}

// The next iteration each CPU's entries should carry (0: none seen yet).
// Used by one checker at a time: the last worker of a round while the
// others wait, or the method-run thread after the join.
uint32_t next_of[1024];

}  // namespace

int mp_sync_trace_check(void* page, uint64_t tail, uint64_t capacity, uint64_t expected,
                        uint32_t first, bool report) {
  memset(next_of, 0, sizeof next_of);
  trace_findings f;
  char text[256], a[48], b[48];
  uint64_t made = mp_sync_trace_index(page, tail);
  if (made > capacity) {
    snprintf(text, sizeof text, "the tail reads 0x%lx, no entry's address (the trace holds %lu)",
             static_cast<unsigned long>(tail), static_cast<unsigned long>(capacity));
    f.add(text);
    made = expected < capacity ? expected : capacity;
  }
  for (uint64_t k = 0; k < made; ++k) {
    const int64_t e = mp_sync_load_entry(mp_sync_trace_slot(page, k));
    if (e == 0) {
      describe(k > 0 ? mp_sync_load_entry(mp_sync_trace_slot(page, k - 1)) : 0, a, sizeof a);
      describe(k + 1 < made ? mp_sync_load_entry(mp_sync_trace_slot(page, k + 1)) : 0, b,
               sizeof b);
      snprintf(text, sizeof text, "entry %lu at %p is all zero (never written); before it %s, after it %s",
               static_cast<unsigned long>(k), static_cast<void*>(mp_sync_trace_slot(page, k)),
               k > 0 ? a : "none", k + 1 < made ? b : "none");
      f.add(text);
      continue;
    }
    const int cpu = mp_sync_trace_cpu(e);
    const uint32_t it = mp_sync_trace_iteration(e);
    if (cpu < 0 || cpu >= 1024 || (static_cast<uint32_t>(e) - 1) % 65536 >= 1024) {
      snprintf(text, sizeof text, "entry %lu at %p reads 0x%016llx, which no worker writes",
               static_cast<unsigned long>(k), static_cast<void*>(mp_sync_trace_slot(page, k)),
               static_cast<unsigned long long>(e));
      f.add(text);
      continue;
    }
    const uint32_t want = next_of[cpu] != 0 ? next_of[cpu] : first;
    if (it > want) {
      if (it == want + 1)
        snprintf(text, sizeof text,
                 "CPU %d's entry of iteration %u is missing (entry %lu holds its iteration %u): "
                 "two CPUs wrote one entry, or the lock's bookkeeping was done outside it",
                 cpu, want, static_cast<unsigned long>(k), it);
      else
        snprintf(text, sizeof text,
                 "CPU %d's entries of iterations %u to %u are missing (entry %lu holds its "
                 "iteration %u): two CPUs wrote one entry, or the lock's bookkeeping was done "
                 "outside it",
                 cpu, want, it - 1, static_cast<unsigned long>(k), it);
      f.add(text);
    } else if (it < want) {
      snprintf(text, sizeof text,
               "entry %lu holds CPU %d's iteration %u after its iteration %u: an entry written "
               "twice, or out of its place",
               static_cast<unsigned long>(k), cpu, it, want - 1);
      f.add(text);
    }
    next_of[cpu] = it + 1;
  }
  if (made != expected) {
    snprintf(text, sizeof text,
             "the tail says %lu entries were made; the round made %lu acquisitions, one entry each",
             static_cast<unsigned long>(made), static_cast<unsigned long>(expected));
    f.add(text);
  }
  if (f.count == 0) return 0;
  if (!report) return 1;
  zel_message(-20, ZEL_SETUP_ERROR, nullptr, MSG_MP_CHECK);
  for (int i = 0; i < f.count && i < trace_findings::kShown; ++i)
    zel_message(-20, ZEL_SETUP_ERROR, nullptr, MSG_LOCK_TRACE_DETAIL, f.lines[i]);
  if (f.count > trace_findings::kShown) {
    snprintf(text, sizeof text, "and %d more", f.count - trace_findings::kShown);
    zel_message(-20, ZEL_SETUP_ERROR, nullptr, MSG_LOCK_TRACE_DETAIL, text);
  }
  return 1;
}
