// Linux support for the cross-call methods: the scheduling classes, and the TLB shootdown count from /proc/interrupts.
#include "xcall_support.h"

#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform_hwerr.h"

int xcall_sched_class_exists(bool rt) {
  int policy = rt ? SCHED_FIFO : SCHED_OTHER;
  // The test is for below zero because SCHED_OTHER has a maximum priority of 0; -1 means the
  // kernel does not know the policy. Permission to use the class is not tested.
  if (sched_get_priority_max(policy) < 0) return 0;
  return 1;
}

long long xcall_tlb_shootdowns(const char* path) {
  FILE* f = std::fopen(path ? path : "/proc/interrupts", "re");
  if (f == nullptr) return -1;
  // The line is "TLB:", one count per CPU, then the description.
  char* line = nullptr;
  size_t cap = 0;
  long long total = -1;
  while (getline(&line, &cap, f) > 0) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (std::strncmp(p, "TLB:", 4) != 0) continue;
    p += 4;
    // From here the line is known to exist, so a line without counts gives 0, while -1 remains for
    // a file that has no such line.
    total = 0;
    for (;;) {
      while (*p == ' ' || *p == '\t') ++p;
      // The first word of the description ends the sum: "TLB: 5 7 TLB shootdowns" gives 12.
      if (!std::isdigit(static_cast<unsigned char>(*p))) break;
      char* end = nullptr;
      total += std::strtoll(p, &end, 10);
      p = end;
    }
    break;
  }
  // getline allocates the buffer and reuses it for each line, so it is freed once, after the loop.
  std::free(line);
  std::fclose(f);
  return total;
}

double xcall_monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

xcall_irq_counts xcall_irq_read(const int* ids, int n) {
  static const char* const kLines[] = {"TLB", "RES"};
  const platform_irq_state s = platform_irq_read_lines(kLines, 2);
  // A failed reading makes both counts unknown; a single missing line makes only its own count -1.
  if (s.error != 0) return {-1, -1};
  return {platform_irq_sum(s, "TLB", ids, n), platform_irq_sum(s, "RES", ids, n)};
}

// Each count is judged alone: 100 then 130 gives 30, 100 then 90 gives -1. An unknown after is -1,
// below any valid before, so the same comparison covers it.
void xcall_irq_rise(const xcall_irq_counts& before, const xcall_irq_counts& after, long long* tlb,
                    long long* res) {
  *tlb = before.tlb >= 0 && after.tlb >= before.tlb ? after.tlb - before.tlb : -1;
  *res = before.res >= 0 && after.res >= before.res ? after.res - before.res : -1;
}
