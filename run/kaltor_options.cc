// The option processor: the sub-option string of -o (CPUs, classes, tones,
// the memory-consistency options, inject=) into the enable bytes, the
// tone, the selection and the options record, and the defaults after it.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "kaltor.h"
#include "kaltor_inject.h"
#include "kaltor_list.h"
#include "kaltor_msg.h"
#include "kaltor_version.h"
#include "platform.h"

const char* kaltor_usage_msg =
    "[M=0+1+2+3+...],method=ECacheCoherency+IOCacheCoherency+SharedMemory+"
    "SynchronizationPrimitives+CPUXCall,tone=ParallelMode+Random,mpcons_tone=mlockBuffer+"
    "AtomicMode+ByteMode+ImmediateMode,+RandomMode+ReverseMode+PrefetchMode+Trigger+Offset,"
    "count=Number of test iterations,coverage=% Coverage for cache,"
    "mpcons_numtmout=mpcons Number Of Timeout Iterations,mpcons_wait=mpcons CPU Wait Count,"
    "mpcons_loops=mpcons Number Of Loops,mpcons_memsize=Memory Size,"
    "mpcons_seed=Random Mode Seed,inject=lock+release+order+drop+neighbour+barrier+shm+iocache+datapat+token\n"
    "  M also takes ranges of CPU ids: M=0-63+128-191 (each id checked as a single id is)\n"
    "Exit statuses:\n"
    "  0        every selected method passed and every cleanup succeeded\n"
    "  1        a method failed, or a report ended the run with code 1\n"
    "  2        the command line or the sub-option string was rejected (nothing ran)\n"
    "  3        fewer than two CPUs to test (nothing ran)\n"
    "  4        the methods passed but the hardware reported errors during the run\n"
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

// The names of the classes in method=, by class index.
const char* const kClassKeywords[5] = {"CPUXCall", "ECacheCoherency", "IOCacheCoherency",
                                       "SharedMemory", "SynchronizationPrimitives"};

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

// A CPU-list token read as a 32-bit machine reads it with atoi: the leading
// decimal number, saturated to the int range, then cut to a signed 16-bit id
// (so a token 65536 above a CPU's id names that CPU). *saturated tells that
// the number lies beyond the 32-bit range: no CPU has such an id, and the
// saturated value is reported instead of letting it wrap.
int cpu_token_id(const char* token, bool* saturated) {
  long v = strtol(token, nullptr, 10);
  *saturated = v > INT_MAX || v < INT_MIN;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu));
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

// Appends CPU id to the selection after the checks every id goes through:
// in range (8015), online and in the CPU set (8014, 8016), not selected
// yet (8246). Returns 0, or 1 after the report.
int select_cpu(int id, bool saturated) {
  mp_glbldata_t* g = mp_glbldatap;
  if (id >= 1024 || saturated) {
    zel_message(1, ZEL_ERROR, nullptr, 8015, id);
    return 1;
  }
  if (kaltor_get_cpuindex(id, g->cpu_ids, g->num_cpus) > 1024) {
    // Online but outside the CPU set (taskset, a cgroup cpuset) is told
    // apart from offline or absent: the user must widen the set, not
    // bring a CPU online.
    zel_message(1, ZEL_ERROR, nullptr, platform_cpu_online_outside_start_set(id) ? 8016 : 8014,
                id);
    return 1;
  }
  // A CPU selected twice would get two ordinals and break every ring.
  if (kaltor_get_cpuindex(id, g->selected_ids, g->num_selected) <= 1024 ||
      g->num_selected >= g->num_cpus) {
    zel_message(1, ZEL_ERROR, nullptr, MSG_CPU_ALREADY_SELECTED, id);
    return 1;
  }
  g->cpu_ord[id] = static_cast<uint16_t>(g->num_selected);
  g->selected_ids[g->num_selected] = id;
  g->num_selected++;
  return 0;
}

// A range token "first-last" of M: both ends plain decimal ids, first not
// above last; every id of it selected in ascending order through
// select_cpu. An end above 1023 is reported (8015) before any id of the
// range is selected.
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
  const unsigned long a = strtoul(first_text, nullptr, 10);
  const unsigned long b = strtoul(last_text, nullptr, 10);
  const int first = a > INT_MAX ? INT_MAX : static_cast<int>(a);
  const int last = b > INT_MAX ? INT_MAX : static_cast<int>(b);
  if (first > last) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_CPU_RANGE_REVERSED, tok, first, last);
    return 1;
  }
  if (last >= 1024) {
    zel_message(1, ZEL_ERROR, nullptr, 8015, last);
    return 1;
  }
  for (int id = first; id <= last; id++)
    if (select_cpu(id, false) != 0) return 1;
  return 0;
}

}  // namespace

const char* kaltor_class_keyword(int k) {
  return k >= 0 && k < 5 ? kClassKeywords[k] : "";
}

int kaltor_routine_usage() {
  func_name = "routine_usage";
  trace_before(0);
  zel_message(0, ZEL_USAGE, nullptr, 2001, test_name);
  zel_printf(0, ZEL_USAGE, nullptr, "kaltor %s, a multiprocessor hardware validation test",
             KALTOR_VERSION);
  trace_after(0);
  return 0;
}

int kaltor_process_args(char* s) {
  func_name = "process_kaltor_args";
  trace_before(0);

  // --version needs nothing else of the command line.
  if (kaltor_version_requested()) {
    kaltor_print_version();
    test_exit(0);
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
  if (failed == 0 && kaltor_inject_select() != 0) failed = 1;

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

  int ntokens = 0;
  char* save = nullptr;
  for (char* tok = strtok_r(value, kDelims, &save); tok != nullptr;
       tok = strtok_r(nullptr, kDelims, &save)) {
    ntokens++;
    // A '-' after the first character makes a range; a leading '-' is the
    // sign of a single id (never a CPU: 8014).
    const char* dash = tok[0] != '\0' ? strchr(tok + 1, '-') : nullptr;
    int r = 0;
    if (dash != nullptr) {
      r = select_cpu_range(tok, dash);
    } else {
      bool saturated = false;
      int id = cpu_token_id(tok, &saturated);
      r = select_cpu(id, saturated);
    }
    if (r != 0) {
      trace_after(0);
      return 1;
    }
  }
  if (ntokens == 0) {
    zel_message(2, ZEL_ERROR, nullptr, MSG_SUBOPT_NO_VALUE, "M",
                "at least one CPU id (M=0+1, M=0-7)");
    trace_after(0);
    return 1;
  }
  trace_after(0);
  return 0;
}

int kaltor_get_testmethod(char* value) {
  func_name = "kaltor_get_testmethod";
  trace_before(0);
  char valid[256];
  join_names(kClassKeywords, 5, valid, sizeof valid);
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
      if (strcmp(tok, kClassKeywords[k]) == 0) cls = k;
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
