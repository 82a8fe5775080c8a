// The plain text form: one line per record,
//   2026-12-22 10:11:12.345 ERROR     8103 [code 1] kaltor: Test case MP Cons3 failed
// (time, type word padded to ten places, number right-aligned in four, the
// code when not 0, the name, the text). A text too long for the line is cut
// and ends in "...". The final line has the word RESULT and no code.
#include <cstring>

#include "harness/zel_internal.h"
#include "zeltest.h"

namespace {

const char* type_word(int type) {
  switch (type) {
    case ZEL_ERROR: return "ERROR";
    case ZEL_SETUP_ERROR: return "RUN-ERROR";
    case ZEL_NOTICE: return "NOTICE";
    case ZEL_INFO: return "INFO";
    case ZEL_USAGE: return "USAGE";
    case ZEL_MARKER: return "MARKER";
    case ZEL_DEBUG: return "DEBUG";
    default: return nullptr;
  }
}

// Plain text of a line: an embedded newline becomes " | " so that one
// message stays one line; other control characters (tab excepted) become '?'.
void put_plain_text(zel_recbuf& b, const char* text, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      b.puts(" | ");
    } else if (c == '\r') {
      continue;
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      b.put('?');
    } else {
      b.put(static_cast<char>(c));
    }
  }
}

}  // namespace

void zel_write_text(zel_recbuf& b, const zel_record& r) {
  b.part(1);  // the newline always fits
  zel_put_timestamp(b, false);
  b.put(' ');
  size_t col = b.n + 10;
  const char* word = r.result != nullptr ? "RESULT" : type_word(r.type);
  if (word != nullptr) {
    b.puts(word);
  } else {
    b.puts("TYPE");
    b.put_int(r.type);
  }
  b.pad_to(col);
  // The catalogue number, right-aligned in four places.
  if (r.number >= 0 && r.number < 1000) b.put(' ');
  if (r.number >= 0 && r.number < 100) b.put(' ');
  if (r.number >= 0 && r.number < 10) b.put(' ');
  b.put_int(r.number);
  b.put(' ');
  // The final line says its status in its text.
  if (r.code != 0 && r.result == nullptr) {
    b.puts("[code ");
    b.put_int(r.code);
    b.puts("] ");
  }
  if (r.name != nullptr && *r.name != 0) {
    put_plain_text(b, r.name, strnlen(r.name, 256));
    b.puts(": ");
  }
  b.part(1);
  put_plain_text(b, r.text, r.text_len);
  b.mark_cut_in_place();
  b.part(0);
  b.put('\n');
}
