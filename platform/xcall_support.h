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
