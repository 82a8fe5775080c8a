// The JSON form: one object per line, its fields always in this order,
//   {"time":"2026-12-22T10:11:12.345+01:00","pid":4242,"type":1,"number":8103,
//    "code":1,"name":"kaltor","text":"Test case MP Cons3 failed"}
// and, on the final line, "result", "status" and "elapsed" after the text.
// Strings are valid UTF-8 (other bytes become U+FFFD) with JSON escapes; a
// record too long for its buffer stays one valid object: escapes are never
// split and a cut text ends in "...".
#include <alloca.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "harness/zel_internal.h"
#include "zeltest.h"

namespace {

// Room kept at the end of the buffer while a part is written, so that what
// follows still fits: the closing "}\n of every record, the text field after
// the name, the final line's result fields after its name.
constexpr size_t kHoldClose = 3;
constexpr size_t kHoldAfterName = 16;
constexpr size_t kHoldAfterFinalName = 200;
constexpr size_t kHoldAfterText = 8;

// Length of a valid UTF-8 sequence at s (of at most left bytes), 0 if the
// bytes there are not one.
size_t utf8_sequence(const unsigned char* s, size_t left) {
  unsigned char c = s[0];
  size_t k;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    k = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    k = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    k = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (k > left) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < k; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  }
  return k;
}

// A JSON string body, each escape or character whole; stops at the first
// one that does not fit.
void put_json_string(zel_recbuf& b, const char* text, size_t len) {
  static const char hex[] = "0123456789abcdef";
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < len;) {
    unsigned char c = s[i];
    char esc[8];
    size_t k = 0;
    size_t consumed = 1;
    if (c == '"' || c == '\\') {
      esc[k++] = '\\';
      esc[k++] = static_cast<char>(c);
    } else if (c == '\n') {
      esc[k++] = '\\';
      esc[k++] = 'n';
    } else if (c == '\t') {
      esc[k++] = '\\';
      esc[k++] = 't';
    } else if (c == '\r') {
      esc[k++] = '\\';
      esc[k++] = 'r';
    } else if (c < 0x20 || c == 0x7f) {
      esc[k++] = '\\';
      esc[k++] = 'u';
      esc[k++] = '0';
      esc[k++] = '0';
      esc[k++] = hex[c >> 4];
      esc[k++] = hex[c & 15];
    } else if (c < 0x80) {
      esc[k++] = static_cast<char>(c);
    } else {
      size_t seq = utf8_sequence(s + i, len - i);
      if (seq == 0) {
        memcpy(esc, "\\ufffd", 6);
        k = 6;
      } else {
        memcpy(esc, s + i, seq);
        k = seq;
        consumed = seq;
      }
    }
    if (!b.put_whole(esc, k)) return;
    i += consumed;
  }
}

}  // namespace

void zel_write_json(zel_recbuf& b, const zel_record& r) {
  b.part(kHoldClose);
  b.puts("{\"time\":\"");
  zel_put_timestamp(b, true);
  b.puts("\",\"pid\":");
  b.put_int(getpid());
  b.puts(",\"type\":");
  b.put_int(r.type);
  b.puts(",\"number\":");
  b.put_int(r.number);
  b.puts(",\"code\":");
  b.put_int(r.code);
  b.puts(",\"name\":");
  if (r.name == nullptr) {
    b.puts("null");
  } else {
    b.put('"');
    b.part(r.result != nullptr ? kHoldAfterFinalName : kHoldAfterName);
    put_json_string(b, r.name, r.result != nullptr ? strlen(r.name) : strnlen(r.name, 256));
    b.part(kHoldClose);
    b.put('"');
  }
  b.puts(",\"text\":\"");
  b.part(kHoldAfterText);
  put_json_string(b, r.text, r.text_len);
  // A cut anywhere in the record shows at the end of its text.
  b.part(kHoldClose);
  b.append_cut_mark();
  b.part(0);
  b.put('"');
  if (r.result != nullptr) {
    b.puts(",\"result\":\"");
    b.puts(zel_status_word(r.result->exit_code));
    b.puts("\",\"status\":");
    b.put_int(r.result->exit_code);
    b.puts(",\"elapsed\":");
    b.put_seconds(r.result->elapsed_ns);
  }
  b.puts("}\n");
}

// ---------------------------------------------------------------------------
// Structured records: the time and pid as on the message lines, then the
// record's name, the schema and its fields. Each field goes in whole or not
// at all, so a record too long for its buffer still parses.
namespace {

constexpr size_t kFieldsRecordMax = 32768;
constexpr size_t kHoldCutClose = 14;  // ,"cut":true}\n

void put_field_value(zel_recbuf& b, const zel_field& f) {
  switch (f.kind) {
    case ZEL_FIELD_STRING:
      if (f.text == nullptr) {
        b.puts("null");
      } else {
        b.put('"');
        put_json_string(b, f.text, strlen(f.text));
        b.put('"');
      }
      break;
    case ZEL_FIELD_INT: b.put_int(f.number); break;
    case ZEL_FIELD_SECONDS:
      // Rounded to the millisecond shown.
      b.put_seconds(f.seconds > 0 ? static_cast<long long>(f.seconds * 1e9 + 5e5) : 0);
      break;
    case ZEL_FIELD_BOOL: b.puts(f.number != 0 ? "true" : "false"); break;
    case ZEL_FIELD_NULL: b.puts("null"); break;
    case ZEL_FIELD_JSON: b.puts(f.text != nullptr ? f.text : "null"); break;
  }
}

}  // namespace

bool zel_json_output() { return zel_state.form.load(std::memory_order_relaxed) == ZEL_FORM_JSON; }

bool zel_json_quote(char* out, size_t size, size_t* used, const char* text) {
  if (*used >= size) return false;
  zel_recbuf b(out + *used, size - *used);
  b.part(0);
  b.put('"');
  put_json_string(b, text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
  b.put('"');
  if (b.record_cut) return false;
  *used += b.n;
  out[*used] = 0;
  return true;
}

namespace {

// The record of zel_write_fields in rec (size bytes), written out.
void write_fields_in(char* rec, size_t size, const char* record, const zel_field* fields, int n) {
  zel_recbuf b(rec, size);
  b.part(kHoldCutClose);
  b.puts("{\"time\":\"");
  zel_put_timestamp(b, true);
  b.puts("\",\"pid\":");
  b.put_int(getpid());
  b.puts(",\"record\":\"");
  put_json_string(b, record, strlen(record));
  b.puts("\",\"schema\":");
  b.put_int(ZEL_RECORD_SCHEMA);
  bool cut = false;
  for (int i = 0; i < n; ++i) {
    const size_t before = b.n;
    b.part(kHoldCutClose);
    b.puts(",\"");
    put_json_string(b, fields[i].name, strlen(fields[i].name));
    b.puts("\":");
    put_field_value(b, fields[i]);
    if (b.part_cut) {
      b.n = before;  // the field goes whole or not at all
      cut = true;
    }
  }
  b.part(0);
  if (cut) b.puts(",\"cut\":true");
  b.puts("}\n");
  zel_write_record_out(rec, b.n, false);
}

// Bytes a field can take at most: a JSON escape of a text byte is at
// most six bytes (\u00XX, or \ufffd for a byte that is not UTF-8).
size_t field_bound(const zel_field& f) {
  size_t k = 6 * strlen(f.name) + 4;
  switch (f.kind) {
    case ZEL_FIELD_STRING: k += f.text != nullptr ? 6 * strlen(f.text) + 2 : 4; break;
    case ZEL_FIELD_JSON: k += f.text != nullptr ? strlen(f.text) : 4; break;
    default: k += 32; break;
  }
  return k;
}

// Records above this are cut (a field whole or not at all) rather than
// take more of the writing thread's stack.
constexpr size_t kFieldsRecordLargest = size_t{1} << 20;

// What a record of these fields can take at most.
size_t fields_bound(const char* record, const zel_field* fields, int n) {
  size_t size = 6 * strlen(record) + 128 + kHoldCutClose;
  for (int i = 0; i < n; ++i) size += field_bound(fields[i]);
  return size;
}

}  // namespace

void zel_write_fields(const char* record, const zel_field* fields, int n) {
  if (!zel_json_output()) return;
  // The record goes out with one write, so it is built whole, in a buffer
  // sized for what the fields hold: no text of any length (a long -o
  // string, a CPU list of a big machine) is left out. alloca keeps this
  // async-signal-safe (the summary record is written from the ending, a
  // signal handler too).
  const size_t size = fields_bound(record, fields, n);
  if (size <= kFieldsRecordMax) {
    char rec[kFieldsRecordMax];
    write_fields_in(rec, sizeof(rec), record, fields, n);
    return;
  }
  const size_t take = size < kFieldsRecordLargest ? size : kFieldsRecordLargest;
  write_fields_in(static_cast<char*>(alloca(take)), take, record, fields, n);
}

void zel_write_fields_whole(const char* record, const zel_field* fields, int n) {
  if (!zel_json_output()) return;
  const size_t size = fields_bound(record, fields, n);
  if (size <= kFieldsRecordMax) {
    char rec[kFieldsRecordMax];
    write_fields_in(rec, sizeof(rec), record, fields, n);
    return;
  }
  char* rec = static_cast<char*>(malloc(size));
  if (rec == nullptr) {
    // No memory for it: the fixed buffer, with the fields that fit.
    char fixed[kFieldsRecordMax];
    write_fields_in(fixed, sizeof(fixed), record, fields, n);
    return;
  }
  write_fields_in(rec, size, record, fields, n);
  free(rec);
}
