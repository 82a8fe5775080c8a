// The structured records of -j: the run record when the run starts (and
// the previous_run record after it when the state file's run ended with
// the machine), a case record when a case ends, the summary record at the
// end of the run.
// Each goes out through the harness's field writer (a field whole or not
// at all).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "run/records/rows.h"
#include "run/records/state.h"
#include "run/kaltor_version.h"
#include "mputil.h"
#include "platform_sysinfo.h"
#include "zeltest.h"

// Turns the run's state and results into JSON records. Each writer returns at once when JSON
// output is off. Otherwise it formats nested values (arrays, objects) as text in buffers of its
// own, lists them beside the plain values in a zel_field table, and hands the whole table over in
// one call. An entry is name, type, text, integer, double, with the value in the slot that suits
// the type. Entries point into the writer's buffers, so these must stay alive and unchanged until
// that call returns.
void kr_write_run_record() {
  if (!zel_json_output()) return;
  char kernel[256], model[256];
  platform_kernel_release(kernel, sizeof kernel);
  platform_cpu_model(model, sizeof model);
  // Without the global data nothing counts as selected: the given ids are then not asked for, cpus
  // becomes "[]" and selection the empty string.
  const int n = mp_glbldatap != nullptr ? mp_glbldatap->num_selected : 0;
  uint64_t mask[KALTOR_CASE_CPU_WORDS];
  const int* given = n > 0 ? mp_ring_given_ids() : nullptr;
  kr_mask_of(given, n, mask);
  // The selection in its own order (M=3 2 selects CPU 3 first).
  static char cpus[8192];
  // cpus and selection can differ for the same CPUs. Given 3 then 2, cpus is [3,2], while
  // selection, which goes through the mask, is "2-3": ascending, duplicates merged, ids beyond the
  // mask left out.
  kr_text a(cpus, sizeof cpus);
  a.ch('[');
  for (int i = 0; i < n; i++) {
    if (i > 0) a.ch(',');
    a.num(given[i]);
  }
  a.ch(']');
  static char selection[8192];
  kr_text s(selection, sizeof selection);
  kr_put_cpu_list(s, mask);
  // The cast through uint32_t keeps the seed from going out negative: -1 is written as 4294967295.
  // A negative kr_duration_s turns the field's type to null, so that the marker value is not taken
  // for a time.
  const zel_field f[] = {
      {"version", ZEL_FIELD_STRING, KALTOR_VERSION, 0, 0},
      {"host", ZEL_FIELD_STRING, kr_host, 0, 0},
      {"kernel", ZEL_FIELD_STRING, kernel, 0, 0},
      {"cpu_model", ZEL_FIELD_STRING, model[0] != 0 ? model : nullptr, 0, 0},
      {"cpus", ZEL_FIELD_JSON, a.cut() ? "[]" : cpus, 0, 0},
      {"selection", ZEL_FIELD_STRING, selection, 0, 0},
      {"suboptions", ZEL_FIELD_STRING, zel_suboptions(), 0, 0},
      {"seed", ZEL_FIELD_INT, nullptr, static_cast<long long>(static_cast<uint32_t>(mp_glblopt.rand_seed)), 0},
      {"duration_s", kr_duration_s >= 0 ? ZEL_FIELD_SECONDS : ZEL_FIELD_NULL, nullptr, 0,
       kr_duration_s},
      {"keep_going", ZEL_FIELD_BOOL, nullptr, kr_keep_going ? 1 : 0, 0},
      {"retest", ZEL_FIELD_INT, nullptr, kr_retest, 0},
      {"case_time_s", ZEL_FIELD_SECONDS, nullptr, 0, mp_case_time()},
      {"injected", ZEL_FIELD_STRING, kr_injected, 0, 0},
      {"run_id", ZEL_FIELD_STRING, kr_run_id[0] != 0 ? kr_run_id : nullptr, 0, 0},
      {"boot", ZEL_FIELD_INT, nullptr, kr_boot, 0},
  };
  zel_write_fields("run", f, static_cast<int>(sizeof f / sizeof f[0]));
}


// When a case begins: what a host that is cut off during it was doing.
void kr_write_case_start_record(const kaltor_case_record& c, const char* start_iso) {
  if (!zel_json_output()) return;
  char cpus[8192];
  kr_text ct(cpus, sizeof cpus);
  kr_put_cpu_array(ct, c.cpus);
  // A try_no below 1 goes out as 1, here and in the case record, so that the two records of a case
  // carry the same try number.
  const zel_field f[] = {
      {"pass", ZEL_FIELD_INT, nullptr, c.pass, 0},
      {"try", ZEL_FIELD_INT, nullptr, c.try_no > 0 ? c.try_no : 1, 0},
      {"class", ZEL_FIELD_STRING, c.cls, 0, 0},
      {"method", ZEL_FIELD_STRING, c.method, 0, 0},
      {"case", ZEL_FIELD_STRING, c.tcase, 0, 0},
      {"cpus", ZEL_FIELD_JSON, ct.cut() ? "[]" : cpus, 0, 0},
      {"start", ZEL_FIELD_STRING, start_iso, 0, 0},
  };
  zel_write_fields("case_start", f, static_cast<int>(sizeof f / sizeof f[0]));
}

namespace {

// A JSON array of n numbers.
template <typename T>
void put_number_array(kr_text& t, const T* v, int n) {
  // With n at 0 the loop is skipped and the text is "[]", so v is not read. The cast lets one body
  // serve every integer type passed in. Nothing here reports lack of room: that shows in t.cut().
  t.ch('[');
  for (int i = 0; i < n; i++) {
    if (i > 0) t.ch(',');
    t.num(static_cast<long long>(v[i]));
  }
  t.ch(']');
}

}  // namespace

// Writes what is known once a case is over: the record itself plus the report numbers and notes
// held by e. Every array is built before the field table, because the table chooses between the
// text and its fallback by asking each buffer whether it was cut.
void kr_write_case_record(const kr_ended& e) {
  const kaltor_case_record& c = e.rec;
  if (!zel_json_output()) return;
  char cpus[8192];
  kr_text ct(cpus, sizeof cpus);
  kr_put_cpu_array(ct, c.cpus);
  char reports[256];
  kr_text rt(reports, sizeof reports);
  put_number_array(rt, e.numbers, e.nnumbers);
  char by[8192];
  kr_text bt(by, sizeof by);
  kr_put_cpu_array(bt, c.reporters);
  // The first text of each report, "number: text", as JSON strings: each
  // at most kNoteText bytes, six bytes a byte escaped.
  static_assert(kNotesMax * (6 * kNoteText + 24) < 131072);
  // Each note gets its escaped text at the worst case plus 24 bytes for number, separator, quotes
  // and comma; the last 8 hold the brackets and the terminator.
  char texts[kNotesMax * (6 * kNoteText + 24) + 8];
  kr_text tx(texts, sizeof texts);
  tx.ch('[');
  for (int i = 0; i < e.nnotes; i++) {
    char one[kNoteText + 16];
    kr_text o(one, sizeof one);
    // A note numbered 0 goes in as bare text; number 7 with text "bad" gives "7: bad".
    if (e.notes[i].number != 0) {
      o.num(e.notes[i].number);
      o.str(": ");
    }
    o.str(e.notes[i].text);
    if (i > 0) tx.ch(',');
    // A string that does not fit is dropped whole and marks tx as cut. The comma before it is
    // already written by then, so the field falls back to "[]" instead of using the broken array.
    tx.json(one);
  }
  tx.ch(']');
  // The CPU ids in the order the case ran them (its ring order), and the
  // ring as its workers saw it (null: no bound ring, or not seen).
  char order[8192];
  kr_text ot(order, sizeof order);
  put_number_array(ot, c.ring_order, c.ring_n);
  char seen[8192];
  kr_text st(seen, sizeof seen);
  put_number_array(st, c.ring_seen, c.ring_seen_n);
  // Stays the JSON word null unless the case has a count above zero, which the division needs, and
  // a shootdown reading, which is never negative.
  char per_unmap[32] = "null";
  if (c.per_unmap && c.has_count && c.count > 0 && c.tlb_shootdowns >= 0) {
    kr_text pu(per_unmap, sizeof per_unmap);
    // The ratio in thousandths, in integers, with half the divisor added to round to nearest. One
    // shootdown over 16 unmaps: (1000 + 8) / 16 = 63, written as "0.063"; the width of 3 keeps the
    // leading zero.
    const unsigned long long x =
        (static_cast<unsigned long long>(c.tlb_shootdowns) * 1000 + c.count / 2) / c.count;
    pu.uint(x / 1000);
    pu.ch('.');
    pu.uint(x % 1000, 3);
  }
  // A negative counter means there is no reading and gives null; 0 is a real reading and goes out
  // as a number.
  auto measured = [](long long v) { return v >= 0 ? ZEL_FIELD_INT : ZEL_FIELD_NULL; };
  const zel_field f[] = {
      {"pass", ZEL_FIELD_INT, nullptr, c.pass, 0},
      {"try", ZEL_FIELD_INT, nullptr, c.try_no > 0 ? c.try_no : 1, 0},
      {"class", ZEL_FIELD_STRING, c.cls, 0, 0},
      {"method", ZEL_FIELD_STRING, c.method, 0, 0},
      {"case", ZEL_FIELD_STRING, c.tcase, 0, 0},
      {"cpus", ZEL_FIELD_JSON, ct.cut() ? "[]" : cpus, 0, 0},
      {"start", ZEL_FIELD_STRING, e.start_iso, 0, 0},
      {"duration_s", ZEL_FIELD_SECONDS, nullptr, 0, c.duration_s},
      {"result", ZEL_FIELD_STRING, kr_result_word(c.result), 0, 0},
      {"reason", ZEL_FIELD_STRING, c.reason[0] != 0 ? c.reason : nullptr, 0, 0},
      {"count", c.has_count ? ZEL_FIELD_INT : ZEL_FIELD_NULL, nullptr,
       static_cast<long long>(c.count), 0},
      {"count_name", ZEL_FIELD_STRING, c.has_count ? c.count_name : nullptr, 0, 0},
      {"reports", ZEL_FIELD_JSON, reports, 0, 0},
      {"reporters", ZEL_FIELD_JSON, bt.cut() ? "[]" : by, 0, 0},
      {"report_texts", ZEL_FIELD_JSON, tx.cut() ? "[]" : texts, 0, 0},
      {"ring_order", ZEL_FIELD_JSON, ot.cut() ? "[]" : order, 0, 0},
      {"ring_seen", ZEL_FIELD_JSON, c.ring && c.ring_seen_n > 0 && !st.cut() ? seen : "null", 0, 0},
      {"rounds", c.repeats > 0 ? ZEL_FIELD_INT : ZEL_FIELD_NULL, nullptr, c.repeats, 0},
      {"signals_sent", measured(c.signals_sent), nullptr, c.signals_sent, 0},
      {"signals_received", measured(c.signals_received), nullptr, c.signals_received, 0},
      {"tlb_shootdowns", measured(c.tlb_shootdowns), nullptr, c.tlb_shootdowns, 0},
      {"ipis", measured(c.ipis), nullptr, c.ipis, 0},
      {"shootdowns_per_unmap", ZEL_FIELD_JSON, per_unmap, 0, 0},
  };
  zel_write_fields("case", f, static_cast<int>(sizeof f / sizeof f[0]));
}


// Writes the run's closing record: one JSON object per row, joined into an array, then the totals
// and the run-wide figures. The array is static because kRowsMax KiB is too much to put on a
// stack, so two calls must not overlap.
void kr_write_summary_record(const kr_row* rows, int n, int passes, const kr_totals& totals,
                             int status) {
  if (!zel_json_output()) return;
  // Every row's object is built in one[1024]: room for all of them.
  static char cases[kRowsMax * 1024 + 16];
  kr_text c(cases, sizeof cases);
  c.ch('[');
  for (int i = 0; i < n; i++) {
    const kr_row& r = rows[i];
    char one[1024];
    kr_text o(one, sizeof one);
    if (i > 0) o.ch(',');
    o.str("{\"class\":");
    o.json(r.cls);
    o.str(",\"method\":");
    o.json(r.method);
    o.str(",\"case\":");
    o.json(r.tcase);
    o.str(",\"runs\":");
    o.num(r.runs);
    o.str(",\"passed\":");
    o.num(r.passed);
    o.str(",\"failed\":");
    o.num(r.failed);
    o.str(",\"not_run\":");
    o.num(r.not_run);
    o.str(",\"interrupted\":");
    o.num(r.interrupted);
    o.str(",\"duration_s\":");
    o.secs(r.duration_s);
    o.str(",\"count\":");
    // null tells a case that has no count from one that counted 0.
    if (r.has_count)
      o.uint(r.count);
    else
      o.str("null");
    o.ch('}');
    // A case object goes in whole; the array always closes.
    if (!o.cut() && c.n + o.n + 2 < sizeof cases) c.str(one);
  }
  c.ch(']');
  // The labels and braces take 47 bytes and the terminator one, which leaves 80: four numbers of
  // 20 characters, the longest a long long can be.
  char totals_json[128];
  kr_text tt(totals_json, sizeof totals_json);
  tt.str("{\"passed\":");
  tt.num(totals.passed);
  tt.str(",\"failed\":");
  tt.num(totals.failed);
  tt.str(",\"not_run\":");
  tt.num(totals.not_run);
  tt.str(",\"interrupted\":");
  tt.num(totals.interrupted);
  tt.ch('}');
  // Only a status from 0 to 255 is looked up as a word; any other reads "failed", while the status
  // field still carries the number itself. Negative busy and steal shares mean no figure and
  // become null.
  const zel_field f[] = {
      {"passes", ZEL_FIELD_INT, nullptr, passes, 0},
      {"cases", ZEL_FIELD_JSON, cases, 0, 0},
      {"totals", ZEL_FIELD_JSON, totals_json, 0, 0},
      {"result", ZEL_FIELD_STRING, status >= 0 && status <= 255 ? zel_status_word(status) : "failed", 0, 0},
      {"status", ZEL_FIELD_INT, nullptr, status, 0},
      {"pairs_adjacent", ZEL_FIELD_INT, nullptr, kr_figures.pairs_adjacent, 0},
      {"pairs_total", ZEL_FIELD_INT, nullptr, kr_figures.pairs_total, 0},
      {"cpu_busy_percent", kr_figures.busy_percent >= 0 ? ZEL_FIELD_INT : ZEL_FIELD_NULL, nullptr,
       kr_figures.busy_percent, 0},
      {"injected", ZEL_FIELD_STRING, kr_injected, 0, 0},
      {"cpu_steal_percent", kr_figures.steal_percent >= 0 ? ZEL_FIELD_INT : ZEL_FIELD_NULL,
       nullptr, kr_figures.steal_percent, 0},
  };
  zel_write_fields("summary", f, static_cast<int>(sizeof f / sizeof f[0]));
}


namespace {

// text as a JSON string (escapes, UTF-8 checked), appended to out.
void append_json_string(std::string* out, const std::string& text) {
  std::vector<char> buf(text.size() * 6 + 8);
  size_t used = 0;
  // When quoting fails an empty string takes the place of the text, so the array around it stays
  // valid JSON and keeps its number of entries.
  if (zel_json_quote(buf.data(), buf.size(), &used, text.c_str()))
    out->append(buf.data(), used);
  else
    out->append("\"\"");
}

// A null list gives "[]", the same as an empty one.
std::string json_string_array(const std::vector<std::string>* v) {
  std::string a = "[";
  if (v != nullptr)
    for (size_t i = 0; i < v->size(); i++) {
      if (i > 0) a += ',';
      append_json_string(&a, (*v)[i]);
    }
  return a + "]";
}

// A compact CPU list of the state file ("0-3,8") as a JSON array; null
// when it is not one.
std::string cpu_array_of(const std::string& list) {
  // Reads one number or range a turn: "0-3,8" becomes [0,1,2,3,8]. An empty list gives "[]". Ids
  // are written as they come, neither sorted nor merged.
  std::string a = "[";
  const char* p = list.c_str();
  int n = 0;
  while (*p != 0) {
    char* end = nullptr;
    const long first = strtol(p, &end, 10);
    // No digits, or an id outside 0 to 1023, rejects the whole list. The bound also limits how far
    // a damaged range can expand, and catches numbers too large for strtol, which come back as
    // LONG_MAX.
    if (end == p || first < 0 || first > 1023) return "null";
    long last = first;
    if (*end == '-') {
      const char* q = end + 1;
      // A range must not run backwards: "5-3" gives null.
      last = strtol(q, &end, 10);
      if (end == q || last < first || last > 1023) return "null";
    }
    // n runs on across ranges, so only the very first id goes without a comma.
    for (long c = first; c <= last; c++) a += (n++ ? "," : "") + std::to_string(c);
    if (*end == ',') end++;
    else if (*end != 0) return "null";
    p = end;
  }
  return a + "]";
}

}  // namespace

// Writes nothing when there is no saved state. The strings built here are named locals because the
// table keeps only their c_str() pointers.
void kaltor_state_previous_run_record(const kaltor_previous_run& p) {
  if (!zel_json_output() || p.saved == nullptr) return;
  const kaltor_state_saved& s = *p.saved;
  // A running record names the running case; a between record the case
  // that ended, which is not where the machine was: only the next one.
  const bool in_case = s.state == "running" && s.has_case;
  // Outside a running case this is the JSON word null, not an empty array, which would read as a
  // case with no CPUs.
  const std::string cpus = in_case ? cpu_array_of(s.cpus) : "null";
  const char* next = s.state == "between" && s.has_next ? s.next_case.c_str() : nullptr;
  const std::string evidence = json_string_array(p.evidence);
  const std::string pstore = json_string_array(p.pstore);
  const zel_field f[] = {
      {"run_id", ZEL_FIELD_STRING, s.run_id.c_str(), 0, 0},
      {"boot", ZEL_FIELD_INT, nullptr, s.boot, 0},
      {"state", ZEL_FIELD_STRING, s.state.c_str(), 0, 0},
      {"pass", ZEL_FIELD_INT, nullptr, s.pass, 0},
      {"class", ZEL_FIELD_STRING, in_case ? s.cls.c_str() : nullptr, 0, 0},
      {"method", ZEL_FIELD_STRING, in_case ? s.method.c_str() : nullptr, 0, 0},
      {"case", ZEL_FIELD_STRING, in_case ? s.tcase.c_str() : nullptr, 0, 0},
      {"cpus", ZEL_FIELD_JSON, cpus.c_str(), 0, 0},
      {"next_case", ZEL_FIELD_STRING, next, 0, 0},
      {"ran_s", s.has_progress ? ZEL_FIELD_SECONDS : ZEL_FIELD_NULL, nullptr, 0, s.work_s},
      {"last_write", ZEL_FIELD_STRING, s.written.empty() ? nullptr : s.written.c_str(), 0, 0},
      {"boot_time", ZEL_FIELD_STRING, p.boot_time, 0, 0},
      {"previous_boot_id", ZEL_FIELD_STRING, s.boot_id.c_str(), 0, 0},
      {"boot_id", ZEL_FIELD_STRING, p.boot_id, 0, 0},
      {"evidence", ZEL_FIELD_JSON, evidence.c_str(), 0, 0},
      {"pstore", ZEL_FIELD_JSON, pstore.c_str(), 0, 0},
  };
  zel_write_fields_whole("previous_run", f, static_cast<int>(sizeof f / sizeof f[0]));
}
