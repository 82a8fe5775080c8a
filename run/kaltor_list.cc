// --version, --help and -l/--list, and compact CPU lists.
//
// The listing walks the matrix that runs (mp_classes, the classes, their
// methods and each method's case table), so it names exactly what a run
// would run; only what a method needs comes from the table below, and a
// method the table does not know is listed with its needs "not known".
#include "run/kaltor_list.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kaltor_msg.h"
#include "mp_testmatrix.h"
#include "mpcons_cases.h"
#include "mpcons_util.h"
#include "mputil.h"
#include "platform_memory.h"
#include "run/kaltor_version.h"
#include "run/longrun/longrun.h"
#include "zeltest.h"

namespace {

// The option setters only record these flags. The output has to wait until the sub-options are
// read, because the listing depends on the final selection.
bool g_version = false;
bool g_list = false;

// The return of 0 tells the harness that the option was accepted, as with the other option
// setters.
int set_version(const char*) {
  g_version = true;
  return 0;
}
// Help keeps no flag here: the request is handed to the harness at once, so
// kaltor_list_reset_for_test does not undo it.
int set_help(const char*) {
  zel_request_usage();
  return 0;
}
int set_list(const char*) {
  g_list = true;
  return 0;
}

// The second field is the one-letter form, and 0 means the option has none; only list has one, -l.
const zel_long_option kListOptions[] = {
    {"version", 0, nullptr, "show the version of kaltor and end with status 0", set_version},
    {"help", 0, nullptr, "show this usage (as -h)", set_help},
    {"list", 'l', nullptr,
     "list the test matrix (classes, methods, cases, what each needs: CPUs, root, time) for "
     "this selection without running anything",
     set_list},
};

// The signal method meets every ordered pair once: 2 x (M - 1) stages for M
// = n rounded up to even, about 2.5 s a stage on the 15-CPU machine it was
// measured on.
double signal_seconds(int n) {
  // Fewer than two CPUs make no pair. Without this test n = 0 would give 2 x (0 - 1) x 2.5 = -5,
  // and callers read a negative time as "not known".
  if (n < 2) return 0;
  // Adding the low bit rounds an odd count up: 15 CPUs give m = 16 and 2 x 15 x 2.5 = 75 s, while
  // 4 stay 4 and give 15 s.
  const int m = n + (n & 1);
  return 2.0 * (m - 1) * 2.5;
}
// Two cases of 120 s each, whatever the machine.
double munmap_seconds(int) { return 240; }
// Measured on 15 CPUs; they grow little with the count.
double ecache_kaltor_seconds(int) { return 3; }
// These functions ignore the CPU count, so their rows in kNeeds have scaled false and the listing
// says the figure is not scaled to the selection.
double mpcons_seconds(int) { return 7; }
double datapat_seconds(int) { return 1; }
double iocache_seconds(int) { return 1; }
double shm_seconds(int) { return 4; }
double sync_seconds(int) { return 10; }

// Rows are found by comparing the first field with the method node's name, so the two must match
// exactly or the method is listed as not known. The time text and the seconds function state the
// same figure separately; change them together. The last field is true when the seconds hold for
// the selection at hand: the signal method computes them from the count, and the munmap cases have
// a fixed length.
const kaltor_method_needs kNeeds[] = {
    {"MP Xcall Inter-LWP Signal Method", 2,
     "pairs of CPUs: every ordered pair meets once, a master thread on one CPU signalling a "
     "slave thread on the other (an odd count leaves one CPU out of each stage)",
     "optional: as root (or with an RLIMIT_RTPRIO of 50) it runs in SCHED_FIFO at priority 50; "
     "otherwise notice 4011 and it runs in time-sharing, and passes either way",
     "2 x (M - 1) stages for M = the CPU count rounded up to even, about 2.5 s a stage",
     signal_seconds, true},
    {"MP Xcall munmap Method", 2,
     "3 worker processes per CPU, free on the selected CPUs, each with a companion thread on "
     "another selected CPU",
     "not needed", "two cases of 120 s each, whatever the machine", munmap_seconds, true},
    {"MP E-Cache kaltor method", 2, "one bound thread per CPU, a token ring in ordinal order",
     "locks (N + 1) x 32 KiB with mlock: needs that much under ulimit -l (RLIMIT_MEMLOCK), or "
     "root; otherwise 8004 ends the run",
     "about 3 s (15 CPUs)", ecache_kaltor_seconds, false},
    {"MP E-Cache mpcons test method", 2,
     "one thread per CPU up to each case's limit, unbound inside the selection",
     "not needed; mpcons_tone=mlockBuffer locks each case's test memory (needs that much under "
     "ulimit -l, or root; otherwise reported and run unlocked)",
     "about 7 s for the 17 cases at their minimum sizes (15 CPUs); grows with the test memory "
     "(mpcons_memsize)",
     mpcons_seconds, false},
    {"MP E-Cache data pattern method", 2, "one bound thread per CPU, all on the same lines",
     "not needed", "about 1 s (15 CPUs)", datapat_seconds, false},
    {"MP I/O Cache Test Method", 2, "one bound thread per CPU, taking turns on a file mapping",
     "not needed", "under 1 s (15 CPUs)", iocache_seconds, false},
    {"MP Shared Memory Test Method", 2,
     "one bound thread per CPU, a System V segment of one page per CPU", "not needed",
     "about 4 s (15 CPUs)", shm_seconds, false},
    {"MP Sync Primitives Method", 2, "one bound thread per CPU, all taking one spin lock",
     "not needed: locks one page with mlock (fits the default ulimit -l; a refusal is a notice)",
     "about 10 s (15 CPUs)", sync_seconds, false},
};

// Returns the caller's buffer so that the call can stand as a printf argument. 75 gives "about 75
// s", 240 gives "about 240 s (4.0 min)", and a negative value gives "not known".
const char* seconds_text(double s, char* out, int size) {
  if (s < 0)
    snprintf(out, size, "not known");
  else if (s < 90)
    snprintf(out, size, "about %.0f s", s);
  else
    snprintf(out, size, "about %.0f s (%.1f min)", s, s / 60);
  return out;
}

// The size of the memory-consistency case named name on n CPUs of this
// machine, as the method sizes it, into out ("" when the case or the cache
// geometry is not known).
void mpcons_case_size(const char* name, int n, char* out, int size) {
  // Emptied first, so that the returns below that find nothing leave "", which the listing takes
  // as no size to show.
  out[0] = '\0';
  const cpu_cache_info* ci = mp_glbldatap != nullptr ? mp_glbldatap->cache_info : nullptr;
  if (ci == nullptr || ci->ecache_size <= 0 || ci->ecache_line_size <= 0) return;
  for (const mpcons_case* c : mpcons_case_table) {
    if (strcmp(c->name, name) != 0) continue;
    // The same inputs decide the size here and whether the case fits: cache geometry, page size,
    // the requested memory size and the memory this machine can use.
    mpcons_size_in in = {};
    in.cachesize = ci->ecache_size;
    in.linesize = ci->ecache_line_size;
    in.pagesize = getpagesize();
    in.mem_size = mp_glblopt.mem_size;
    in.usable = platform_memory_usable();
    const int threads = mpcons_case_threads(*c, n, ci->ecache_line_size);
    // The plan is asked for at least two threads, so a selection of one CPU still gets a size in
    // the listing. The text below prints the plan's own thread count, not the one passed in.
    const mpcons_size_plan p = mpcons_plan_case(*c, threads < 2 ? 2 : threads, in);
    if (p.verdict == mpcons_size_verdict::skip) {
      snprintf(out, size, "skipped here: its minimum does not fit");
      return;
    }
    snprintf(out, size, "%d threads, test memory %lld KiB, %lld KiB mapped", p.threads,
             static_cast<long long>(p.bufsize / 1024), static_cast<long long>(p.memory / 1024));
    return;
  }
}

// With a case time every case of a method takes at least that long; the
// cross-call cases keep their own lengths.
double with_case_time(const mp_node* m, double s) {
  // An unknown time must stay negative even with a case time set, or the total would pass for
  // complete.
  const double t = kaltor_case_time_of_run();
  if (s < 0 || t <= 0 || strcmp(m->name, mp_xcall_sig_mtd.name) == 0 ||
      strcmp(m->name, mp_xcall_munmap_mtd.name) == 0)
    return s;
  // The case time is a lower bound for the method: 17 cases at 10 s make 170 s and replace a
  // measured 7 s, while 17 at 0.1 s make 1.7 s and the 7 s stay.
  const double timed = t * m->nchildren;
  return timed > s ? timed : s;
}

}  // namespace

void kaltor_list_options_init() {
  zel_add_long_options(kListOptions, static_cast<int>(sizeof kListOptions / sizeof kListOptions[0]));
}

bool kaltor_version_requested() { return g_version; }
bool kaltor_list_requested() { return g_list; }

void kaltor_print_version() { zel_plain_printf("kaltor %s", KALTOR_VERSION); }

// The result points into the static table: it stays valid for the whole run and is not to be
// freed. A null name gives null.
const kaltor_method_needs* kaltor_method_needs_of(const char* method) {
  if (method == nullptr) return nullptr;
  for (const kaltor_method_needs& n : kNeeds)
    if (strcmp(n.method, method) == 0) return &n;
  return nullptr;
}

double kaltor_expected_seconds(const char* method, int n) {
  const kaltor_method_needs* needs = kaltor_method_needs_of(method);
  return needs != nullptr && needs->seconds != nullptr ? needs->seconds(n) : -1;
}

// Sums the same adjusted times as the listing, without printing. With the signal and munmap
// methods selected on 15 CPUs and no case time, that is 75 + 240 = 315 s.
double kaltor_expected_selection_seconds(int* cases) {
  const int n = mp_glbldatap != nullptr ? mp_glbldatap->num_selected : 0;
  double total = 0;
  bool known = true;
  *cases = 0;
  for (int k = 0; k < MP_NUM_CLASSES; k++) {
    const mp_node* cls = &mp_classes[k];
    for (int i = 0; i < cls->nchildren; i++) {
      // Bit 0 of a method's enable byte selects it, and a class with no enable array has nothing
      // selected. The array is in the order of the class's children, so i indexes both.
      if (mp_test_enable[k] == nullptr || (mp_test_enable[k][i] & 1) == 0) continue;
      const mp_node* m = &cls->children.nodes[i];
      *cases += m->nchildren;
      const double s = with_case_time(m, kaltor_expected_seconds(m->name, n));
      // An unknown time does not end the loop, so *cases still counts the cases of all selected
      // methods when the result is -1.
      if (s < 0)
        known = false;
      else
        total += s;
    }
  }
  return known ? total : -1;
}

// Prints unselected methods too, marked as such, but only selected ones enter the count and the
// total. It reads the matrix and the enable bytes and changes neither.
void kaltor_list_matrix() {
  const mp_glbldata_t* g = mp_glbldatap;
  const int n = g != nullptr ? g->num_selected : 0;
  char cpus[512] = "";
  if (g != nullptr) kaltor_cpu_list_text(g->selected_ids, n, cpus, sizeof cpus);
  zel_usage_printf("kaltor %s: the test matrix in run order, on %d selected CPUs (%s)",
                   KALTOR_VERSION, n, cpus);
  zel_usage_printf("Every method needs at least 2 CPUs: kaltor refuses a run with fewer (status 3).");
  // Too few CPUs bring only a notice here, and the listing goes on.
  if (n < 2) zel_message(0, ZEL_NOTICE, test_name, MSG_WOULD_REFUSE, n);
  double total = 0;
  bool total_known = true;
  int selected_methods = 0;
  bool any_fixed = false;
  for (int k = 0; k < MP_NUM_CLASSES; k++) {
    const mp_node* cls = &mp_classes[k];
    zel_usage_printf("Class %d: %s (method=%s)", k, cls->name, mp_class_keyword(k));
    for (int i = 0; i < cls->nchildren; i++) {
      const mp_node* m = &cls->children.nodes[i];
      const bool selected = mp_test_enable[k] != nullptr && (mp_test_enable[k][i] & 1) != 0;
      zel_usage_printf("  Method %d: %s [%s]", i, m->name, selected ? "selected" : "not selected");
      const kaltor_method_needs* needs = kaltor_method_needs_of(m->name);
      char t[64];
      const double s = with_case_time(
          m, needs != nullptr && needs->seconds != nullptr ? needs->seconds(n) : -1);
      if (needs != nullptr) {
        zel_usage_printf("    CPUs: at least %d; %s", needs->min_cpus, needs->cpus);
        zel_usage_printf("    root: %s", needs->root);
        if (needs->scaled)
          zel_usage_printf("    time: %s; %s on this selection", needs->time,
                           seconds_text(s, t, sizeof t));
        else
          zel_usage_printf("    time: %s; %s as measured on %d CPUs (not scaled to this selection)",
                           needs->time, seconds_text(s, t, sizeof t), KALTOR_LIST_MEASURED_CPUS);
        // Set only for selected methods, so that the closing remark on measured figures appears
        // only when the total includes such a method.
        if (!needs->scaled && selected) any_fixed = true;
      } else {
        zel_usage_printf("    CPUs: at least 2; root, time: not known");
      }
      if (selected) {
        selected_methods++;
        // The known times still add up; the last line then names the remainder as not known
        // instead of dropping the total.
        if (s < 0)
          total_known = false;
        else
          total += s;
      }
      const bool mpcons = strcmp(m->name, mp_ecache_mpcons_mtd.name) == 0;
      for (int c = 0; c < m->nchildren; c++) {
        // A method node's children are read as cases and a class node's as nodes; nchildren counts
        // whichever the node has.
        const char* name = m->children.cases[c].name;
        char size[160] = "";
        // Only the memory-consistency method has sizes planned per case; for other methods size
        // stays empty and the plain line is printed.
        if (mpcons) mpcons_case_size(name, n, size, sizeof size);
        if (size[0] != '\0')
          zel_usage_printf("    Case: %s (%s)", name, size);
        else
          zel_usage_printf("    Case: %s", name);
      }
    }
  }
  char t[64];
  zel_usage_printf("Selected: %d methods; expected time %s%s", selected_methods,
                   seconds_text(total, t, sizeof t),
                   total_known ? "" : " plus the methods whose time is not known");
  if (any_fixed)
    zel_usage_printf("The expected time adds figures measured on a %d-CPU machine: most of "
                     "those cases take about as long on fewer CPUs, a shared or slower machine "
                     "takes longer",
                     KALTOR_LIST_MEASURED_CPUS);
}

void kaltor_list_reset_for_test() {
  g_version = false;
  g_list = false;
}
