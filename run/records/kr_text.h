// The run layer's text: case lines, the summary, the JSON fields and the
// JUnit report are built with the harness's text buffer (zel_text.h) and
// these formats of their own: seconds with three decimals, JSON strings,
// XML text and CPU lists. The text stays terminated after every byte, so a
// caller may hand it on at any point. Async-signal-safe: no stdio, no
// allocation, no locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "harness/zel_text.h"
#include "kaltor_case.h"
#include "zeltest.h"

// size counts the whole buffer, at least 1.
struct kr_text : zel_recbuf {
  kr_text(char* buf, size_t size) : zel_recbuf(buf, size) { end(); }
  // Bytes that did not fit were dropped.
  bool cut() const { return record_cut; }

  void ch(char c) {
    put(c);
    end();
  }
  void str(const char* s) {
    if (s == nullptr) s = "";
    while (*s != 0) put(*s++);
    end();
  }
  void uint(unsigned long long v, int width = 0) {
    put_uint(v, width);
    end();
  }
  void num(long long v) {
    put_int(v);
    end();
  }
  // Seconds with three decimals, rounded to the millisecond.
  void secs(double s) {
    long long ms = s > 0 ? static_cast<long long>(s * 1000.0 + 0.5) : 0;
    put_uint(static_cast<unsigned long long>(ms / 1000));
    put('.');
    put_uint(static_cast<unsigned long long>(ms % 1000), 3);
    end();
  }
  void pad(size_t col) {
    pad_to(col);
    end();
  }
  // A JSON string, whole or not at all; null for a null pointer.
  void json(const char* s) {
    if (s == nullptr) {
      str("null");
      return;
    }
    if (!zel_json_quote(p, cap + 1, &n, s)) record_cut = true;
    end();
  }
  // Text for XML attributes and content: the five escapes; control
  // characters other than tab and newline, and bytes beyond ASCII, become
  // '?', so that the document is well-formed whatever a report printed.
  void xml(const char* s);

 private:
  void end() { p[n] = 0; }
};

// The CPU ids of a case record's mask as a compact list ("0-7,12") and as
// a JSON array ([0,1,2]).
void kr_put_cpu_list(kr_text& t, const uint64_t* cpus);
void kr_put_cpu_array(kr_text& t, const uint64_t* cpus);
// The mask of n CPU ids.
void kr_mask_of(const int* ids, int n, uint64_t* cpus);
