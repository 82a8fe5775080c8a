// The I/O cache class and its method: CPUs take turns writing 16-byte slots
// of a shared file mapping while every other CPU waits for the writer's flag
// and checks the slot.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "mp_teststruct.h"

// Module state, written by the method-run thread while no worker runs.
extern char* io_testfile_name;  // null when there is none (also: opened without a name)
extern int io_testfile_fd;      // -1 when no file is open
extern char* mmap_addr;         // null when there is no mapping
extern size_t mmap_len;         // 2 * page_size

// Seams for the tests: the open of the file (open(2) by default), and a call
// made right after the open, before anything else (null by default).
extern int (*mp_iocache_open)(const char* path, int flags, mode_t mode);
extern void (*mp_iocache_opened_hook)(int fd);

// The writer's publication of slot s (slot_index) by ordinal: its 16 bytes,
// then its flag set to 1 (release). Chosen before the workers start; a test
// or a fault injection swaps it (a slot byte written wrong, a flag never
// set). Default: mp_iocache_publish_slot.
extern void (*mp_iocache_publish)(int ordinal, char* slot, int slot_index);
void mp_iocache_publish_slot(int ordinal, char* slot, int slot_index);
// The byte every slot of turn slot_index holds: 0x10 for the turns 0 .. k - 1
// of an odd round (the first), its complement for k .. 2k - 1 (the turns of
// an even round of a case time).
uint8_t mp_iocache_slot_value(int slot_index);

// How long a flag wait may see its flag unchanged before it reports a stall
// (6150) and ends the hand-shake, in milliseconds on the monotonic clock.
// Five minutes: no loaded but sound machine leaves a flag unanswered for
// that long. Tests shorten it.
extern long mp_iocache_stall_ms;

// Data slots after the n flag bytes of a mapping of len bytes.
int mp_iocache_slots(size_t len, int n);

int mp_iocache_kaltor_method_run(unsigned char enable, int count, int coverage);
int mp_iocache_kaltor_method_cleanup(int status);
void setup_iocache_test();
void mp_iocache_kaltor_run(mp_thrarg* arg);
void write_mem(void* address, int value, int count);
// 0 when count bytes from address all hold the low byte of value; 1 at the
// first that differs, after reporting it (2002).
int read_mem(int cpuid, const void* address, int value, int count);
int mp_iocache_kaltor_cleanup(int status);
