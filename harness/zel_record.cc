// Output records: the record buffer and its truncation rule, timestamps, and
// the builder that turns a message or the ending into one record and hands it
// to the writer of the current output form. Everything here is
// async-signal-safe: no stdio, no allocation, no locks.
#include <time.h>

#include <atomic>
#include <cstring>

#include "harness/zel_internal.h"
#include "zeltest.h"

// ---------------------------------------------------------------------------
// The record buffer.
bool zel_recbuf::put_whole(const char* s, size_t k) {
  if (!fits(k)) {
    part_cut = record_cut = true;
    return false;
  }
  memcpy(p + n, s, k);
  n += k;
  return true;
}

// Digits come out lowest first, so they collect in tmp and are put in reverse. The do loop gives 0
// its one digit. The largest value needs 20 digits; width pads in the same 24 bytes and must not
// exceed them. With v 7 and width 3 the result is "007".
void zel_recbuf::put_uint(unsigned long long v, int width) {
  char tmp[24];
  int k = 0;
  do {
    tmp[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (k < width) tmp[k++] = '0';
  while (k > 0) put(tmp[--k]);
}

void zel_recbuf::put_int(long long v) {
  if (v < 0) {
    put('-');
    // Negating in unsigned arithmetic also works for the smallest long long, whose positive value
    // does not fit the signed type.
    put_uint(0ULL - static_cast<unsigned long long>(v));
  } else {
    put_uint(static_cast<unsigned long long>(v));
  }
}

// Cuts to the millisecond instead of rounding: 1234567890 ns gives "1.234". A negative time shows
// as "0.000".
void zel_recbuf::put_seconds(long long ns) {
  if (ns < 0) ns = 0;
  long long ms = ns / 1000000;
  put_uint(static_cast<unsigned long long>(ms / 1000));
  put('.');
  put_uint(static_cast<unsigned long long>(ms % 1000), 3);
}

void zel_recbuf::mark_cut_in_place() {
  // Overwrites kept bytes, so the mark needs no room of its own. A part with fewer than three
  // bytes can have its mark run into the part before it.
  if (part_cut && n >= 3) memcpy(p + n - 3, "...", 3);
}

// ---------------------------------------------------------------------------
// Timestamps, computed from the offset found at start so that no time-zone
// code runs here.
void zel_put_timestamp(zel_recbuf& b, bool iso) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long off = zel_state.tz_offset.load(std::memory_order_relaxed);
  long long t = static_cast<long long>(ts.tv_sec) + off;
  // Division rounds down, not toward zero, so that sod stays in 0..86399 before 1970 too: t = -1
  // gives day -1 and second 86399.
  long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  long long sod = t - days * 86400;
  // Civil date from days since 1970-01-01.
  long long z = days + 719468;
  // The shift above makes day 0 a first of March, which puts the leap day at the end of a year. An
  // era is 400 years, or 146097 days.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  // Removes the leap days before dividing by 365. For 1970-01-01, z is 719468, era 4, doe 135080
  // and yoe 369, so y is 1969; doy 306 then gives mp 10, d 1 and m 1.
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the year that began in March, so the example's 1969
  // becomes 1970.
  if (m <= 2) ++y;
  b.put_uint(static_cast<unsigned long long>(y), 4);
  b.put('-');
  b.put_uint(static_cast<unsigned long long>(m), 2);
  b.put('-');
  b.put_uint(static_cast<unsigned long long>(d), 2);
  b.put(iso ? 'T' : ' ');
  b.put_uint(static_cast<unsigned long long>(sod / 3600), 2);
  b.put(':');
  b.put_uint(static_cast<unsigned long long>(sod / 60 % 60), 2);
  b.put(':');
  b.put_uint(static_cast<unsigned long long>(sod % 60), 2);
  b.put('.');
  b.put_uint(static_cast<unsigned long long>(ts.tv_nsec / 1000000), 3);
  if (iso) {
    // The sign is written apart, so hours and minutes come from the absolute value: -12600 gives
    // "-03:30".
    long a = off < 0 ? -off : off;
    b.put(off < 0 ? '-' : '+');
    b.put_uint(static_cast<unsigned long long>(a / 3600), 2);
    b.put(':');
    b.put_uint(static_cast<unsigned long long>(a / 60 % 60), 2);
  }
}

// ---------------------------------------------------------------------------
// The builder.
const zel_record_writer zel_record_writers[ZEL_FORM_COUNT] = {
    zel_write_text,  // ZEL_FORM_TEXT
    zel_write_json,  // ZEL_FORM_JSON
};

size_t zel_write_record(char* buf, size_t size, const zel_record& r) {
  zel_recbuf b(buf, size);
  int form = zel_state.form.load(std::memory_order_relaxed);
  // An unknown form falls back to text, which also keeps the table index in range.
  if (form < 0 || form >= ZEL_FORM_COUNT) form = ZEL_FORM_TEXT;
  zel_record_writers[form](b, r);
  return b.n;
}

namespace {

// Length of the text without its trailing newlines and blanks: many formats
// end with "\n", the line's own end is added by the record.
size_t trimmed_length(const char* text) {
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' ')) --len;
  return len;
}

}  // namespace

size_t zel_build_record(char* buf, size_t size, int code, int type, const char* name, int number,
                        const char* text) {
  if (size < 2) return 0;
  if (text == nullptr) text = "";
  // text_len carries the trimming; the caller's text is not changed. The null result tells the
  // writers that this is a message and not the final line.
  zel_record r{type, number, code, name, text, trimmed_length(text), nullptr};
  return zel_write_record(buf, size, r);
}

namespace {
// A slot with exit_code -1 is free. Once claimed it keeps its code, and only its word can change.
struct status_word {
  std::atomic<int> exit_code{-1};
  std::atomic<const char*> word{nullptr};
};
status_word g_status_words[8];
}  // namespace

void zel_set_status_word(int exit_code, const char* word) {
  for (status_word& w : g_status_words) {
    // A failed exchange stores the slot's code in free, so free must start at -1 again for each
    // slot.
    int free = -1;
    if (w.exit_code.load() == exit_code ||
        w.exit_code.compare_exchange_strong(free, exit_code)) {
      w.word.store(word);
      return;
    }
  }
}

const char* zel_status_word(int exit_code) {
  for (const status_word& w : g_status_words)
    if (w.exit_code.load() == exit_code) {
      // The code is claimed before its word is stored, so a reader in between finds null here and
      // ends at the default word.
      const char* word = w.word.load();
      if (word != nullptr) return word;
    }
  return exit_code == 0 ? "passed" : "failed";
}

void zel_write_final_line(int status, int exit_code) {
  zel_result result{status, exit_code,
                    zel_monotonic_ns() - zel_state.start_ns.load(std::memory_order_relaxed)};
  char text[160];
  zel_recbuf t(text, sizeof(text));
  t.puts(zel_status_word(exit_code));
  // Both numbers are named only when they differ. When both are 0 the text reads like "passed,
  // exit status 0, elapsed 1.234 s".
  if (status != exit_code) {
    t.puts(", status ");
    t.put_int(status);
    t.puts(" (exit status ");
    t.put_int(exit_code);
    t.put(')');
  } else {
    t.puts(", exit status ");
    t.put_int(exit_code);
  }
  t.puts(", elapsed ");
  t.put_seconds(result.elapsed_ns);
  t.puts(" s");
  const char* name = test_name != nullptr ? test_name : "kaltor";
  // result and text live on this stack frame, which is enough because the record is built and
  // written before the return.
  zel_record r{0, 0, status, name, t.c_str(), t.n, &result};
  char rec[512];
  zel_write_out(rec, zel_write_record(rec, sizeof(rec), r));
}
