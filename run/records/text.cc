// The text of a run's results: the line of every case that ended (8200)
// and the summary table with its totals (8201, 8202) before the final line.
#include "kaltor_msg.h"
#include "run/records/rows.h"
#include "mputil.h"
#include "zeltest.h"

namespace {

// A ring case's order when the pass did not take the ordinal one, as a
// compact list in ring order ("9,11,8,10,12").
void put_ring_order(kr_text& t, const kaltor_case_record& c) {
  // Fewer than three CPUs have only one order around a ring, so there is nothing to tell.
  if (!c.ring || c.ring_cycle == 1 || c.ring_n < 3) return;
  t.str(" in ring order ");
  for (int i = 0; i < c.ring_n;) {
    // j runs to the end of a stretch in which each CPU is one above the last, and the stretch is
    // written as first-last. The order 0,1,2,5,4 comes out as "0-2,5,4": a descending step starts
    // a new stretch.
    int j = i;
    while (j + 1 < c.ring_n && c.ring_order[j + 1] == c.ring_order[j] + 1) j++;
    if (i > 0) t.ch(',');
    t.uint(c.ring_order[i]);
    if (j > i) {
      t.ch('-');
      t.uint(c.ring_order[j]);
    }
    i = j + 1;
  }
}

// Shootdowns per unmap with two decimals.
void put_per_unmap(kr_text& t, long long tlb, unsigned long long unmaps) {
  // Integer arithmetic in hundredths, with half the divisor added to round to nearest: 5
  // shootdowns in 3 unmaps give (500 + 1) / 3 = 167, written 1.67. No unmaps give 0.00 instead of
  // a division by zero. tlb must not be negative, which put_load checks first.
  const unsigned long long hundredths =
      unmaps > 0 ? (static_cast<unsigned long long>(tlb) * 100 + unmaps / 2) / unmaps : 0;
  t.uint(hundredths / 100);
  t.ch('.');
  // The width of two keeps the leading zero: 205 hundredths are 2.05, not 2.5.
  t.uint(hundredths % 100, 2);
}

// What the case made, as measured: the signals (the count is those
// received), the interrupts on its CPUs.
void put_load(kr_text& t, const kaltor_case_record& c) {
  // Here and below a negative figure leaves its part out, while a measured 0 is still written. The
  // sent count has no comma because it belongs to the count written just before.
  if (c.signals_sent >= 0) {
    t.str(" (");
    t.uint(static_cast<unsigned long long>(c.signals_sent));
    t.str(" sent)");
  }
  if (c.tlb_shootdowns >= 0) {
    t.str(", ");
    t.uint(static_cast<unsigned long long>(c.tlb_shootdowns));
    t.str(" TLB shootdowns");
    // The ratio needs c.count to be the number of unmaps, which per_unmap stands for, and a count
    // that was taken.
    if (c.per_unmap && c.has_count) {
      t.str(" (");
      put_per_unmap(t, c.tlb_shootdowns, c.count);
      t.str(" per unmap)");
    }
  }
  if (c.ipis >= 0) {
    t.str(", ");
    t.uint(static_cast<unsigned long long>(c.ipis));
    t.str(" rescheduling interrupts");
  }
}

}  // namespace

// The worst outcome over all runs of the case decides: one failure among many passes gives
// "failed", and an interruption outranks a pass.
const char* kr_row_result(const kr_row& r) {
  if (r.failed > 0) return "failed";
  if (r.interrupted > 0) return "interrupted";
  if (r.passed > 0) return "passed";
  return "not run";
}

void kr_write_case_line(const kr_ended& e) {
  const kaltor_case_record& c = e.rec;
  char line[1024];
  kr_text t(line, sizeof line);
  // The pass is named only where it tells something: from the second pass or try on, or when
  // kr_duration_s is set (not negative), in which case the first pass is named too.
  if (c.pass > 1 || c.try_no > 1 || kr_duration_s >= 0) {
    t.str("Pass ");
    t.uint(static_cast<unsigned>(c.pass));
    if (c.try_no > 1) {
      t.str(" try ");
      t.uint(static_cast<unsigned>(c.try_no));
    }
    t.str(": case ");
  } else {
    t.str("Case ");
  }
  t.str(kr_result_word(c.result));
  t.str(": ");
  t.str(c.cls);
  t.str(" / ");
  t.str(c.method);
  t.str(" / ");
  t.str(c.tcase);
  t.str(" on CPUs ");
  kr_put_cpu_list(t, c.cpus);
  put_ring_order(t, c);
  t.str(", ");
  t.secs(c.duration_s);
  t.str(" s");
  // A single round is mentioned only when a case time is set; without one it is left out as the
  // plain case.
  if (c.repeats > 1 || (c.repeats == 1 && mp_case_time() > 0)) {
    t.str(", ");
    t.uint(c.repeats);
    t.str(c.repeats == 1 ? " round" : " rounds");
  }
  if (c.has_count) {
    t.str(", ");
    t.uint(c.count);
    t.ch(' ');
    t.str(c.count_name);
  }
  put_load(t, c);
  // A case that did not run always gets a bracket, with a stand-by text if it has no reason. Any
  // other result shows one only when a reason was recorded.
  if (c.result == KALTOR_CASE_NOT_RUN || (c.reason[0] != 0)) {
    t.str(" (");
    t.str(c.reason[0] != 0 ? c.reason : "no reason given");
    t.ch(')');
  }
  if (e.nnumbers > 0) {
    t.str(", reports ");
    for (int i = 0; i < e.nnumbers; i++) {
      if (i > 0) t.str(", ");
      t.num(e.numbers[i]);
    }
  }
  // The finished line goes out as it is, without being formatted again, so a % in a name or reason
  // does no harm.
  zel_message_text(0, ZEL_INFO, test_name, MSG_CASE_LINE, line);

}

// With table false the summary line, the heading and the rows are left out. The injected fault,
// the totals and the figures of the run are written either way.
void kr_write_summary_table(const kr_row* rows, int n, int passes, const kr_totals& totals,
                            bool table) {
  // One buffer serves every line in turn: each block starts a new kr_text on it and sends the line
  // before the next block overwrites it.
  char line[1024];
  // First of all: a run with a fault put in by kaltor itself.
  if (kr_injected != nullptr) {
    kr_text t(line, sizeof line);
    t.str("Injected fault: ");
    t.str(kr_injected);
    if (kr_injected_fault != nullptr) {
      t.str(" (");
      t.str(kr_injected_fault);
      t.ch(')');
    }
    t.str(": this run tested kaltor's own detector, not the hardware; its failure is no "
          "hardware finding");
    zel_message_text(0, ZEL_NOTICE, test_name, MSG_SUMMARY_INJECTED, line);
  }
  if (table) {
    kr_text t(line, sizeof line);
    t.str("Summary: ");
    t.uint(static_cast<unsigned>(n));
    t.str(n == 1 ? " case" : " cases");
    t.str(" selected, ");
    t.uint(static_cast<unsigned>(passes));
    t.str(passes == 1 ? " pass" : " passes");
    // What went wrong, on the line a reader takes in first: a failed run
    // never reads like a pass here.
    int failed_cases = 0, interrupted_cases = 0;
    for (int i = 0; i < n; i++) {
      // Counts cases, not runs, and each case once: a case that failed in three passes adds one,
      // and one that both failed and was interrupted counts as failed only.
      if (rows[i].failed > 0) failed_cases++;
      else if (rows[i].interrupted > 0) interrupted_cases++;
    }
    if (failed_cases > 0) {
      t.str(": ");
      t.uint(static_cast<unsigned>(failed_cases));
      t.str(failed_cases == 1 ? " case failed" : " cases failed");
    }
    if (interrupted_cases > 0) {
      // The colon opens the list of what went wrong, so it becomes a comma when failed cases stand
      // before it.
      t.str(failed_cases > 0 ? ", " : ": ");
      t.uint(static_cast<unsigned>(interrupted_cases));
      t.str(interrupted_cases == 1 ? " case interrupted" : " cases interrupted");
    }
    if (failed_cases == 0 && interrupted_cases == 0) t.str(": no case failed");
    zel_message_text(0, ZEL_INFO, test_name, MSG_SUMMARY_LINE, line);
  }
  // The count column: up to ten digits, right-aligned, then what they count.
  constexpr size_t count_end = 60;
  constexpr size_t case_column = 80;
  if (table) {
    kr_text t(line, sizeof line);
    // The headings end at columns 15, 22, 29, 37 and 48, the same ends the rows below are aligned
    // to. Changing a heading or a column means changing both.
    t.str("  result   runs passed failed not-run   time (s)");
    t.pad(count_end - 5);
    t.str("count");
    t.pad(case_column);
    t.str("class / method / case");
    zel_message_text(0, ZEL_INFO, test_name, MSG_SUMMARY_LINE, line);
  }
  for (int i = 0; i < n && table; i++) {
    const kr_row& r = rows[i];
    kr_text t(line, sizeof line);
    t.str("  ");
    t.str(kr_row_result(r));
    t.pad(9);
    // Right-aligns a number: it is written into a small buffer first to learn its length, then the
    // line is padded so that the last digit lands on column end. For 12 and end 15 the padding
    // goes to 13.
    auto col = [&t](int v, size_t end) {
      char b[16];
      kr_text x(b, sizeof b);
      x.num(v);
      t.pad(end - x.n);
      t.str(b);
    };
    col(r.runs, 15);
    col(r.passed, 22);
    col(r.failed, 29);
    col(r.not_run, 37);
    char s[24];
    kr_text x(s, sizeof s);
    x.secs(r.duration_s);
    t.pad(48 - x.n);
    t.str(s);
    char cnt[24];
    kr_text k(cnt, sizeof cnt);
    // A dash tells a case that counts nothing from one whose count is 0.
    if (r.has_count)
      k.uint(r.count);
    else
      k.ch('-');
    t.pad(count_end - k.n);
    t.str(cnt);
    if (r.has_count) {
      t.ch(' ');
      t.str(r.count_name);
    }
    t.pad(case_column);
    t.str(r.cls);
    t.str(" / ");
    t.str(r.method);
    t.str(" / ");
    t.str(r.tcase);
    if (r.reason != nullptr) {
      t.str(" (");
      t.str(r.reason);
      t.ch(')');
    }
    zel_message_text(0, ZEL_INFO, test_name, MSG_SUMMARY_LINE, line);
  }
  {
    kr_text t(line, sizeof line);
    t.str("Totals: ");
    t.uint(static_cast<unsigned>(totals.passed));
    t.str(" passed, ");
    t.uint(static_cast<unsigned>(totals.failed));
    t.str(" failed, ");
    // Interruptions are named only when there were some, while the other three totals appear even
    // at 0.
    if (totals.interrupted > 0) {
      t.uint(static_cast<unsigned>(totals.interrupted));
      t.str(" interrupted, ");
    }
    t.uint(static_cast<unsigned>(totals.not_run));
    t.str(" not run; ");
    t.secs(totals.duration_s);
    t.str(" s in test cases");
    zel_message_text(0, ZEL_INFO, test_name, MSG_SUMMARY_TOTALS, line);
  }
  if (kr_figures.rings) {
    kr_text t(line, sizeof line);
    t.str("CPU pairs handed on directly: ");
    t.uint(static_cast<unsigned long long>(kr_figures.pairs_adjacent));
    t.str(" of ");
    t.uint(static_cast<unsigned long long>(kr_figures.pairs_total));
    zel_message_text(0, ZEL_INFO, test_name, MSG_SUMMARY_PAIRS, line);
  }
  // A negative percentage leaves the line out. The stolen share is added from 1 % on.
  if (kr_figures.busy_percent >= 0) {
    kr_text t(line, sizeof line);
    t.str("CPUs busy ");
    t.uint(static_cast<unsigned>(kr_figures.busy_percent));
    t.str(" % of the run");
    if (kr_figures.steal_percent >= 1) {
      t.str(", stolen by the hypervisor ");
      t.uint(static_cast<unsigned>(kr_figures.steal_percent));
      t.str(" %");
    }
    zel_message_text(0, ZEL_INFO, test_name, MSG_SUMMARY_BUSY, line);
  }
  // Time the hypervisor gave to something else is time the selected CPUs
  // were not tested: above a tenth it changes what the run's length means.
  if (kr_figures.steal_percent > 10) {
    kr_text t(line, sizeof line);
    t.str("The hypervisor took ");
    t.uint(static_cast<unsigned>(kr_figures.steal_percent));
    t.str(" % of the selected CPUs' time during the run (steal): the run worked them less "
          "than its length suggests");
    zel_message_text(0, ZEL_NOTICE, test_name, MSG_SUMMARY_STEAL, line);
  }
}
