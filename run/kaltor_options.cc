// The option processor: the sub-option string of -o (CPUs, classes, tones,
// the memory-consistency options, inject=) into the enable bytes, the
// tone, the selection and the options record, and the defaults after it.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "run/kaltor_options.h"
#include "run/kaltor_inject.h"
#include "run/kaltor_list.h"
#include "kaltor_msg.h"
#include "run/kaltor_version.h"
#include "platform.h"
#include "zeltest.h"

unsigned char mp_tstenable;
int num_class_enabled;
int mp_glbldata_inited;

const char* kaltor_usage_msg =
    "[M=0+1+2+3+...],method=ECacheCoherency+IOCacheCoherency+SharedMemory+"
    "SynchronizationPrimitives+CPUXCall,tone=ParallelMode+Random,mpcons_tone=mlockBuffer+"
    "AtomicMode+ByteMode+ImmediateMode,+RandomMode+ReverseMode+PrefetchMode+Trigger+Offset,"
    "count=(accepted, no effect),coverage=(accepted, no effect),"
    "mpcons_numtmout=mpcons Number Of Timeout Iterations,mpcons_wait=mpcons CPU Wait Count,"
    "mpcons_loops=mpcons Number Of Loops,mpcons_memsize=Memory Size,"
    "mpcons_seed=Random Mode Seed,inject=lock+release+order+drop+neighbour+barrier+shm+iocache+datapat+token\n"
    "  M also takes ranges of CPU ids: M=0-63+128-191 (each id checked as a single id is);\n"
    "  a CPU id is decimal digits only, 0 to 1023\n"
    "  count= and coverage= are accepted and change nothing: --duration sets the length of a run\n"
    "Exit statuses:\n"
    "  0        every selected method passed and every cleanup succeeded\n"
    "  1        a method failed, or a report ended the run with code 1\n"
    "  2        the command line or the sub-option string was rejected (nothing ran)\n"
    "  3        fewer than two CPUs to test (nothing ran)\n"
    "  4        the methods passed but the hardware reported errors during the run\n"
    "  5        every method passed, but a report file asked for (--junit, --state-file) could not be written\n"
    "  6        the previous run of the --state-file ended with the machine (another boot), and nothing worse happened in this run\n"
    "  124      the -t time limit passed\n"
    "  128+n    ended by signal n (130 SIGINT, 143 SIGTERM)\n"
    "  other    the low 8 bits of the code of a report that ended the run (236, 247, 158)";

namespace {

// The enable bytes of every class, in class order, with their method counts.
// The option processor works on these directly, so it does not depend on
// the matrix having been built.
struct class_enables {
  unsigned char* bytes;
  int n;
};
const class_enables kClassEnables[5] = {
    {mp_xcall_enable, 2}, {mp_ecache_enable, 3}, {mp_iocache_enable, 1},
    {mp_shm_enable, 1},   {mp_sync_enable, 1},
};
constexpr int kEcacheClass = 1, kSyncClass = 4;  // the default classes


}  // namespace

namespace {

enum {
  OPT_DEV,
  OPT_M,
  OPT_METHOD,
  OPT_TONE,
  OPT_MPCONS_TONE,
  OPT_COUNT,
  OPT_COVERAGE,
  OPT_MPCONS_NUMTMOUT,
  OPT_MPCONS_WAIT,
  OPT_MPCONS_LOOPS,
  OPT_MPCONS_MEMSIZE,
  OPT_MPCONS_SEED,
  OPT_INJECT,
};

// getsubopt wants writable names; the table itself never changes.
char opt_dev[] = "dev", opt_m[] = "M", opt_method[] = "method", opt_tone[] = "tone",
     opt_mpcons_tone[] = "mpcons_tone", opt_count[] = "count", opt_coverage[] = "coverage",
     opt_numtmout[] = "mpcons_numtmout", opt_wait[] = "mpcons_wait", opt_loops[] = "mpcons_loops",
     opt_memsize[] = "mpcons_memsize", opt_seed[] = "mpcons_seed";
char opt_inject[] = "inject";
char* const kaltor_subopts[] = {opt_dev,     opt_m,        opt_method,   opt_tone, opt_mpcons_tone,
                                opt_count,   opt_coverage, opt_numtmout, opt_wait, opt_loops,
                                opt_memsize, opt_seed,     opt_inject,   nullptr};

const char kDelims[] = "+ ";

// The integer options and the fields of the options record they set.
const struct {
  int option;
  int mp_glblopt_t::*field;
} kIntOpts[] = {
    {OPT_COUNT, &mp_glblopt_t::count},
    {OPT_COVERAGE, &mp_glblopt_t::coverage},
    {OPT_MPCONS_NUMTMOUT, &mp_glblopt_t::num_tmout_iterations},
    {OPT_MPCONS_WAIT, &mp_glblopt_t::cpu_wait_count},
    {OPT_MPCONS_LOOPS, &mp_glblopt_t::num_loop},
    {OPT_MPCONS_MEMSIZE, &mp_glblopt_t::mem_size},
    {OPT_MPCONS_SEED, &mp_glblopt_t::rand_seed},
};

// The field an integer option sets, or null for any other index.
int* int_option_field(int option) {
  for (const auto& o : kIntOpts)
    if (o.option == option) return &(mp_glblopt.*(o.field));
  return nullptr;
}

void enable_class(int k) {
  for (int i = 0; i < kClassEnables[k].n; i++) kClassEnables[k].bytes[i] |= 1;
}

bool all_digits(const char* p) {
  if (*p == '\0') return false;
  for (; *p != '\0'; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// names joined by ", " into out (the valid names of a rejected item).
const char* join_names(const char* const* names, int n, char* out, size_t size) {
  size_t used = 0;
  out[0] = '\0';
  for (int i = 0; i < n && names[i] != nullptr; i++) {
    int w = snprintf(out + used, size - used, "%s%s", i ? ", " : "", names[i]);
    if (w < 0 || static_cast<size_t>(w) >= size - used) break;
    used += w;
  }
  return out;
}

// The largest CPU id the selection has room for.
constexpr int kCpuIdMax = 1023;

// The M item as it was given (strtok cuts its copy), for the reports.
char g_m_item[4096];

// A CPU id of M: decimal digits 0-9 only (no sign, no blank, no other
// digit forms) and at most kCpuIdMax. Anything else rejects the string,
// naming the item and the id as given (8380, 8381). Returns the id, or -1
// after the report.
int cpu_id_of(const char* text) {
  bool digits = *text != '\0';
  for (const char* p = text; *p != '\0'; p++) digits = digits && *p >= '0' && *p <= '9';
  if (!digits) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_CPU_ID_NOT_DIGITS, g_m_item, text);
    return -1;
  }
  // Leading zeros are digits too; past four significant ones the id is out
  // of range whatever follows.
  while (text[0] == '0' && text[1] != '\0') text++;
  const long v = strlen(text) > 4 ? kCpuIdMax + 1 : strtol(text, nullptr, 10);
  if (v > kCpuIdMax) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_CPU_ID_RANGE, g_m_item, text);
    return -1;
  }
  return static_cast<int>(v);
}

// The checks of an id that is a CPU id: online and in the CPU set, not
// selected yet. What is wrong, or 0.
enum cpu_fault { CPU_OK = 0, CPU_OFFLINE, CPU_OUTSIDE_SET, CPU_TWICE };

cpu_fault cpu_check(int id) {
  mp_glbldata_t* g = mp_glbldatap;
  if (kaltor_get_cpuindex(id, g->cpu_ids, g->num_cpus) > 1024)
    // Online but outside the CPU set (taskset, a cgroup cpuset) is told
    // apart from offline or absent: the user must widen the set, not
    // bring a CPU online.
    return platform_cpu_online_outside_start_set(id) ? CPU_OUTSIDE_SET : CPU_OFFLINE;
  // A CPU selected twice would get two ordinals and break every ring.
  if (kaltor_get_cpuindex(id, g->selected_ids, g->num_selected) <= 1024 ||
      g->num_selected >= g->num_cpus)
    return CPU_TWICE;
  return CPU_OK;
}

void add_selected(int id) {
  mp_glbldata_t* g = mp_glbldatap;
  g->cpu_ord[id] = static_cast<uint16_t>(g->num_selected);
  g->selected_ids[g->num_selected] = id;
  g->num_selected++;
}

void report_cpu_fault(cpu_fault f, int id) {
  switch (f) {
    case CPU_OFFLINE: zel_message(1, ZEL_ERROR, nullptr, MSG_CPU_NOT_ONLINE, id); break;
    case CPU_OUTSIDE_SET: zel_message(1, ZEL_ERROR, nullptr, MSG_CPU_OUTSIDE_SET, id); break;
    case CPU_TWICE: zel_message(1, ZEL_ERROR, nullptr, MSG_CPU_ALREADY_SELECTED, id); break;
    case CPU_OK: break;
  }
}

// Appends CPU id to the selection after the checks every id goes through:
// online and in the CPU set (8014, 8016), not selected yet (8246). Returns
// 0, or 1 after the report.
int select_cpu(int id) {
  const cpu_fault f = cpu_check(id);
  if (f != CPU_OK) {
    report_cpu_fault(f, id);
    return 1;
  }
  add_selected(id);
  return 0;
}

// A range token "first-last" of M: both ends CPU ids, first not above last.
// Every id of it is checked before any is selected, and every id that is
// not online, or outside the CPU set, is named: a range over a machine with
// several CPUs offline says which (8382, 8383; one such id keeps the
// report of a single id). Selected in ascending order.
int select_cpu_range(const char* tok, const char* dash) {
  char first_text[32], last_text[32];
  const size_t first_len = static_cast<size_t>(dash - tok);
  const char* last_p = dash + 1;
  if (first_len == 0 || first_len >= sizeof first_text || strlen(last_p) >= sizeof last_text) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_CPU_RANGE_MALFORMED, tok,
                "a range is two CPU ids of decimal digits joined by '-', such as 0-63");
    return 1;
  }
  memcpy(first_text, tok, first_len);
  first_text[first_len] = '\0';
  snprintf(last_text, sizeof last_text, "%s", last_p);
  if (!all_digits(first_text) || !all_digits(last_text)) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_CPU_RANGE_MALFORMED, tok,
                "a range is two CPU ids of decimal digits joined by '-', such as 0-63");
    return 1;
  }
  const int first = cpu_id_of(first_text);
  if (first < 0) return 1;
  const int last = cpu_id_of(last_text);
  if (last < 0) return 1;
  if (first > last) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_CPU_RANGE_REVERSED, tok, first, last);
    return 1;
  }
  int offline[kCpuIdMax + 1], outside[kCpuIdMax + 1];
  int noff = 0, nout = 0;
  for (int id = first; id <= last; id++) {
    const cpu_fault f = cpu_check(id);
    if (f == CPU_OFFLINE) offline[noff++] = id;
    if (f == CPU_OUTSIDE_SET) outside[nout++] = id;
  }
  if (noff + nout > 0) {
    char list[4096];
    if (noff == 1) report_cpu_fault(CPU_OFFLINE, offline[0]);
    if (noff > 1)
      zel_message(1, ZEL_ERROR, nullptr, MSG_CPUS_NOT_ONLINE, tok,
                  kaltor_cpu_list_text(offline, noff, list, sizeof list));
    if (nout == 1) report_cpu_fault(CPU_OUTSIDE_SET, outside[0]);
    if (nout > 1)
      zel_message(1, ZEL_ERROR, nullptr, MSG_CPUS_OUTSIDE_SET, tok,
                  kaltor_cpu_list_text(outside, nout, list, sizeof list));
    return 1;
  }
  for (int id = first; id <= last; id++)
    if (select_cpu(id) != 0) return 1;
  return 0;
}

// count=, coverage= and dev= are read and kept for the scripts that pass
// them, and change nothing: say so, and what sets a run's length.
void say_no_effect(const char* name) {
  zel_message(0, ZEL_NOTICE, test_name, MSG_SUBOPT_NO_EFFECT, name);
}

}  // namespace

int kaltor_routine_usage() {
  func_name = "routine_usage";
  trace_before(0);
  zel_plain_printf("kaltor %s, a multiprocessor hardware validation test", KALTOR_VERSION);
  trace_after(0);
  return 0;
}

int kaltor_process_args(char* s) {
  func_name = "process_kaltor_args";
  trace_before(0);

  // --version needs nothing else of the command line.
  if (kaltor_version_requested()) {
    kaltor_print_version();
    zel_exit_plain(0);
  }

  kaltor_glbldata_init();
  mp_glbldata_inited = 1;
  device_name = "MP system";

  int failed = 0;
  char empty[] = "";
  if (s == nullptr) s = empty;
  while (*s != '\0') {
    char* value = nullptr;
    int index = getsubopt(&s, kaltor_subopts, &value);
    int r = 0;
    switch (index) {
      case OPT_DEV:
        say_no_effect("dev");
        break;
      case OPT_M:
        r = kaltor_get_cpumask(value);
        break;
      case OPT_METHOD:
        r = kaltor_get_testmethod(value);
        break;
      case OPT_TONE:
        r = kaltor_get_testtone(value);
        break;
      case OPT_MPCONS_TONE:
        r = kaltor_get_mpcons_testtone(value);
        break;
      case OPT_INJECT:
        r = kaltor_inject_option(value);
        break;
      default: {
        int* field = int_option_field(index);
        if (field == nullptr) {
          // A name not in the table: getsubopt hands back the whole item.
          char name[128];
          snprintf(name, sizeof name, "%s", value != nullptr ? value : "");
          char* eq = strchr(name, '=');
          if (eq != nullptr) *eq = '\0';
          char names[512];
          join_names(kaltor_subopts, static_cast<int>(std::size(kaltor_subopts)), names,
                     sizeof names);
          zel_message(2, ZEL_ERROR, nullptr, MSG_SUBOPT_UNKNOWN, name, names);
          r = 1;
          break;
        }
        r = kaltor_get_intopt(value, field, kaltor_subopts, index);
        if (r == 0 && (index == OPT_COUNT || index == OPT_COVERAGE))
          say_no_effect(kaltor_subopts[index]);
        // A seed is given to repeat a run: clamped, it would be another seed.
        if (r == 0 && index == OPT_MPCONS_SEED && strtoul(value, nullptr, 10) > UINT32_MAX) {
          zel_printf(1, ZEL_ERROR, nullptr, "mpcons_seed=%s is beyond 32 bits (at most 4294967295)",
                     value);
          r = 1;
        }
        break;
      }
    }
    if (r != 0) failed = 1;
  }

  // An injection selects its method or checks that it is selected.
  if (failed == 0 && kaltor_inject_select(&num_class_enabled) != 0) failed = 1;

  // Defaults.
  if (num_class_enabled == 0) {
    enable_class(kEcacheClass);
    enable_class(kSyncClass);
  }
  for (const class_enables& c : kClassEnables)
    for (int i = 0; i < c.n; i++)
      if (c.bytes[i] & 1) c.bytes[i] |= mp_tstenable;
  mp_glblopt.count = 5;
  mp_glblopt.coverage = 10;
  mp_glbldata_t* g = mp_glbldatap;
  if (g->num_selected == 0) {
    int k = 0;
    for (int i = 0; i < g->num_cpus; i++) {
      int id = g->cpu_ids[i];
      if (id < 0 || id >= 1024) continue;  // no slot in cpu_ord
      // An id the device tree lists twice is selected once: two ordinals on
      // one CPU would keep the rings of the methods from closing.
      if (kaltor_get_cpuindex(id, g->selected_ids, k) <= 1024) {
        zel_printf(0, ZEL_NOTICE, test_name,
                   "CPU %d is listed twice in the inventory; selected once", id);
        continue;
      }
      g->selected_ids[k] = id;
      g->cpu_ord[id] = static_cast<uint16_t>(k);
      k++;
    }
    g->num_selected = k;
  }
  if (mp_glblopt.num_loop == 0) mp_glblopt.num_loop = 5;

  // -l lists the matrix as this command line selected it, and runs nothing.
  if (failed == 0 && kaltor_list_requested()) {
    kaltor_list_matrix();
    test_exit(0);
  }

  trace_after(0);
  return failed ? 0 : 1;
}

int kaltor_get_cpumask(char* value) {
  func_name = "kaltor_get_cpumask";
  trace_before(0);
  if (value == nullptr) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_SUBOPT_NO_VALUE, "M",
                "CPU ids joined by + such as M=0+1, or ranges such as M=0-63+128-191");
    trace_after(0);
    return 1;
  }

  snprintf(g_m_item, sizeof g_m_item, "%s", value);
  int ntokens = 0;
  int failed = 0;
  char* save = nullptr;
  for (char* tok = strtok_r(value, kDelims, &save); tok != nullptr;
       tok = strtok_r(nullptr, kDelims, &save)) {
    ntokens++;
    // A '-' after the first character makes a range; anything else must be
    // one CPU id. Every token is checked, so that every wrong one is named.
    const char* dash = tok[0] != '\0' ? strchr(tok + 1, '-') : nullptr;
    int r = 0;
    if (dash != nullptr) {
      r = select_cpu_range(tok, dash);
    } else {
      const int id = cpu_id_of(tok);
      r = id < 0 ? 1 : select_cpu(id);
    }
    if (r != 0) failed = 1;
  }
  if (ntokens == 0) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_SUBOPT_NO_VALUE, "M",
                "at least one CPU id (M=0+1, M=0-7)");
    trace_after(0);
    return 1;
  }
  trace_after(0);
  return failed;
}

int kaltor_get_testmethod(char* value) {
  func_name = "kaltor_get_testmethod";
  trace_before(0);
  char valid[256];
  const char* keywords[MP_NUM_CLASSES];
  for (int k = 0; k < MP_NUM_CLASSES; k++) keywords[k] = mp_class_keyword(k);
  join_names(keywords, MP_NUM_CLASSES, valid, sizeof valid);
  if (value == nullptr) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_SUBOPT_NO_VALUE, "method", valid);
    trace_after(0);
    return 1;
  }

  int ntokens = 0;
  char* save = nullptr;
  for (char* tok = strtok_r(value, kDelims, &save); tok != nullptr;
       tok = strtok_r(nullptr, kDelims, &save)) {
    ntokens++;
    int cls = -1;
    for (int k = 0; k < 5; k++)
      if (strcmp(tok, mp_class_keyword(k)) == 0) cls = k;
    if (cls < 0) {
      zel_printf(0, ZEL_DEBUG, nullptr, "Invalid class of test methods %s selected", tok);
      zel_message(2, ZEL_ERROR, nullptr, MSG_SUBOPT_BAD_NAME, "method", tok, "class", valid);
      trace_after(0);
      return 1;
    }
    enable_class(cls);
    num_class_enabled++;
  }
  if (ntokens == 0) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_SUBOPT_NO_VALUE, "method", valid);
    trace_after(0);
    return 1;
  }
  trace_after(0);
  return 0;
}

int kaltor_get_testtone(char* value) {
  func_name = "kaltor_get_testtone";
  trace_before(0);
  if (value == nullptr) {
    trace_after(0);
    return 0;
  }
  char* save = nullptr;
  for (char* tok = strtok_r(value, kDelims, &save); tok != nullptr;
       tok = strtok_r(nullptr, kDelims, &save)) {
    if (strcmp(tok, "ParallelMode") == 0) {
      mp_tstenable |= 2;
    } else if (strcmp(tok, "Random") == 0) {
      mp_tstenable = 4;
    } else {
      zel_printf(0, ZEL_DEBUG, nullptr, "Invalid test tone %s\n", tok);
      zel_message(2, ZEL_ERROR, nullptr, MSG_SUBOPT_BAD_NAME, "tone", tok, "tone",
                  "ParallelMode, Random");
      trace_after(0);
      return 1;
    }
  }
  trace_after(0);
  return 0;
}

int kaltor_get_mpcons_testtone(char* value) {
  if (value == nullptr) return 0;
  static const struct {
    const char* name;
    uint8_t mp_glblopt_t::*flag;
  } kFlags[] = {
      {"mlockBuffer", &mp_glblopt_t::lock_buf},
      {"AtomicMode", &mp_glblopt_t::atomic_mode},
      {"ByteMode", &mp_glblopt_t::byte_mode},
      {"ImmediateMode", &mp_glblopt_t::immediate_enable},
      {"RandomMode", &mp_glblopt_t::random_enable},
      {"ReverseMode", &mp_glblopt_t::reverse},
      {"PrefetchMode", &mp_glblopt_t::prefetch_enable},
      {"Trigger", &mp_glblopt_t::trigger_enable},
      {"Offset", &mp_glblopt_t::offset_enable},
  };
  char* save = nullptr;
  for (char* tok = strtok_r(value, kDelims, &save); tok != nullptr;
       tok = strtok_r(nullptr, kDelims, &save)) {
    bool found = false;
    for (const auto& f : kFlags) {
      if (strcmp(tok, f.name) == 0) {
        mp_glblopt.*(f.flag) = 1;
        found = true;
        break;
      }
    }
    if (!found) {
      zel_printf(0, ZEL_DEBUG, nullptr, "Invalid mpcons test tone %s\n", tok);
      const char* names[std::size(kFlags)];
      for (size_t i = 0; i < std::size(kFlags); i++) names[i] = kFlags[i].name;
      char valid[256];
      join_names(names, static_cast<int>(std::size(kFlags)), valid, sizeof valid);
      zel_message(2, ZEL_ERROR, nullptr, MSG_SUBOPT_BAD_NAME, "mpcons_tone", tok,
                  "memory-consistency mode", valid);
      return 1;
    }
  }
  return 0;
}

int kaltor_get_intopt(char* value, int* field, char* const* names, int index) {
  const char* item = names != nullptr && index >= 0 ? names[index] : "the number";
  if (value == nullptr) {
    zel_printf(0, ZEL_DEBUG, nullptr, "Argument check failed");
    zel_message(2, ZEL_ERROR, nullptr, MSG_SUBOPT_NO_VALUE, item,
                "a number of decimal digits (an empty value is 0)");
    return 1;
  }
  for (const char* p = value; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') {
      zel_printf(0, ZEL_DEBUG, nullptr, "Argument check failed");
      zel_message(2, ZEL_ERROR, nullptr, MSG_SUBOPT_BAD_NUMBER, item, value);
      return 1;
    }
  }
  // Read as a 32-bit machine reads it: strtoul saturates at 2^32 - 1, and
  // the result is kept as a 32-bit int.
  unsigned long v = strtoul(value, nullptr, 10);
  if (v > UINT32_MAX) v = UINT32_MAX;
  *field = static_cast<int32_t>(static_cast<uint32_t>(v));
  return 0;
}

void kaltor_opt_init() {
  tstdata* d = static_cast<tstdata*>(mp_ecache_mtds[1].data);
  if (d == nullptr) d = &mpcons_opt_data;
  d->lock_buf = mp_glblopt.lock_buf;
  d->atomic_mode = mp_glblopt.atomic_mode;
  d->byte_mode = mp_glblopt.byte_mode;
  d->immediate_enable = mp_glblopt.immediate_enable;
  d->random_enable = mp_glblopt.random_enable;
  d->reverse = mp_glblopt.reverse;
  d->prefetch_enable = mp_glblopt.prefetch_enable;
  d->trigger_enable = mp_glblopt.trigger_enable;
  d->offset_enable = mp_glblopt.offset_enable;
  d->num_tmout_iterations = mp_glblopt.num_tmout_iterations;
  d->cpu_wait_count = mp_glblopt.cpu_wait_count;
  d->num_loop = mp_glblopt.num_loop;
  d->mem_size = mp_glblopt.mem_size;
  d->rand_seed = mp_glblopt.rand_seed;
}

// ---------------------------------------------------------------------------
// For tests: the option and selection state as it is before any processing.

void kaltor_reset_options_for_test() {
  for (const class_enables& c : kClassEnables) memset(c.bytes, 0, c.n);
  mp_tstenable = 0;
  num_class_enabled = 0;
  mp_glbldata_inited = 0;
  memset(&mp_glblopt, 0, sizeof mp_glblopt);
  mp_glbldata.num_selected = 0;
  memset(mp_glbldata.cpu_ord, 0, sizeof mp_glbldata.cpu_ord);
}
