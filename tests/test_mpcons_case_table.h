// The memory-consistency case records for the tests: a case by its number,
// found by its name in the case table, for the worked examples of one case.
// Tests that hold for every case iterate over mpcons_case_table instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mpcons_cases.h"

// The record of "MP Cons<number>"; a number the table does not hold fails
// the test program at once.
inline const mpcons_case& cons(int number) {
  const std::string name = "MP Cons" + std::to_string(number);
  for (const mpcons_case* c : mpcons_case_table)
    if (name == c->name) return *c;
  ADD_FAILURE() << "no case " << name << " in the case table";
  std::abort();
}
