// Catalogue look-up: the table is sorted by number (checked at compile time).
#include "zel_catalogue.h"

const zel_catalogue_entry* zel_catalogue_find(int number) {
  size_t lo = 0;
  size_t hi = zel_catalogue_size;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (zel_catalogue[mid].number < number) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < zel_catalogue_size && zel_catalogue[lo].number == number) return &zel_catalogue[lo];
  return nullptr;
}
