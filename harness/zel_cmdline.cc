// The command line: test_init reads the harness flags, hands the -o string
// to the test's processor, and shows the usage on -h or a rejection.
#include <errno.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness/zel_internal.h"
#include "platform.h"
#include "zeltest.h"

namespace {

// show_usage looks for the last entry by its exact text and prints the long options just before
// it, so rewording that entry means changing the strcmp there too.
const char* const kHarnessUsage[] = {
    "  -o SUBOPTIONS  comma-separated sub-options of the test (below)",
    "  -v             also show class markers and harness notices",
    "  -d             also show debug text (implies -v)",
    "  -q             show errors only (and the final line)",
    "  -j             write every message as one JSON object per line",
    "  -t SECONDS     end the run with status 124 when it lasts longer",
    "  -h             show this usage",
    "Sub-options:",
};

// The test program's long option tables.
constexpr int kLongTablesMax = 8;
// Holds the caller's array by pointer, not a copy, so a registered table must stay alive as long
// as options or usage are looked up.
struct long_table {
  const zel_long_option* options;
  int n;
};
long_table g_long_tables[kLongTablesMax];
int g_nlong_tables = 0;

// name need not end at len: for --map=3 the caller passes the text after the dashes with len 3.
// Comparing the lengths first keeps an option whose name merely starts with those letters from
// matching. The table registered first wins.
const zel_long_option* find_long(const char* name, size_t len) {
  for (int t = 0; t < g_nlong_tables; t++)
    for (int i = 0; i < g_long_tables[t].n; i++) {
      const zel_long_option* o = &g_long_tables[t].options[i];
      if (strlen(o->name) == len && strncmp(o->name, name, len) == 0) return o;
    }
  return nullptr;
}

// An option without a short letter has short_name 0. That can't match here, because the caller
// stops at the argument's terminator before it would pass 0.
const zel_long_option* find_short(char c) {
  for (int t = 0; t < g_nlong_tables; t++)
    for (int i = 0; i < g_long_tables[t].n; i++)
      if (g_long_tables[t].options[i].short_name == c) return &g_long_tables[t].options[i];
  return nullptr;
}

// The synopsis: the harness's flags and every long option registered, each
// once, wrapped before 79 columns under the program's name.
void show_synopsis() {
  const char* prog = test_name != nullptr ? test_name : "kaltor";
  char line[160];
  zel_recbuf b(line, sizeof line);
  b.puts("Usage: ");
  b.puts(prog);
  // Continuation lines are padded to this column, so their items line up under the first one: with
  // the name kaltor it is 7 + 6 = 13.
  const size_t indent = b.n;
  auto item = [&b, indent](const char* text) {
    const size_t k = strlen(text) + 1;
    // k counts the blank before the item. At b.n 70, an item of 7 characters gives 78 and stays,
    // one of 8 gives 79 and starts a new line. The second condition keeps a line that holds no
    // item yet from being printed, so an overlong item gets a line to itself.
    if (b.n + k > 78 && b.n > indent) {
      zel_plain_printf("%s", b.c_str());
      b.n = 0;
      b.pad_to(indent);
    }
    b.put(' ');
    b.puts(text);
  };
  for (const char* f : {"[-o SUBOPTIONS]", "[-v]", "[-d]", "[-q]", "[-j]", "[-t SECONDS]", "[-h]"})
    item(f);
  for (int t = 0; t < g_nlong_tables; t++)
    for (int i = 0; i < g_long_tables[t].n; i++) {
      const zel_long_option* o = &g_long_tables[t].options[i];
      char one[96];
      if (o->short_name != 0)
        snprintf(one, sizeof one, "[-%c|--%s%s%s]", o->short_name, o->name, o->value ? " " : "",
                 o->value ? o->value : "");
      else
        snprintf(one, sizeof one, "[--%s%s%s]", o->name, o->value ? " " : "",
                 o->value ? o->value : "");
      item(one);
    }
  // item prints a line only when the next item doesn't fit, so the last line is still in the
  // buffer here.
  zel_plain_printf("%s", b.c_str());
}

void show_long_usage() {
  for (int t = 0; t < g_nlong_tables; t++)
    for (int i = 0; i < g_long_tables[t].n; i++) {
      const zel_long_option* o = &g_long_tables[t].options[i];
      char head[64];
      if (o->short_name != 0)
        snprintf(head, sizeof head, "-%c, --%s%s%s", o->short_name, o->name, o->value ? " " : "",
                 o->value ? o->value : "");
      else
        snprintf(head, sizeof head, "--%s%s%s", o->name, o->value ? " " : "",
                 o->value ? o->value : "");
      zel_plain_printf("  %-22s %s", head, o->usage != nullptr ? o->usage : "");
    }
}

// The usage of -h and --help: plain lines, as a person reads them.
void show_usage(zel_usage_fn usage, const char* usage_text) {
  show_synopsis();
  if (usage != nullptr) usage();
  for (const char* line : kHarnessUsage) {
    if (strcmp(line, "Sub-options:") == 0) show_long_usage();
    zel_plain_printf("%s", line);
  }
  if (usage_text != nullptr) {
    const char* p = usage_text;
    while (*p != 0) {
      const char* nl = strchr(p, '\n');
      size_t len = nl != nullptr ? static_cast<size_t>(nl - p) : strlen(p);
      zel_plain_printf("%.*s", static_cast<int>(len), p);
      // Text after the last newline is printed too, while a trailing newline adds no empty line,
      // since the loop then ends at the terminator.
      if (nl == nullptr) break;
      p = nl + 1;
    }
  }
}

// After a rejection: one line that says where the usage is, at every
// output level.
void point_to_help() {
  // The earlier value is kept and put back rather than cleared, so a caller that had already
  // forced usage output still has it forced afterwards.
  const bool was = zel_state.force_usage.exchange(true);
  zel_printf(0, ZEL_USAGE, nullptr, "%s --help shows the usage", test_name != nullptr ? test_name : "kaltor");
  zel_state.force_usage.store(was);
}

// Ends the process with status 2, so the parsing code can call it without handling a return.
[[noreturn]] void reject(zel_usage_fn, const char*, const char* what) {
  zel_emit(2, ZEL_ERROR, test_name, 9003, what);
  point_to_help();
  test_exit(2);
}

// Seconds of a time limit: a positive number, at most a year.
bool parse_seconds(const char* s, double* out) {
  if (s == nullptr || *s == 0) return false;
  char* end = nullptr;
  // strtod reports a range error through errno and leaves errno alone on success, so a stale value
  // would reject a good number.
  errno = 0;
  double v = strtod(s, &end);
  // Refuses text without a number, trailing characters such as the s of 5s, and the inf and nan
  // that strtod accepts. The upper bound is 31622400 seconds. *out is written only on success.
  if (errno != 0 || end == s || *end != 0 || !std::isfinite(v) || v <= 0 || v > 366.0 * 86400) {
    return false;
  }
  *out = v;
  return true;
}

// Calls a long option's set with its value; rejects the command line when
// it refuses.
void set_long(zel_usage_fn usage, const char* usage_text, const zel_long_option* o,
              const char* value) {
  // A set function returns 0 to accept, the opposite of process_args in test_init. An option
  // without one is accepted and does nothing more.
  if (o->set == nullptr || o->set(value) == 0) return;
  char what[512];
  snprintf(what, sizeof what, "option --%s%s%.400s was not accepted", o->name,
           value != nullptr ? " " : "", value != nullptr ? value : "");
  reject(usage, usage_text, what);
}

}  // namespace

namespace {
// Read only after the whole command line is parsed, so a bad argument after the option that asked
// for usage is still rejected.
bool g_usage_requested = false;  // a long option asked for the usage
}  // namespace

void zel_request_usage() { g_usage_requested = true; }

void zel_usage_printf(const char* format, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  const bool was = zel_state.force_usage.exchange(true);
  zel_printf(0, ZEL_USAGE, nullptr, "%s", text);
  zel_state.force_usage.store(was);
}

void zel_plain_printf(const char* format, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, format);
  // The size passed is one short of the buffer, which leaves room for the newline that replaces
  // the terminator.
  int r = vsnprintf(text, sizeof text - 1, format, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, not what it stored. A result of 5000 becomes 4094, the
  // most that fits, and the newline lands at index 4094. A formatting error prints an empty line.
  size_t n = r < 0 ? 0 : static_cast<size_t>(r) < sizeof text - 1 ? static_cast<size_t>(r) : sizeof text - 2;
  text[n++] = '\n';
  zel_write_out(text, n);
}

// Call this before test_init, which looks options up while parsing. Registering the same array
// again changes nothing, so its options aren't listed twice.
void zel_add_long_options(const zel_long_option* table, int n) {
  for (int t = 0; t < g_nlong_tables; t++)
    if (g_long_tables[t].options == table) return;
  if (g_nlong_tables < kLongTablesMax) g_long_tables[g_nlong_tables++] = {table, n};
}

// Returns only when the command line is accepted; usage and rejections end the process. Options
// take effect as they are read, so an output level set early already applies to a later rejection.
void test_init(int argc, char** argv, zel_process_args_fn process_args, zel_usage_fn usage,
               const char* usage_text) {
  platform_init();
  zel_state.main_pid.store(static_cast<int>(getpid()));
  zel_compute_tz_offset();
  zel_install_signal_handlers();

  // Null means no -o was seen, so an empty -o value still counts as given and a second -o is
  // rejected.
  const char* subopts = nullptr;
  bool help = false;
  double limit = 0;
  char what[512];
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) break;
    if (arg[0] != '-' || arg[1] == 0) {
      snprintf(what, sizeof(what), "unexpected argument \"%.400s\"", arg);
      reject(usage, usage_text, what);
    }
    if (arg[1] == '-') {
      // --name, --name=VALUE or --name VALUE
      const char* name = arg + 2;
      const char* eq = strchr(name, '=');
      size_t len = eq != nullptr ? static_cast<size_t>(eq - name) : strlen(name);
      const zel_long_option* o = find_long(name, len);
      if (o == nullptr) {
        snprintf(what, sizeof(what), "unknown option \"%.400s\"", arg);
        reject(usage, usage_text, what);
      }
      const char* value = nullptr;
      // A non-null o->value means that the option takes a value, and is also its placeholder in
      // the usage. --name= passes an empty value, and the separate form takes the next argument
      // even if it starts with a dash.
      if (o->value != nullptr) {
        if (eq != nullptr)
          value = eq + 1;
        else if (i + 1 < argc)
          value = argv[++i];
        if (value == nullptr) {
          snprintf(what, sizeof(what), "option --%s needs a value (%s)", o->name, o->value);
          reject(usage, usage_text, what);
        }
      } else if (eq != nullptr) {
        snprintf(what, sizeof(what), "option --%s takes no value", o->name);
        reject(usage, usage_text, what);
      }
      set_long(usage, usage_text, o, value);
      continue;
    }
    // Letters can be grouped until one takes a value: -vt30 sets the verbose level, then reads 30
    // as the time limit.
    for (int j = 1; arg[j] != 0; ++j) {
      char c = arg[j];
      // The harness's own letters are kept from the lookup, so a registered option can't take them
      // over.
      if (c != 'o' && c != 't' && c != 'v' && c != 'd' && c != 'q' && c != 'j' && c != 'h') {
        const zel_long_option* o = find_short(c);
        if (o != nullptr) {
          const char* value = nullptr;
          if (o->value != nullptr) {
            if (arg[j + 1] != 0)
              value = arg + j + 1;
            else if (i + 1 < argc)
              value = argv[++i];
            if (value == nullptr) {
              snprintf(what, sizeof(what), "option -%c needs a value (%s)", c, o->value);
              reject(usage, usage_text, what);
            }
          }
          set_long(usage, usage_text, o, value);
          if (o->value != nullptr) break;  // the value was the rest of this argument
          continue;
        }
      }
      if (c == 'o' || c == 't') {
        const char* value = nullptr;
        if (arg[j + 1] != 0) {
          value = arg + j + 1;
        } else if (i + 1 < argc) {
          value = argv[++i];
        }
        if (value == nullptr) {
          snprintf(what, sizeof(what), "option -%c needs a value", c);
          reject(usage, usage_text, what);
        }
        if (c == 'o') {
          if (subopts != nullptr) reject(usage, usage_text, "option -o given more than once");
          subopts = value;
        } else if (!parse_seconds(value, &limit)) {
          snprintf(what, sizeof(what),
                   "time limit \"%.400s\" is not a number of seconds above 0 (at most a year)",
                   value);
          reject(usage, usage_text, what);
        }
        break;  // the value was the rest of this argument
      }
      switch (c) {
        // The last of v, d and q wins, as they store to the same level; j is independent of them.
        case 'v': zel_state.level.store(ZEL_LEVEL_VERBOSE); break;
        case 'd': zel_state.level.store(ZEL_LEVEL_DEBUG); break;
        case 'q': zel_state.level.store(ZEL_LEVEL_QUIET); break;
        case 'j': zel_state.form.store(ZEL_FORM_JSON); break;
        case 'h': help = true; break;
        default:
          if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) {
            snprintf(what, sizeof(what), "unknown option -%c", c);
          } else {
            snprintf(what, sizeof(what), "unknown option character 0x%02x",
                     static_cast<unsigned char>(c));
          }
          reject(usage, usage_text, what);
      }
    }
  }
  // Comes before the watchdog and the sub-options, so -h exits with 0 even if the -o string would
  // be refused.
  if (help || g_usage_requested) {
    show_usage(usage, usage_text);
    zel_exit_plain(0);
  }
  // parse_seconds refuses 0, so 0 here means that no -t was given.
  if (limit > 0) {
    zel_notice(9006, limit);
    zel_start_watchdog(limit);
  }
  // getsubopt writes into the string and the processor may keep pointers
  // into it: a copy that lives as long as the process.
  const char* given = subopts != nullptr ? subopts : "";
  char* copy = strdup(given);
  if (copy == nullptr) {
    zel_emit(2, ZEL_ERROR, test_name, 8008, strerror(errno));
    test_exit(2);
  }
  zel_notice(9007, given);
  // Points at the untouched argument, not at the copy that the processor may cut up; the rejection
  // below quotes it for the same reason.
  zel_given_suboptions = given;
  if (process_args != nullptr && process_args(copy) == 0) {
    zel_emit(2, ZEL_ERROR, test_name, 9004, given);
    point_to_help();
    test_exit(2);
  }
}
