// The run layer's text formats: XML text and CPU lists (kr_text.h).
#include "run/records/kr_text.h"

// Formats text for XML, and CPU masks as lists or arrays, appending to a kr_text that drops what
// does not fit; callers check cut(). A mask holds CPU id in bit id % 64 of word id / 64, and
// kr_mask_of builds what the two kr_put functions read.
void kr_text::xml(const char* s) {
  if (s == nullptr) return;
  for (; *s != 0; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    switch (c) {
      case '&': str("&amp;"); break;
      case '<': str("&lt;"); break;
      case '>': str("&gt;"); break;
      case '"': str("&quot;"); break;
      case '\'': str("&apos;"); break;
      default:
        // Works byte by byte, so a two-byte UTF-8 character becomes two question marks.
        if ((c < 0x20 && c != '\t' && c != '\n') || c >= 0x7f)
          ch('?');
        else
          ch(static_cast<char>(c));
    }
  }
}

void kr_put_cpu_list(kr_text& t, const uint64_t* cpus) {
  const int bits = 64 * KALTOR_CASE_CPU_WORDS;
  auto has = [cpus](int id) { return ((cpus[id / 64] >> (id % 64)) & 1) != 0; };
  bool first = true;
  for (int id = 0; id < bits; id++) {
    if (!has(id)) continue;
    int last = id;
    while (last + 1 < bits && has(last + 1)) last++;
    if (!first) t.ch(',');
    first = false;
    t.uint(static_cast<unsigned>(id));
    if (last != id) {
      t.ch('-');
      t.uint(static_cast<unsigned>(last));
    }
    // The loop's own increment then steps past the run just written.
    id = last;
  }
}

void kr_put_cpu_array(kr_text& t, const uint64_t* cpus) {
  t.ch('[');
  bool first = true;
  for (int id = 0; id < 64 * KALTOR_CASE_CPU_WORDS; id++) {
    if (((cpus[id / 64] >> (id % 64)) & 1) == 0) continue;
    if (!first) t.ch(',');
    first = false;
    t.uint(static_cast<unsigned>(id));
  }
  t.ch(']');
}

// Clears the mask first; ids out of range are skipped and duplicates set the same bit. Id 70 sets
// bit 6 of word 1.
void kr_mask_of(const int* ids, int n, uint64_t* cpus) {
  for (int w = 0; w < KALTOR_CASE_CPU_WORDS; w++) cpus[w] = 0;
  for (int i = 0; i < n; i++)
    if (ids[i] >= 0 && ids[i] < 64 * KALTOR_CASE_CPU_WORDS)
      cpus[ids[i] / 64] |= uint64_t{1} << (ids[i] % 64);
}
