// The iteration reports of the cases: one line per pass with the walk's
// size, range and memory, printed by the reporting thread between barriers.
#include <cstdint>

#include "mpcons_util.h"
#include "mpcons_util_impl.h"

using namespace mpcons_impl;

// Iteration reports. Each keeps the size text of its first call.
namespace {
// One slot per report, 0 to 5 for cons_info1 to cons_info6. The texts are never freed.
const char* info_text[6];

// display_mb allocates a new buffer on every call, so caching its result keeps a long run from
// allocating once per pass.
const char* size_text(int which, int length) {
  if (info_text[which] == nullptr) info_text[which] = display_mb(static_cast<uint32_t>(length));
  return info_text[which];
}
// Address of the last item walked, not one past it. A reverse walk starts at its highest item and
// ends below start: with length 4096 and item 4, the end is start + 4092 forward and start - 4092
// in reverse.
const void* range_end(const void* start, int length, int item, int reverse_walk) {
  const uint8_t* s = bytes(start);
  return reverse_walk ? s - length + item : s + length - item;
}
}  // namespace

void cons_info1(int pass, int size, const void* start, int length, int, int reverse_walk) {
  // For positive arguments this holds only with size 1 and length 0x7FFFFFFF. The size test guards
  // the division, and the normal report still follows.
  if (size != 0 && length / size == 0x7FFFFFFF) mt_up_printf(2, 6122, length, size);
  mt_up_printf(3, 2118, pass, display_size(size), start,
               range_end(start, length, size, reverse_walk), size_text(0, length));
}

void cons_info2(int pass, int size, const void* start1, const void* start2, int length, int,
                int reverse_walk) {
  // Both ranges end at a line, not at an item of size bytes: with linesize 128 and length 4096, at
  // start + 3968 when walking forward.
  mt_up_printf(3, 2121, pass, display_size(size), start1,
               range_end(start1, length, linesize, reverse_walk), start2,
               range_end(start2, length, linesize, reverse_walk), size_text(1, length));
}

void cons_info3(int pass, int size, const void* start, const void* staddr, int length,
                const char* suffix, int, int reverse_walk) {
  mt_up_printf(3, 2124, pass, display_size(size), start,
               range_end(start, length, size, reverse_walk), size_text(2, length), staddr,
               suffix);
}

void cons_info4(int pass, int size, const void* start, const void* staddr1, const void* staddr2,
                int length, const char* suffix, int, int reverse_walk) {
  mt_up_printf(3, 2127, pass, display_size(size), start,
               range_end(start, length, size, reverse_walk), size_text(3, length), staddr1,
               suffix, staddr2, suffix);
}

void cons_info5(int pass, int size, const void* start, int length, int seed, int links) {
  mt_up_printf(3, 2129, seed, links, pass, display_size(size), start,
               range_end(start, length, size, 0), size_text(4, length));
  // A separate console call that takes the lock again, so another thread's message can come
  // between the two lines.
  if (pass == 1) mt_up_printf(3, 2130, seed, links, seed, links);
}

void cons_info6(int pass, int size, const void* start, const void* staddr, int length, int seed,
                int links) {
  mt_up_printf(3, 2131, seed, links, pass, display_size(size), start,
               range_end(start, length, size, 0), size_text(5, length), staddr);
  // Here length goes out as a plain byte count, not as the cached size text.
  if (pass == 1) mt_up_printf(3, 2132, seed, links, length, seed);
}
