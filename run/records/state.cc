// The state file of --state-file (state.h): its records and their writes.
// Reading one back is state_read.cc.
#include "run/records/state.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "run/kaltor_status.h"
#include "kaltor_msg.h"
#include "mputil.h"
#include "platform_longrun.h"
#include "zeltest.h"

namespace {

void iso_time(double epoch_s, char* out, size_t size) {
  time_t t = static_cast<time_t>(epoch_s);
  tm parts{};
  gmtime_r(&t, &parts);
  strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", &parts);
}

// A JSON string of a name (the names are plain text; quotes and
// backslashes are escaped, control characters dropped).
std::string json_str(const char* s) {
  std::string out = "\"";
  for (const char* p = s != nullptr ? s : ""; *p != 0; p++) {
    if (*p == '"' || *p == '\\') out += '\\';
    if (static_cast<unsigned char>(*p) >= 0x20) out += *p;
  }
  return out + "\"";
}

// The record of the end of the run is built at every case beginning, so
// that the exit hook (a signal, the time limit) only writes bytes: into
// the buffer the hook does not read, which then becomes the one it reads.
// Both are allocated once, when the file is opened, large enough for any
// record of the selection (its pairs included), and never again.
const char* g_path = nullptr;
std::string g_run_id;
std::string g_run_start_iso;
std::string g_boot_id;
std::string g_host;
int g_boot = 1;
double g_duration_s = 0;
std::string g_selection;   // JSON array, in the order given
std::string g_suboptions;
std::vector<int> g_sorted;  // the selection in ascending order: the pairs' index
int g_pass = 0;
int g_case_in_pass = 0;
int g_passes_done = 0;
double g_work_s = 0;
long long g_pairs_covered = 0;
std::string g_pairs_hex;
std::string g_state_tmp;
struct state_end_buf {
  char* text;
  size_t cap;
  size_t n;
};
state_end_buf g_state_end[2];
std::atomic<int> g_state_end_at{-1};  // the buffer the hook writes, -1: none
std::atomic<bool> g_state_ended{false};
bool g_state_error_said = false;

void state_write(const std::string& rec) {
  const char* path = g_path;
  int e = platform_replace_file_synced(path, g_state_tmp.c_str(), rec.data(), rec.size());
  if (e != 0 && !g_state_error_said) {
    g_state_error_said = true;
    // A state file asked for and not written fails a run that passed
    // (status 5), with its reason at every output level.
    zel_ending_raise_status(KALTOR_STATUS_REPORT_FILE);
    zel_message(KALTOR_STATUS_REPORT_FILE, ZEL_ERROR, test_name, MSG_STATE_FILE, path, strerror(e));
  }
}

void state_exit_hook() {
  const int at = g_state_end_at.load();
  if (g_path == nullptr || at < 0) return;
  if (g_state_ended.exchange(true)) return;
  platform_replace_file_synced(g_path, g_state_tmp.c_str(), g_state_end[at].text,
                               g_state_end[at].n);
}

std::string state_record(const kaltor_case_record* c, const char* how);

// Builds the record of the end for the case c (null: between cases).
void state_prepare_end(const kaltor_case_record* c, const char* how) {
  const int next = g_state_end_at.load() == 0 ? 1 : 0;
  state_end_buf& b = g_state_end[next];
  if (b.text == nullptr) return;
  const std::string rec = state_record(c, how);
  // A record too long for the buffer is not written at the end: the file
  // keeps the last whole one.
  if (rec.size() >= b.cap) return;
  memcpy(b.text, rec.data(), rec.size());
  b.n = rec.size();
  g_state_end_at.store(next);
}

// Seconds with three decimals.
std::string seconds(double s) {
  char b[48];
  snprintf(b, sizeof b, "%.3f", s > 0 ? s : 0.0);
  return b;
}

// What every record ends with: the seed, the boot, the host, what the run
// was asked, how far the burn-in has come, and when this was written.
std::string state_tail() {
  const long long n = static_cast<long long>(g_sorted.size());
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char written[40];
  time_t t = now.tv_sec;
  tm parts{};
  gmtime_r(&t, &parts);
  strftime(written, sizeof written, "%Y-%m-%dT%H:%M:%S+00:00", &parts);
  std::string s = ",\"seed\":" + std::to_string(mp_glblopt.rand_seed);
  s += ",\"boot_id\":" + json_str(g_boot_id.c_str()) + ",\"host\":" + json_str(g_host.c_str()) +
       ",\"boot\":" + std::to_string(g_boot);
  s += ",\"selection\":" + g_selection + ",\"suboptions\":" + json_str(g_suboptions.c_str());
  s += ",\"progress\":{\"passes_done\":" + std::to_string(g_passes_done) +
       ",\"work_s\":" + seconds(g_work_s) +
       ",\"duration_s\":" + (g_duration_s > 0 ? seconds(g_duration_s) : std::string("null")) +
       ",\"pairs_covered\":" + std::to_string(g_pairs_covered) +
       ",\"pairs_total\":" + std::to_string(n * (n - 1) / 2) + ",\"pairs\":" +
       json_str(g_pairs_hex.c_str()) + "}";
  s += ",\"written\":" + json_str(written) + "}\n";
  return s;
}

std::string state_record(const kaltor_case_record* c, const char* how) {
  char cpus[6144] = "";  // 1024 ids, none next to another
  char start[40] = "";
  if (c != nullptr) {
    kaltor_case_cpu_list(c->cpus, cpus, sizeof cpus);
    iso_time(c->start_wall, start, sizeof start);
  }
  std::string s = "{\"run\":" + json_str(g_run_id.c_str()) + ",\"state\":" +
                  json_str(how == nullptr ? "running" : "ended");
  if (how != nullptr) s += ",\"how\":" + json_str(how);
  s += ",\"pid\":" + std::to_string(zel_main_pid());
  s += ",\"run_start\":" + json_str(g_run_start_iso.c_str());
  s += ",\"pass\":" + std::to_string(c != nullptr ? c->pass : g_pass);
  if (c != nullptr) {
    s += ",\"try\":" + std::to_string(c->try_no > 0 ? c->try_no : 1);
    s += ",\"case_in_pass\":" + std::to_string(g_case_in_pass);
    s += ",\"class\":" + json_str(c->cls) + ",\"method\":" + json_str(c->method) +
         ",\"case\":" + json_str(c->tcase) + ",\"cpus\":" + json_str(cpus) +
         ",\"start\":" + json_str(start);
  }
  return s + state_tail();
}

std::string state_between(const kaltor_case_record* c, const char* next_cls,
                          const char* next_method, const char* next_case) {
  char cpus[6144] = "";  // 1024 ids, none next to another
  char start[40] = "";
  kaltor_case_cpu_list(c->cpus, cpus, sizeof cpus);
  iso_time(c->start_wall, start, sizeof start);
  const char* result = c->result == KALTOR_CASE_PASSED        ? "passed"
                       : c->result == KALTOR_CASE_NOT_RUN     ? "not run"
                       : c->result == KALTOR_CASE_INTERRUPTED ? "interrupted"
                                                              : "failed";
  char duration[32];
  snprintf(duration, sizeof duration, "%.3f", c->duration_s);
  std::string s = "{\"run\":" + json_str(g_run_id.c_str()) + ",\"state\":\"between\"";
  s += ",\"pid\":" + std::to_string(zel_main_pid());
  s += ",\"run_start\":" + json_str(g_run_start_iso.c_str());
  s += ",\"pass\":" + std::to_string(c->pass);
  s += ",\"try\":" + std::to_string(c->try_no > 0 ? c->try_no : 1);
  s += ",\"case_in_pass\":" + std::to_string(g_case_in_pass);
  s += ",\"class\":" + json_str(c->cls) + ",\"method\":" + json_str(c->method) +
       ",\"case\":" + json_str(c->tcase) + ",\"cpus\":" + json_str(cpus) +
       ",\"start\":" + json_str(start) + ",\"duration_s\":" + duration +
       ",\"result\":" + json_str(result);
  if (next_case != nullptr)
    s += ",\"next\":{\"class\":" + json_str(next_cls) + ",\"method\":" + json_str(next_method) +
         ",\"case\":" + json_str(next_case) + "}";
  else
    s += ",\"next\":null";
  return s + state_tail();
}

int copy_out(const std::string& s, char* out, int size) {
  if (size > 0) snprintf(out, static_cast<size_t>(size), "%s", s.c_str());
  return static_cast<int>(s.size());
}

}  // namespace

void kaltor_state_open(const char* path, const kaltor_state_run& run) {
  g_path = path;
  g_run_id = run.run_id != nullptr ? run.run_id : "";
  g_run_start_iso = run.run_start_iso != nullptr ? run.run_start_iso : "";
  g_boot_id = run.boot_id != nullptr ? run.boot_id : "";
  g_host = run.host != nullptr ? run.host : "";
  g_boot = run.boot > 0 ? run.boot : 1;
  g_duration_s = run.duration_s;
  g_suboptions = run.suboptions != nullptr ? run.suboptions : "";
  g_selection = "[";
  g_sorted.clear();
  for (int i = 0; i < run.nselection; i++) {
    g_selection += (i ? "," : "") + std::to_string(run.selection[i]);
    g_sorted.push_back(run.selection[i]);
  }
  g_selection += "]";
  std::sort(g_sorted.begin(), g_sorted.end());
  if (g_path == nullptr) return;
  g_state_tmp = std::string(g_path) + ".tmp";
  // Room for the longest record of this selection: the texts, two lists of
  // its CPUs and its pairs, four to a hex digit.
  const size_t n = g_sorted.size();
  const size_t cap = 32768 + 16 * n + n * (n > 0 ? n - 1 : 0) / 8 + g_suboptions.size() * 2;
  for (state_end_buf& b : g_state_end) {
    if (b.text == nullptr || b.cap < cap) {
      char* p = static_cast<char*>(malloc(cap));
      if (p == nullptr) continue;
      free(b.text);
      b.text = p;
      b.cap = cap;
    }
    b.n = 0;
  }
  zel_add_exit_hook(state_exit_hook);
}

void kaltor_state_set_progress(int passes_done, double work_s, long long pairs_covered,
                               const std::string& pairs_hex) {
  g_passes_done = passes_done;
  g_work_s = work_s;
  g_pairs_covered = pairs_covered;
  g_pairs_hex = pairs_hex;
}

void kaltor_state_pass_begins(int pass) {
  g_pass = pass;
  g_case_in_pass = 0;
  if (g_path == nullptr) return;
  const std::string rec = state_record(nullptr, nullptr);
  state_prepare_end(nullptr, "ended by a signal or the time limit between cases");
  state_write(rec);
}

void kaltor_state_case_begins(const kaltor_case_record* c, int case_in_pass) {
  g_case_in_pass = case_in_pass;
  if (g_path == nullptr) return;
  const std::string rec = state_record(c, nullptr);
  state_prepare_end(c, "ended by a signal or the time limit while this case ran");
  state_write(rec);
}

void kaltor_state_case_ends(const kaltor_case_record* c, const char* next_cls,
                            const char* next_method, const char* next_case) {
  if (g_path == nullptr) return;
  const std::string rec = state_between(c, next_cls, next_method, next_case);
  state_prepare_end(c, "ended by a signal or the time limit between cases, after this case");
  state_write(rec);
}

void kaltor_state_finish(const kaltor_case_record* last, const char* how) {
  if (g_path == nullptr || g_state_ended.exchange(true)) return;
  state_write(state_record(last, how));
}

int kaltor_state_format(char* out, int size, const kaltor_case_record* c, const char* how) {
  return copy_out(state_record(c, how), out, size);
}

int kaltor_state_format_between(char* out, int size, const kaltor_case_record* c,
                                const char* next_cls, const char* next_method,
                                const char* next_case) {
  return copy_out(state_between(c, next_cls, next_method, next_case), out, size);
}

void kaltor_state_reset_for_test() {
  g_path = nullptr;
  g_pass = 0;
  g_case_in_pass = 0;
  g_passes_done = 0;
  g_work_s = 0;
  g_pairs_covered = 0;
  g_pairs_hex.clear();
  g_boot = 1;
  g_duration_s = 0;
  g_boot_id.clear();
  g_host.clear();
  g_selection = "[]";
  g_sorted.clear();
  g_suboptions.clear();
  g_state_end_at.store(-1);
  g_state_ended.store(false);
  g_state_error_said = false;
}
