// Leaf routines of the memory-consistency framework whose exact instruction
// sequence matters: the byte spin lock on ldstub, the raw loads of a given
// width and order, and the failure trigger (software trap 0x71).
#pragma once

#include <cstdint>

// Takes the lock byte with ldstub (atomic exchange with 0xFF, acquire) and
// stores the low byte of id in the byte after it. Spins on plain loads of the
// lock byte, consulting the monotonic clock only once per spins reads; gives
// up once seconds have passed after the first exhausted budget.
// Returns 0 when the caller holds the lock, 1 on time-out. The holder frees
// the lock with mpcons_unlock (one 16-bit release store of zero over the lock
// and owner bytes); the lock address must be 2-byte aligned.
int mpcons_lock(uint8_t* lock, int id, int seconds, int spins);
void mpcons_unlock(uint8_t* lock);

// When bit 0 of flag is set, raises software trap 0x71 (int3 here; the
// platform's SIGTRAP handler returns). Otherwise does nothing.
void trigger(int flag);

// Raw loads. The location holds a big-endian image: the byte at the lowest
// address is the most significant.
// loadp: one 32-bit load, byte-swapped to the big-endian value.
uint32_t loadp(const void* address);
// loadp_by_bytes: byte loads of address + 3, + 2, + 1, + 0 in that order,
// joined big-endian.
uint32_t loadp_by_bytes(const void* address);
// loadd: one 64-bit load; returns the big-endian word at address and stores
// the big-endian word at address + 4 in *out.
uint32_t loadd(uint32_t* out, const void* address);
// loadd_by_bytes: byte loads of + 3, + 2, + 1, + 0, then + 7, + 6, + 5, + 4;
// returns the first four joined big-endian, stores the last four in *out.
uint32_t loadd_by_bytes(uint32_t* out, const void* address);
