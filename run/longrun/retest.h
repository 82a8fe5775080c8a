// Retests of a failed case, and the children that run cases for the
// long-run driver: each child tells its cases' beginnings, reports and ends
// through a pipe and the driver replays them as its own (longrun.cc
// runs the passes; this file the children).
#pragma once

#include "kaltor_case.h"

struct kaltor_failed_case {
  const char* cls;
  const char* method;
  const char* tcase;
  int cycle;  // the ring orders' cycle it ran in: its retests run in it too
};

// Before the first pass: the exit hook that kills and reaps a child on any
// ending, the observer that keeps the last case that ended, and, with
// retests (retest > 0), the memory-consistency method through a child.
void kaltor_retest_start(int retest);
// After the last pass: the memory-consistency method runs here again.
void kaltor_retest_stop();
// Retests each of the n failed cases tries times (kaltor_retest_case) and
// gives each its verdict (8226); stops at an interrupt.
void kaltor_retest_failed(const kaltor_failed_case* failed, int n, int tries,
                          unsigned char** enables, int count, int coverage);

// Retests of a failed case: runs the class of method with only that method
// enabled (its enable byte unchanged), restricted to tcase, in a child
// process, tries times; returns how many of those runs failed (-1: none
// could run). The first failure is not counted. For the tests as for the
// run.
int kaltor_retest_case(const char* method, const char* tcase, int tries, unsigned char** enables,
                       int count, int coverage);

// For tests: no child, no case ended, try 1.
void kaltor_retest_reset_for_test();
