// The text buffer that every signal-safe writer builds in: the harness's
// records (message lines, JSON records, the final line) and the run
// layer's case lines, summary, JUnit report and state file. Implemented in
// zel_record.cc.
#pragma once

#include <cstddef>

// The record buffer: a record under construction in a caller's buffer, with
// the record's truncation rule built in. Bytes that do not fit are dropped
// and the cut is remembered. A record is built in parts; each part may hold
// back room at the end of the buffer for what must close the record, so a
// cut record still ends properly. No allocation, no locks, no stdio: usable
// in signal handlers.
struct zel_recbuf {
  char* p;
  size_t cap;               // usable bytes (one byte of the buffer stays for a terminator)
  size_t n = 0;             // bytes kept so far
  size_t hold = 0;          // bytes the current part leaves free at the end
  bool part_cut = false;    // the current part lost bytes
  bool record_cut = false;  // some part lost bytes

  // size counts the whole buffer, at least 1.
  zel_recbuf(char* buf, size_t size) : p(buf), cap(size > 0 ? size - 1 : 0) {}

  // Starts the next part: its bytes stop hold_back bytes before the end.
  void part(size_t hold_back) {
    hold = hold_back;
    part_cut = false;
  }
  bool fits(size_t k) const { return n + k + hold <= cap; }
  void put(char c) {
    if (fits(1)) {
      p[n++] = c;
    } else {
      part_cut = record_cut = true;
    }
  }
  void puts(const char* s) {
    while (*s != 0) put(*s++);
  }
  // All k bytes or none, so that an escape or a character is never split;
  // false (and cut) when they do not fit.
  bool put_whole(const char* s, size_t k);
  void put_uint(unsigned long long v, int width = 0);
  void put_int(long long v);
  // Seconds from nanoseconds, with three decimals.
  void put_seconds(long long ns);
  // Spaces up to column col as far as they fit; padding is never a cut.
  void pad_to(size_t col) {
    while (n < col && fits(1)) p[n++] = ' ';
  }
  // A part that was cut ends in "...": its last three bytes become the mark.
  void mark_cut_in_place();
  // A record that was cut anywhere gets "..." here, when the three bytes fit.
  void append_cut_mark() {
    if (record_cut) put_whole("...", 3);
  }
  // The text so far, terminated.
  const char* c_str() {
    p[n] = 0;
    return p;
  }
};
