// The lock primitives under test: a spin lock taken with ldstub (atomic
// load-and-set of a byte) or with swap (atomic exchange of a 32-bit word),
// and released with one 32-bit store of 0.
#pragma once

#include <cstdint>

// Take the lock whose 32-bit lock word is at address, with ldstub on its
// first byte. Mode 2: retry the atomic at once (pure test-and-set spinning);
// any other mode: between atomic attempts spin on plain 32-bit loads of the
// word until it reads 0.
void mplock(void* address, int mode);
// The same with an atomic exchange of the whole word with value (the callers
// pass all ones).
void mplock_swap(void* address, uint32_t value, int mode);
// Release: store the 32-bit word 0 (a release store, so that everything done
// under the lock is visible to the next holder before it sees the word free).
void mpunlk(void* address);
