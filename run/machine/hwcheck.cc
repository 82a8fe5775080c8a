// What the hardware reported during the run (hwcheck.h).
#include "run/machine/hwcheck.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mputil.h"
#include "run/kaltor_status.h"
#include "zeltest.h"
#include "kaltor_case.h"
#include "kaltor_msg.h"
#include "platform_hwerr.h"

bool kaltor_hw_allow_corrected = false;

namespace {

// The kernel log lines shown one by one; the rest are counted.
constexpr int kKmsgShown = 20;
constexpr int kKmsgMaxRecords = 200000;

struct hw_start {
  bool taken = false;
  platform_edac_state edac;
  platform_irq_state irq;
  bool irq_has_mce = false;  // MCE, DFR or THR present
  platform_kmsg kmsg;
  int kmsg_error = 0;
};
hw_start g_start;
// The sources in the order of kSourceNames: which could be read at the
// start, and their errors so far (every reading added). Plain words that
// the ending reads, maybe in a signal handler (kaltor_hwcheck_errors_by_source).
const char* const kSourceNames[3] = {"edac", "mce", "kmsg"};
bool g_source_read[3] = {false, false, false};
long long g_source_errors[3] = {0, 0, 0};
bool g_ended = false;
int g_result = 0;  // what kaltor_hwcheck_end returned
int g_status = 0;  // 0 or KALTOR_STATUS_HW_ERRORS for a passing run

int set_allow_corrected(const char*) {
  kaltor_hw_allow_corrected = true;
  return 0;
}

const zel_long_option kHwOptions[] = {
    {"allow-corrected-errors", 0, nullptr,
     "report corrected hardware errors (EDAC, machine checks, kernel log) without failing the "
     "run; uncorrected ones still fail it (status 4)",
     set_allow_corrected},
};

bool contains(const std::string& lower, const char* what) { return lower.find(what) != std::string::npos; }

std::string lowered(const std::string& s) {
  std::string l = s;
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return l;
}

// The MCi_STATUS of a decoded machine-check line ("... Bank 5: cc00008000010090"):
// 1 when bit 61 (UC) is set, 0 when it is clear, -1 when the line has none.
int bank_status_uc(const std::string& text) {
  size_t p = text.find("Bank ");
  if (p == std::string::npos) return -1;
  const char* q = text.c_str() + p + 5;
  while (*q >= '0' && *q <= '9') ++q;
  if (*q != ':') return -1;
  ++q;
  while (*q == ' ') ++q;
  char* end = nullptr;
  unsigned long long status = strtoull(q, &end, 16);
  if (end - q < 8) return -1;
  return static_cast<int>((status >> 61) & 1);
}

// The CPUs of a list as a compact text, the tested ones or the others.
std::string cpu_text(const std::vector<int>& cpus) {
  if (cpus.empty()) return "none";
  uint64_t mask[KALTOR_CASE_CPU_WORDS] = {};
  for (int c : cpus)
    if (c >= 0 && c < KALTOR_CASE_CPU_WORDS * 64) mask[c / 64] |= uint64_t{1} << (c % 64);
  char buf[1024];
  return kaltor_case_cpu_list(mask, buf, sizeof buf);
}

bool cpu_tested(int cpu) {
  for (int i = 0; i < mp_glbldatap->num_selected; ++i)
    if (mp_glbldatap->selected_ids[i] == cpu) return true;
  return false;
}

const char* irq_meaning(const std::string& name) {
  if (name == "MCE") return "machine-check exceptions";
  if (name == "DFR") return "deferred uncorrected errors";
  if (name == "THR") return "corrected-error threshold interrupts (CMCI)";
  return "";
}

// The findings of one source, for its report lines and its -j record.
struct hw_source {
  const char* name;  // "edac", "mce", "kmsg"
  long errors = 0;   // error events (thermal ones excluded)
  long failing = 0;  // of which fail the run
  long corrected_ok = 0;  // corrected ones that do not fail it
  std::string detail;
  void add_detail(const std::string& d) {
    if (detail.size() > 1500) return;
    if (!detail.empty()) detail += "; ";
    detail += d;
  }
};

struct hw_end_ctx {
  int code;   // the code of the error reports: the status the run ends with
  bool last;  // the reading at the end of the run (else at the end of a pass)
};

// Failing findings of the passes already read (a --duration run reads at
// the end of every pass), and their sources.
long g_pass_failing = 0;
std::string g_pass_sources;

// A finding that fails the run is an error of the run's status; one that
// does not (corrected errors when allowed, thermal events) a notice.
int type_of(bool fails) { return fails ? ZEL_ERROR : ZEL_NOTICE; }

void check_edac(const hw_end_ctx& ctx, hw_source* src) {
  if (g_start.edac.error != 0 || g_start.edac.counters.empty()) return;
  platform_edac_state now = platform_edac_read();
  if (now.error != 0) {
    zel_message(0, ZEL_NOTICE, test_name, MSG_HW_END_UNREADABLE, "EDAC", strerror(now.error));
    return;
  }
  for (const platform_edac_counter& c : now.counters) {
    const platform_edac_counter* before = nullptr;
    for (const platform_edac_counter& b : g_start.edac.counters)
      if (b.where == c.where) before = &b;
    // A controller or DIMM that appeared during the run counts from 0.
    const uint64_t ce0 = before != nullptr ? before->ce : 0;
    const uint64_t ue0 = before != nullptr ? before->ue : 0;
    const uint64_t dce = c.ce > ce0 ? c.ce - ce0 : 0;
    const uint64_t due = c.ue > ue0 ? c.ue - ue0 : 0;
    if (dce == 0 && due == 0) continue;
    if (c.controller) {
      if (due != 0) {
        zel_message(ctx.code, ZEL_ERROR, test_name, MSG_HW_EDAC, c.where.c_str(),
                    "uncorrected errors (ue_count)", static_cast<unsigned long>(due),
                    static_cast<unsigned long>(ue0), static_cast<unsigned long>(c.ue));
        src->errors += static_cast<long>(due);
        src->failing += static_cast<long>(due);
        src->add_detail(c.where + " ue_count +" + std::to_string(due));
      }
      if (dce != 0) {
        const bool fails = !kaltor_hw_allow_corrected;
        zel_message(fails ? ctx.code : 0, type_of(fails), test_name, MSG_HW_EDAC, c.where.c_str(),
                    "corrected errors (ce_count)", static_cast<unsigned long>(dce),
                    static_cast<unsigned long>(ce0), static_cast<unsigned long>(c.ce));
        src->errors += static_cast<long>(dce);
        (fails ? src->failing : src->corrected_ok) += static_cast<long>(dce);
        src->add_detail(c.where + " ce_count +" + std::to_string(dce));
      }
    } else {
      // Where on the controller: the DIMM or row and its label.
      const char* label = c.label.empty() ? "no label" : c.label.c_str();
      const bool fails = due != 0 || !kaltor_hw_allow_corrected;
      if (due != 0)
        zel_message(ctx.code, ZEL_ERROR, test_name, MSG_HW_EDAC_DIMM, c.where.c_str(), label,
                    "uncorrected", static_cast<unsigned long>(due));
      if (dce != 0)
        zel_message(fails ? ctx.code : 0, type_of(fails), test_name, MSG_HW_EDAC_DIMM,
                    c.where.c_str(), label, "corrected", static_cast<unsigned long>(dce));
      src->add_detail(c.where + " (" + label + ")" + (due ? " ue +" + std::to_string(due) : "") +
                      (dce ? " ce +" + std::to_string(dce) : ""));
    }
  }
  // The next pass counts from here.
  g_start.edac = std::move(now);
}

void check_irq(const hw_end_ctx& ctx, hw_source* src) {
  if (g_start.irq.error != 0) return;
  platform_irq_state now = platform_irq_read();
  if (now.error != 0) {
    zel_message(0, ZEL_NOTICE, test_name, MSG_HW_END_UNREADABLE, "/proc/interrupts",
                strerror(now.error));
    return;
  }
  for (const char* name : {"MCE", "DFR", "THR", "TRM"}) {
    const platform_irq_line* a = platform_irq_find(g_start.irq, name);
    const platform_irq_line* b = platform_irq_find(now, name);
    if (a == nullptr || b == nullptr) continue;
    std::vector<int> tested, others;
    uint64_t rise = 0;
    for (size_t i = 0; i < now.cpu_ids.size(); ++i) {
      const int cpu = now.cpu_ids[i];
      uint64_t before = 0;
      // Columns follow the CPUs online at each reading: match them by id.
      for (size_t j = 0; j < g_start.irq.cpu_ids.size(); ++j)
        if (g_start.irq.cpu_ids[j] == cpu) before = a->per_cpu[j];
      const uint64_t after = b->per_cpu[i];
      if (after <= before) continue;
      rise += after - before;
      (cpu_tested(cpu) ? tested : others).push_back(cpu);
    }
    if (rise == 0) continue;
    const std::string t = cpu_text(tested), o = cpu_text(others);
    if (strcmp(name, "TRM") == 0) {
      zel_message(0, ZEL_NOTICE, test_name, MSG_HW_THERMAL, static_cast<unsigned long>(rise),
                  t.c_str(), o.c_str());
      src->add_detail("TRM +" + std::to_string(rise) + " (thermal, CPUs " + t + "; others " + o +
                      ")");
      continue;
    }
    const bool corrected = strcmp(name, "THR") == 0;
    const bool fails = !corrected || !kaltor_hw_allow_corrected;
    zel_message(fails ? ctx.code : 0, type_of(fails), test_name, MSG_HW_IRQ, name,
                irq_meaning(name), static_cast<unsigned long>(rise), t.c_str(), o.c_str());
    src->errors += static_cast<long>(rise);
    (fails ? src->failing : src->corrected_ok) += static_cast<long>(rise);
    src->add_detail(std::string(name) + " +" + std::to_string(rise) + " (CPUs " + t +
                    "; others " + o + ")");
  }
  g_start.irq = std::move(now);
}

void check_kmsg(const hw_end_ctx& ctx, hw_source* src) {
  if (g_start.kmsg_error != 0) return;
  std::vector<platform_kmsg_record> recs;
  bool more = false;
  long lost = 0;
  int e = platform_kmsg_read_new(&g_start.kmsg, &recs, kKmsgMaxRecords, &more, &lost);
  if (ctx.last) platform_kmsg_close(&g_start.kmsg);  // else the next pass reads on from here
  if (e != 0)
    zel_message(0, ZEL_NOTICE, test_name, MSG_HW_END_UNREADABLE, "kernel log", strerror(e));
  if (lost > 0) zel_message(0, ZEL_NOTICE, test_name, MSG_HW_KMSG_LOST, static_cast<unsigned long>(lost));
  int shown = 0, hidden = 0;
  for (const platform_kmsg_record& r : recs) {
    bool fails = false, corrected = false;
    const char* kind = kaltor_hw_kmsg_kind(r.text, &fails, &corrected);
    if (kind == nullptr) continue;
    if (corrected && kaltor_hw_allow_corrected) fails = false;
    const bool thermal = !fails && !corrected;
    if (!thermal) {
      src->errors += 1;
      (fails ? src->failing : src->corrected_ok) += 1;
    }
    if (shown < kKmsgShown) {
      zel_message(fails ? ctx.code : 0, type_of(fails), test_name, MSG_HW_KMSG, kind,
                  r.text.c_str());
      src->add_detail(std::string(kind) + ": " + r.text.substr(0, 200));
      ++shown;
    } else {
      ++hidden;
    }
  }
  if (hidden > 0) zel_message(0, ZEL_NOTICE, test_name, MSG_HW_KMSG_MORE, hidden);
}

void emit_record(const hw_source& s) {
  if (!zel_json_output() || (s.errors == 0 && s.detail.empty())) return;
  const zel_field fields[] = {
      {"source", ZEL_FIELD_STRING, s.name, 0, 0},
      {"errors", ZEL_FIELD_INT, nullptr, static_cast<long long>(s.errors), 0},
      {"detail", ZEL_FIELD_STRING, s.detail.c_str(), 0, 0},
  };
  zel_write_fields("hardware", fields, 3);
}

// Per test case: the machine-check and thermal lines of /proc/interrupts at
// its beginning and end (read on the method-run thread, between launches),
// so that a rise is tied to the case that ran while it happened. The
// verdict stays with the end of the run; this only says when.
platform_irq_state g_case_irq;
bool g_case_irq_taken = false;

void case_begin(const kaltor_case_record*) {
  g_case_irq_taken = false;
  if (!g_start.taken || g_start.irq.error != 0 || g_start.irq.lines.empty()) return;
  g_case_irq = platform_irq_read();
  g_case_irq_taken = g_case_irq.error == 0;
}

void case_end(const kaltor_case_record* c) {
  if (!g_case_irq_taken) return;
  g_case_irq_taken = false;
  platform_irq_state now = platform_irq_read();
  if (now.error != 0) return;
  for (const char* name : {"MCE", "DFR", "THR", "TRM"}) {
    const platform_irq_line* a = platform_irq_find(g_case_irq, name);
    const platform_irq_line* b = platform_irq_find(now, name);
    if (a == nullptr || b == nullptr) continue;
    std::vector<int> tested, others;
    uint64_t rise = 0;
    for (size_t i = 0; i < now.cpu_ids.size(); ++i) {
      uint64_t before = 0;
      for (size_t j = 0; j < g_case_irq.cpu_ids.size(); ++j)
        if (g_case_irq.cpu_ids[j] == now.cpu_ids[i]) before = a->per_cpu[j];
      if (b->per_cpu[i] <= before) continue;
      rise += b->per_cpu[i] - before;
      (cpu_tested(now.cpu_ids[i]) ? tested : others).push_back(now.cpu_ids[i]);
    }
    if (rise == 0) continue;
    const std::string t = cpu_text(tested), o = cpu_text(others);
    zel_message(0, ZEL_NOTICE, test_name, MSG_HW_IRQ_CASE, c->tcase != nullptr ? c->tcase : "?",
                name, static_cast<unsigned long>(rise), t.c_str(), o.c_str());
  }
}

const kaltor_case_observer kCaseObserver = {case_begin, case_end};

// The ending of a run that did not come through kaltor_hwcheck_end (a worker
// that ended the process, the time limit, a report after which the run
// ends): the findings are still reported; the status is the ending's.
void hwcheck_exit_hook() {
  if (g_ended || !g_start.taken || zel_ending_by_signal()) return;
  kaltor_hwcheck_end(1);
}

}  // namespace

const char* kaltor_hw_kmsg_kind(const std::string& text, bool* fails, bool* corrected) {
  const std::string l = lowered(text);
  *fails = true;
  *corrected = false;
  if (contains(l, "temperature above threshold") || contains(l, "clock throttled")) {
    *fails = false;
    return "thermal event";
  }
  if (contains(l, "soft lockup") || contains(l, "hard lockup") || contains(l, "detected stall"))
    return "lockup or stall";
  if (contains(l, "blocked for more than")) return "hung task";
  const bool edac = contains(l, "edac") && (contains(l, "error") || contains(l, " ce ") ||
                                            contains(l, " ue "));
  const bool aer = contains(l, "pcie bus error") || (contains(l, "aer:") && contains(l, "error"));
  const bool hw = contains(l, "hardware error") || contains(l, "machine check") ||
                  contains(l, "mce:") || edac || aer;
  if (!hw) return nullptr;
  if (contains(l, "uncorrect") || contains(l, "fatal") || contains(l, " ue ")) return "uncorrected error";
  // A decoded bank record says in its status word whether it was corrected.
  const int uc = bank_status_uc(text);
  if (uc == 1) return "uncorrected error";
  if (uc == 0 || contains(l, "corrected") || contains(l, " ce ") ||
      contains(l, "machine check events logged")) {
    // "Machine check events logged" is the kernel's note after corrected
    // events found by a poll or a CMCI; uncorrected ones come with lines of
    // their own and the MCE count.
    *corrected = true;
    return "corrected error";
  }
  if (contains(l, "machine check") || contains(l, "mce:")) return "machine check";
  return "uncorrected error";
}

void kaltor_hwcheck_init() {
  zel_add_long_options(kHwOptions, 1);
  // Scripts tell "the hardware logged an error" from "a detector fired" by
  // the word as well as by the status.
  zel_set_status_word(KALTOR_STATUS_HW_ERRORS, "hardware errors");
  // The test suite runs kaltor with a fixture in place of the machine's
  // kernel log, so that it neither fails on lines other programs write
  // there nor depends on the machine's log at all.
  if (const char* kmsg = getenv("KALTOR_TEST_KMSG"); kmsg != nullptr && kmsg[0] != 0)
    platform_kmsg_set_source(kmsg);
}

void kaltor_hwcheck_begin() {
  if (g_start.taken) return;
  g_start.taken = true;
  std::string missing, read;
  auto add = [](std::string* list, const std::string& what) {
    if (!list->empty()) *list += "; ";
    *list += what;
  };

  g_start.edac = platform_edac_read();
  if (g_start.edac.error == ENOENT)
    add(&missing, "EDAC memory-controller counters (no /sys/devices/system/edac/mc: no EDAC driver "
                  "for this machine's memory controllers, as in a virtual machine)");
  else if (g_start.edac.error != 0)
    add(&missing, std::string("EDAC memory-controller counters (") + strerror(g_start.edac.error) + ")");
  else if (g_start.edac.counters.empty())
    add(&missing, "EDAC memory-controller counters (no memory controller registered with EDAC)");
  else
    add(&read, "EDAC (" + std::to_string(g_start.edac.counters.size()) + " counters)");

  g_start.irq = platform_irq_read();
  if (g_start.irq.error != 0) {
    add(&missing, std::string("machine-check and thermal counts of /proc/interrupts (") +
                      strerror(g_start.irq.error) + ")");
  } else {
    std::string lines;
    for (const platform_irq_line& l : g_start.irq.lines)
      if (l.name != "MCP") lines += (lines.empty() ? "" : ",") + l.name;
    g_start.irq_has_mce = platform_irq_find(g_start.irq, "MCE") != nullptr ||
                          platform_irq_find(g_start.irq, "DFR") != nullptr ||
                          platform_irq_find(g_start.irq, "THR") != nullptr;
    if (!g_start.irq_has_mce)
      add(&missing, "machine-check counts (/proc/interrupts has no MCE line: no machine-check "
                    "support, as in a virtual machine)");
    if (!lines.empty()) add(&read, "/proc/interrupts " + lines);
  }

  g_source_read[0] = g_start.edac.error == 0 && !g_start.edac.counters.empty();
  g_source_read[1] = g_start.irq.error == 0 && g_start.irq_has_mce;
  g_start.kmsg_error = platform_kmsg_open_at_end(&g_start.kmsg);
  g_source_read[2] = g_start.kmsg_error == 0;
  if (g_start.kmsg_error != 0)
    add(&missing, std::string("the kernel log (/dev/kmsg: ") + strerror(g_start.kmsg_error) +
                      (g_start.kmsg_error == EPERM || g_start.kmsg_error == EACCES
                           ? "; reading it needs root or kernel.dmesg_restrict=0)"
                           : ")"));
  else
    add(&read, platform_kmsg_replaced() ? "kernel log (from " + platform_kmsg_source() + ")"
                                        : std::string("kernel log"));

  if (!missing.empty()) zel_message(0, ZEL_NOTICE, test_name, MSG_HW_NOT_CHECKED, missing.c_str());
  // Never silently: a run whose kernel log is a stand-in does not see what
  // the machine logs.
  if (g_start.kmsg_error == 0 && platform_kmsg_replaced())
    zel_message(0, ZEL_NOTICE, test_name, MSG_KMSG_REPLACED, platform_kmsg_source().c_str());
  zel_message(0, ZEL_DEBUG, test_name, MSG_HW_SOURCES, read.empty() ? "none" : read.c_str());
  zel_add_exit_hook(hwcheck_exit_hook);
  kaltor_case_observe(&kCaseObserver);
}

namespace {

// One reading of every source against the last one, with its reports and
// records; returns the failing findings, adds their sources.
long check_sources(const hw_end_ctx& ctx, long* allowed, std::string* sources) {
  hw_source edac{"edac"}, mce{"mce"}, kmsg{"kmsg"};
  check_edac(ctx, &edac);
  check_irq(ctx, &mce);
  check_kmsg(ctx, &kmsg);
  long failing = 0;
  int k = 0;
  for (const hw_source* s : {&edac, &mce, &kmsg}) {
    g_source_errors[k++] += s->errors;
    emit_record(*s);
    failing += s->failing;
    *allowed += s->corrected_ok;
    if (s->failing > 0 && sources->find(s->name) == std::string::npos)
      *sources += (sources->empty() ? "" : ", ") + std::string(s->name);
  }
  return failing;
}

}  // namespace

long kaltor_hwcheck_pass_end(int pass) {
  if (g_ended || !g_start.taken) return 0;
  long allowed = 0;
  std::string sources;
  const long failing = check_sources({KALTOR_STATUS_HW_ERRORS, false}, &allowed, &sources);
  if (allowed > 0)
    zel_message(0, ZEL_NOTICE, test_name, MSG_HW_CORRECTED_OK, static_cast<int>(allowed));
  if (failing > 0) {
    zel_message(KALTOR_STATUS_HW_ERRORS, ZEL_ERROR, test_name, MSG_HW_PASS_ERRORS, pass,
                static_cast<int>(failing), sources.c_str());
    g_pass_failing += failing;
    for (const char* name : {"edac", "mce", "kmsg"})
      if (sources.find(name) != std::string::npos &&
          g_pass_sources.find(name) == std::string::npos)
        g_pass_sources += (g_pass_sources.empty() ? "" : ", ") + std::string(name);
  }
  return failing;
}

int kaltor_hwcheck_end(int status) {
  if (g_ended) return g_result;
  g_ended = true;
  g_result = status;
  if (!g_start.taken) return g_result;
  // Reports that fail the run carry the status it ends with.
  const hw_end_ctx ctx{status != 0 ? status : KALTOR_STATUS_HW_ERRORS, true};
  long allowed = 0;
  std::string sources = g_pass_sources;
  const long failing = check_sources(ctx, &allowed, &sources) + g_pass_failing;
  if (allowed > 0) zel_message(0, ZEL_NOTICE, test_name, MSG_HW_CORRECTED_OK, static_cast<int>(allowed));
  if (failing > 0) {
    zel_message(ctx.code, ZEL_ERROR, test_name, MSG_HW_ERRORS, static_cast<int>(failing),
                sources.c_str());
    if (status == 0) {
      g_status = KALTOR_STATUS_HW_ERRORS;
      g_result = KALTOR_STATUS_HW_ERRORS;
    }
  }
  return g_result;
}

int kaltor_hwcheck_status() { return g_status; }

int kaltor_hwcheck_errors_by_source(const char** sources, long long* errors, int max) {
  int n = 0;
  for (int k = 0; k < 3 && n < max; k++)
    if (g_source_read[k]) {
      sources[n] = kSourceNames[k];
      errors[n++] = g_source_errors[k];
    }
  return n;
}

void kaltor_hwcheck_reset_for_test() {
  platform_kmsg_close(&g_start.kmsg);
  g_start = hw_start();
  g_case_irq_taken = false;
  g_ended = false;
  g_result = 0;
  g_status = 0;
  g_pass_failing = 0;
  g_pass_sources.clear();
  for (int k = 0; k < 3; k++) g_source_read[k] = false, g_source_errors[k] = 0;
  kaltor_hw_allow_corrected = false;
}
