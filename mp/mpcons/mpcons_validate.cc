// Cache validation of a failing location: what the cache gives, then what
// memory gives, so that a report tells a stale line from a bad store.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "atomic_ops.h"
#include "mpcons_util.h"
#include "mpcons_util_impl.h"
#include "zeltest.h"

using namespace mpcons_impl;

// Cache validation: the failing location read, then read again after a
// sweep of five cache sizes and a flush of its line, so that the second read
// comes from memory. The sweep's sum is printed, so every read happens.
void validate_cache_data(const void* address, uint32_t expected, int w, const tstdata* record) {
  if (w != 1 && w != 2 && w != 4) {
    mp_printf(2, 6137, w);
    test_exit(1);
  }
  int k = record != nullptr ? record->cachesize : cachesize;
  int l = record != nullptr ? record->linesize : linesize;
  if (k <= 0) k = cachesize > 0 ? cachesize : (4 << 20);
  if (l <= 0) l = linesize > 0 ? linesize : 64;
  uint32_t first = read_width(address, w);
  size_t length = 5 * static_cast<size_t>(k);
  void* sweep = nullptr;
  int e = posix_memalign(&sweep, static_cast<size_t>(getpagesize()), length);
  if (e != 0) {
    mp_printf(2, 6138, strerror(e), static_cast<unsigned long>(length));
    test_exit(1);
  }
  // Give the sweep real pages (untouched pages all map the one zero page,
  // and reading that evicts nothing).
  memset(sweep, 0x5A, length);
  uint32_t sum = 0;
  size_t lines = length / static_cast<size_t>(l);
  for (size_t i = 0; i < lines; ++i) sum += read_width(bytes(sweep) + i * l, w);
  keep_value(sum);
  flush_line(address);
  uint32_t second = read_width(address, w);
  if (w == 1) expected &= 0xFF;
  if (w == 2) expected &= 0xFFFF;
  free(sweep);
  mp_printf(3, 2138, address, display_size(w));
  if (first != expected) mp_printf(0, 2139, address, expected, first, sum);
  if (second != expected) mp_printf(0, 2140, address, expected, second, sum);
  if (first == expected && second == expected)
    mp_printf(0, 2141, address, expected, first, second, sum);
}
