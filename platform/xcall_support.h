// Linux support for the cross-call methods: the existence of the scheduling
// classes, and the TLB shootdown interrupt count of the kernel.
#pragma once

#include <sys/types.h>

// Whether the scheduling class exists on this kernel: the real-time class
// ("RT", SCHED_FIFO) when rt is true, else time-sharing ("TS", SCHED_OTHER).
// 1 when it does, 0 with errno set when it does not.
int xcall_sched_class_exists(bool rt);

// Sum over all CPUs of the TLB shootdown interrupts the kernel has taken
// since boot: the "TLB:" line of /proc/interrupts (or of the file at path,
// for tests). -1 when the file or the line cannot be read.
long long xcall_tlb_shootdowns(const char* path = nullptr);

// Seconds on the monotonic clock, for rates and deadlines.
double xcall_monotonic_seconds();

// The TLB shootdown and rescheduling interrupts (TLB and RES lines of
// /proc/interrupts, under the hardware-error sources' root, so that tests
// read fixtures) of the n CPUs ids now, each -1 when its line is absent.
struct xcall_irq_counts {
  long long tlb;
  long long res;
};
xcall_irq_counts xcall_irq_read(const int* ids, int n);
// The rises from before to after into *tlb and *res (-1 where a reading
// lacks the line or the count fell).
void xcall_irq_rise(const xcall_irq_counts& before, const xcall_irq_counts& after, long long* tlb,
                    long long* res);
