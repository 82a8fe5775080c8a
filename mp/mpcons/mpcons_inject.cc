// Fault injections of the memory-consistency method.
#include "mpcons_inject.h"

#include <cstring>

#include "mpcons_util.h"

namespace {

// Ring id 2 (every ring has one) arrives without being counted: the others
// wait at the barrier for a thread that has gone on, and the barrier's
// time-out names it as missing.
uint32_t arrive_skipped(barrier_slot* slot, int id) {
  if (id != 2) return mpcons_barrier_arrive_counted(slot, id);
  return 0;
}

}  // namespace

bool mpcons_inject(const char* name) {
  if (strcmp(name, "barrier") == 0) {
    mpcons_barrier_arrive = arrive_skipped;
    return true;
  }
  return false;
}
