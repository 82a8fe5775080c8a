// The ring of a case as its workers saw it: their notes, the walk along the
// hand-offs, and the check against the case's ring order.
#include "mp_ring_seen.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "atomic_ops.h"
#include "kaltor_case.h"
#include "kaltor_msg.h"
#include "mputil.h"
#include "platform.h"
#include "zeltest.h"

int (*mp_ring_seen_cpu_hook)() = nullptr;

namespace {

constexpr int kMax = 1024;  // CPU ids, and so workers of a launch

// What one worker noted, in a line of its own. Only that worker writes it,
// between the launch and the join; the method-run thread reads it after
// the join (which orders it) and clears it before the next launch, while no
// worker exists.
struct alignas(64) ring_note {
  int32_t place;      // the ordinal it took
  int32_t cpu_start;  // the CPU it ran on before its first hand-off
  int32_t cpu_end;    // and after its last
  int32_t from;       // the launch position of the worker that handed on to it
};
ring_note g_notes[kMax];

// For each place, the launch position + 1 of the worker that hands on to it
// (0: nobody said so). The sender stores it (release) before its first
// hand-on; the receiver loads it (acquire) after its last reception, which
// came after that hand-on.
uint32_t g_by[kMax];

// The launch: its CPUs by position, the position of each CPU id (-1 for the
// CPUs not in it), the way the hand-offs go. Written by arm while no worker
// exists; read-only while they run.
int g_list[kMax];
int16_t g_slot_of[kMax];
int g_n = 0;
mp_ring_way g_way = MP_RING_FROM_BEFORE;

int current_cpu() {
  return mp_ring_seen_cpu_hook != nullptr ? mp_ring_seen_cpu_hook() : platform_current_cpu();
}

int slot_of(int cpuid) { return cpuid >= 0 && cpuid < kMax ? g_slot_of[cpuid] : -1; }

// "0-4" or "9,11,8,10,12": n CPU ids in their order.
std::string cpu_text(const int* ids, int n) {
  char b[1024];
  return kaltor_cpu_list_text(ids, n, b, sizeof b);
}

// What each worker noted, for the report of hand-offs that do not close:
// "CPU 3 at place 1 from CPU 2; ...".
std::string notes_text(const mp_ring_notes& r) {
  std::string out;
  for (int i = 0; i < r.n && out.size() < 600; i++) {
    char one[128];
    if (r.place[i] < 0)
      snprintf(one, sizeof one, "%sthe worker for CPU %d noted nothing", i ? "; " : "",
               r.launched[i]);
    else if (r.from[i] < 0 || r.from[i] >= r.n)
      snprintf(one, sizeof one, "%sthe worker for CPU %d took place %d, nobody handed on to it",
               i ? "; " : "", r.launched[i], r.place[i]);
    else
      snprintf(one, sizeof one, "%sthe worker for CPU %d took place %d, handed on to by CPU %d's",
               i ? "; " : "", r.launched[i], r.place[i], r.launched[r.from[i]]);
    out += one;
  }
  return out;
}

}  // namespace

void mp_ring_seen_arm(const int* list, int n, mp_ring_way way) {
  g_n = n < 0 ? 0 : n > kMax ? kMax : n;
  g_way = way;
  for (int i = 0; i < kMax; i++) g_slot_of[i] = -1;
  for (int i = 0; i < g_n; i++) {
    g_list[i] = list[i];
    if (list[i] >= 0 && list[i] < kMax) g_slot_of[list[i]] = static_cast<int16_t>(i);
    g_notes[i] = ring_note{-1, -1, -1, -1};
    store_32(&g_by[i], 0, relaxed);
  }
}

void mp_ring_seen_start(const mp_thrarg* arg) {
  const int slot = slot_of(arg->cpuid);
  if (slot < 0 || slot >= g_n) return;
  ring_note& me = g_notes[slot];
  me.cpu_start = current_cpu();
  me.place = arg->ordinal;
  const int n = g_n;
  if (arg->ordinal >= 0 && arg->ordinal < n) {
    const int to = g_way == MP_RING_FROM_BEFORE ? (arg->ordinal + 1) % n
                                                 : (arg->ordinal + n - 1) % n;
    store_32(&g_by[to], static_cast<uint32_t>(slot + 1), release);
  }
}

void mp_ring_seen_end(const mp_thrarg* arg) {
  const int slot = slot_of(arg->cpuid);
  if (slot < 0 || slot >= g_n) return;
  ring_note& me = g_notes[slot];
  me.cpu_end = current_cpu();
  if (me.place >= 0 && me.place < g_n)
    me.from = static_cast<int32_t>(load_32(&g_by[me.place], acquire)) - 1;
}

mp_ring_verdict mp_ring_seen_follow(const mp_ring_notes& r, int* seen, int* moved) {
  *moved = -1;
  const int n = r.n;
  if (n <= 0) return MP_RING_INCOMPLETE;
  for (int i = 0; i < n; i++)
    if (r.place[i] < 0 || r.cpu_start[i] < 0 || r.cpu_end[i] < 0) return MP_RING_INCOMPLETE;
  for (int i = 0; i < n && *moved < 0; i++)
    if (r.cpu_start[i] != r.cpu_end[i]) *moved = i;
  int start = -1;
  for (int i = 0; i < n; i++)
    if (r.place[i] == 0) {
      if (start >= 0) return MP_RING_OPEN;  // two workers at place 0
      start = i;
    }
  if (start < 0) return MP_RING_OPEN;
  std::vector<bool> visited(static_cast<size_t>(n), false);
  int at = start;
  for (int k = 0; k < n; k++) {
    if (visited[at]) return MP_RING_OPEN;  // round again before all n
    visited[at] = true;
    seen[k] = r.cpu_start[at];
    int next = -1;
    if (r.way == MP_RING_FROM_AFTER) {
      next = r.from[at];  // the place after hands on to this one
    } else {
      for (int j = 0; j < n; j++)
        if (r.from[j] == at) {
          if (next >= 0) return MP_RING_OPEN;  // one worker handed on to two
          next = j;
        }
    }
    if (next < 0 || next >= n) return MP_RING_OPEN;
    at = next;
  }
  return at == start ? MP_RING_CLOSED : MP_RING_OPEN;
}

int mp_ring_seen_finish(int launch_result) {
  const int n = g_n;
  std::vector<int> place(n), start(n), end(n), from(n), seen(n);
  for (int i = 0; i < n; i++) {
    place[i] = g_notes[i].place;
    start[i] = g_notes[i].cpu_start;
    end[i] = g_notes[i].cpu_end;
    from[i] = g_notes[i].from;
  }
  const mp_ring_notes notes{n, g_way, g_list, place.data(), start.data(), end.data(), from.data()};
  int moved = -1;
  const mp_ring_verdict v = mp_ring_seen_follow(notes, seen.data(), &moved);
  if (v == MP_RING_CLOSED) kaltor_case_set_ring_seen(seen.data(), n);
  if (launch_result != 0 || n == 0) return 0;
  if (v != MP_RING_CLOSED) {
    zel_message(1, ZEL_ERROR, test_name, MSG_RING_OPEN, n, notes_text(notes).c_str());
    return 1;
  }
  int failed = 0;
  if (moved >= 0) {
    zel_message(1, ZEL_ERROR, test_name, MSG_RING_MOVED, place[moved], g_list[moved],
                start[moved], end[moved]);
    failed = 1;
  }
  // The order the case says it ran: its record's, else the launch's.
  std::vector<int> order(g_list, g_list + n);
  kaltor_case_record c;
  if (kaltor_case_snapshot(&c) && c.ring_n > 0) order.assign(c.ring_order, c.ring_order + c.ring_n);
  if (order != seen) {
    zel_message(1, ZEL_ERROR, test_name, MSG_RING_SEEN, cpu_text(seen.data(), n).c_str(),
                cpu_text(order.data(), static_cast<int>(order.size())).c_str());
    failed = 1;
  }
  return failed;
}
