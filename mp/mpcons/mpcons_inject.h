// Fault injections of the memory-consistency method. Each swaps, at start,
// a routine the method chooses through its selectors or seams, so that a
// run shows its detector firing on the machine under test; no hot loop
// gains a branch.
#pragma once

// Puts in the faulty routine for name ("barrier": a barrier arrival is
// skipped; the others as they are built) and returns true, or returns
// false for a name this method does not know.
bool mpcons_inject(const char* name);
