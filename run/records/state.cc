// The state file of --state-file (state.h).
#include "run/records/state.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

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
const char* g_path = nullptr;
char g_run_id[96] = "";
char g_run_start_iso[40] = "";
int g_pass = 0;
int g_case_in_pass = 0;
std::string g_state_tmp;
struct state_end_buf {
  char text[16384];
  size_t n;
};
state_end_buf g_state_end[2];
std::atomic<int> g_state_end_at{-1};  // the buffer the hook writes, -1: none
std::atomic<bool> g_state_ended{false};
bool g_state_error_said = false;

void state_write(const char* data, size_t n) {
  const char* path = g_path;
  int e = platform_replace_file_synced(path, g_state_tmp.c_str(), data, n);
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
  platform_replace_file_synced(g_path, g_state_tmp.c_str(),
                               g_state_end[at].text, g_state_end[at].n);
}

// Builds the record of the end for the case c (null: between cases).
void state_prepare_end(const kaltor_case_record* c, const char* how) {
  const int next = g_state_end_at.load() == 0 ? 1 : 0;
  int m = kaltor_state_format(g_state_end[next].text, sizeof g_state_end[next].text, c, how);
  if (m <= 0) return;
  g_state_end[next].n = static_cast<size_t>(m) < sizeof g_state_end[next].text
                            ? static_cast<size_t>(m)
                            : sizeof g_state_end[next].text - 1;
  g_state_end_at.store(next);
}

}  // namespace

void kaltor_state_open(const char* path, const char* run_id, const char* run_start_iso) {
  g_path = path;
  snprintf(g_run_id, sizeof g_run_id, "%s", run_id);
  snprintf(g_run_start_iso, sizeof g_run_start_iso, "%s", run_start_iso);
  if (g_path == nullptr) return;
  g_state_tmp = std::string(g_path) + ".tmp";
  zel_add_exit_hook(state_exit_hook);
}

void kaltor_state_pass_begins(int pass) {
  g_pass = pass;
  g_case_in_pass = 0;
  if (g_path == nullptr) return;
  char rec[16384];
  int n = kaltor_state_format(rec, sizeof rec, nullptr, nullptr);
  state_prepare_end(nullptr, "ended by a signal or the time limit between cases");
  if (n > 0) state_write(rec, static_cast<size_t>(n));
}

void kaltor_state_case_begins(const kaltor_case_record* c, int case_in_pass) {
  g_case_in_pass = case_in_pass;
  if (g_path == nullptr) return;
  char rec[16384];
  int n = kaltor_state_format(rec, sizeof rec, c, nullptr);
  state_prepare_end(c, "ended by a signal or the time limit while this case ran");
  if (n > 0) state_write(rec, static_cast<size_t>(n));
}

void kaltor_state_case_ends(const kaltor_case_record* c, const char* next_cls,
                            const char* next_method, const char* next_case) {
  if (g_path == nullptr) return;
  char rec[16384];
  int n = kaltor_state_format_between(rec, sizeof rec, c, next_cls, next_method, next_case);
  state_prepare_end(c, "ended by a signal or the time limit between cases, after this case");
  if (n > 0) state_write(rec, static_cast<size_t>(n) < sizeof rec ? static_cast<size_t>(n) : sizeof rec - 1);
}

void kaltor_state_finish(const kaltor_case_record* last, const char* how) {
  if (g_path == nullptr || g_state_ended.exchange(true)) return;
  char rec[16384];
  int n = kaltor_state_format(rec, sizeof rec, last, how);
  if (n > 0) state_write(rec, static_cast<size_t>(n));
}

int kaltor_state_format(char* out, int size, const kaltor_case_record* c, const char* how) {
  char cpus[6144] = "";  // 1024 ids, none next to another
  char start[40] = "";
  if (c != nullptr) {
    kaltor_case_cpu_list(c->cpus, cpus, sizeof cpus);
    iso_time(c->start_wall, start, sizeof start);
  }
  std::string s = "{\"run\":" + json_str(g_run_id) + ",\"state\":" +
                  json_str(how == nullptr ? "running" : "ended");
  if (how != nullptr) s += ",\"how\":" + json_str(how);
  s += ",\"pid\":" + std::to_string(zel_main_pid());
  s += ",\"run_start\":" + json_str(g_run_start_iso);
  s += ",\"pass\":" + std::to_string(c != nullptr ? c->pass : g_pass);
  if (c != nullptr) {
    s += ",\"case_in_pass\":" + std::to_string(g_case_in_pass);
    s += ",\"class\":" + json_str(c->cls) + ",\"method\":" + json_str(c->method) +
         ",\"case\":" + json_str(c->tcase) + ",\"cpus\":" + json_str(cpus) +
         ",\"start\":" + json_str(start);
  }
  s += ",\"seed\":" + std::to_string(mp_glblopt.rand_seed) + "}\n";
  return snprintf(out, static_cast<size_t>(size), "%s", s.c_str());
}

int kaltor_state_format_between(char* out, int size, const kaltor_case_record* c,
                                const char* next_cls, const char* next_method,
                                const char* next_case) {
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
  std::string s = "{\"run\":" + json_str(g_run_id) + ",\"state\":\"between\"";
  s += ",\"pid\":" + std::to_string(zel_main_pid());
  s += ",\"run_start\":" + json_str(g_run_start_iso);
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
  s += ",\"seed\":" + std::to_string(mp_glblopt.rand_seed) + "}\n";
  return snprintf(out, static_cast<size_t>(size), "%s", s.c_str());
}

void kaltor_state_reset_for_test() {
  g_path = nullptr;
  g_pass = 0;
  g_case_in_pass = 0;
  g_state_end_at.store(-1);
  g_state_ended.store(false);
  g_state_error_said = false;
}
