// The E-cache data-pattern method: a third of the E-cache filled with a
// pattern, then every selected CPU at once complements its lines through a
// private line buffer, so the lines bounce between the caches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mp_teststruct.h"

// The sizes for an E-cache of s bytes with lines of z bytes.
struct mp_datapat_sizes {
  uint64_t bufsize;    // s * 0.33, truncated
  uint64_t words;      // bufsize / 8
  long lines;          // s * 0.33 / z, truncated
  int words_per_line;  // z / 8
};
mp_datapat_sizes mp_datapat_size_for(int s, int z);

extern const uint64_t mp_datapat_buf[9];
extern uint64_t mp_test_bufsize;
extern uint64_t* mp_test_buf;
extern uint64_t* mp_line_buf[1024];
// Test hook (no command-line option reaches it): when set, the method calls
// it after each launch, with the buffer and its filled word count, before it
// checks the buffer; a fault injection corrupts a word here.
extern void (*mp_datapat_launched_hook)(uint64_t* buf, uint64_t words);

int mp_ecache_datapat_mtd_run(unsigned char enable, int count, int coverage);
int mp_ecache_datapattern_mtd_cleanup(int status);
void mp_ecache_singline_datapat_run(mp_thrarg* arg);
void mp_ecache_multline_datapat_run(mp_thrarg* arg);
