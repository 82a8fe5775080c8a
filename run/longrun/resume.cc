// The state file an earlier run left, read at the start of the next run
// with it: a run that never ended either ended with the machine (the
// machine has booted since), was killed in this boot, or still runs. With
// --resume the burn-in it describes goes on (resume.h, longrun.h).
#include "run/longrun/resume.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kaltor_msg.h"
#include "mputil.h"
#include "platform_boot.h"
#include "platform_sysinfo.h"
#include "run/kaltor_status.h"
#include "run/machine/lastboot.h"
#include "run/records/results.h"
#include "run/records/state.h"
#include "zeltest.h"

namespace {

// Decides who this run is and, with --resume, where its burn-in goes on. The prepare step gives
// the run a fresh id, reads the state file and sorts what it finds into no earlier run, one lost
// to a reboot, or one killed in this boot; a resume then replaces the fresh id with the saved one
// and fills g_point. The report step, called later, only tells what prepare left in g_previous,
// g_saved and g_point. The getters hand out the same globals, so their answers are settled once
// prepare has returned.
bool g_prepared = false;
std::string g_run_id, g_run_start, g_boot_id, g_host;
int g_boot = 1;
kaltor_resume_point g_point{};

// What became of the run the state file named.
enum previous_kind { PREVIOUS_NONE, PREVIOUS_RESET, PREVIOUS_KILLED };
previous_kind g_previous = PREVIOUS_NONE;
// Describes an earlier run only while g_previous is not PREVIOUS_NONE; prepare resets g_previous
// but not this copy.
kaltor_state_saved g_saved;

// The zone becomes part of the strftime format, so it must hold no percent sign. Epoch 0 with "Z"
// gives 1970-01-01T00:00:00Z. The zone is only appended; the time itself is UTC whatever it says.
std::string utc_iso(long long epoch_s, const char* zone) {
  const time_t t = static_cast<time_t>(epoch_s);
  tm parts{};
  gmtime_r(&t, &parts);
  char out[48];
  char fmt[32];
  snprintf(fmt, sizeof fmt, "%%Y-%%m-%%dT%%H:%%M:%%S%s", zone);
  strftime(out, sizeof out, fmt, &parts);
  return out;
}

// A new run's id ("HOST-EPOCH-PID") and start.
void make_fresh_id() {
  // One clock reading serves both the id and the start time, so the two agree. Host n1 at epoch
  // 1700000000 with pid 42 gives n1-1700000000-42.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  g_run_id = (g_host.empty() ? std::string("host") : g_host) + "-" + std::to_string(now.tv_sec) +
             "-" + std::to_string(zel_main_pid());
  g_run_start = utc_iso(now.tv_sec, "Z");
  g_boot = 1;
}

// Where the run of a state file was, in words.
std::string where_of(const kaltor_state_saved& s) {
  // A state of "running" without a case falls through to the last branch and reads as before the
  // first test case.
  std::string w = "in pass " + std::to_string(s.pass);
  if (s.state == "running" && s.has_case) {
    w += ", test case " + s.tcase + " (" + s.method + ", " + s.cls + ") on CPUs " + s.cpus;
    if (s.try_no > 1) w += ", retest " + std::to_string(s.try_no);
  } else if (s.state == "between" && s.has_next) {
    w += ", between test cases: " + s.tcase + " had ended (" + s.result + "), " + s.next_case +
         " (" + s.next_method + ") came next";
  } else if (s.state == "between") {
    w += ", after its last test case " + s.tcase + " had ended (" + s.result + ")";
  } else {
    w += ", before its first test case";
  }
  return w;
}

// Ids 0, 2 and 5 give "M=0+2+5"; the order is kept, so two selections that differ only in order
// look different in the refusal message.
std::string selection_text(const std::vector<int>& ids) {
  std::string t;
  for (size_t i = 0; i < ids.size(); i++) t += (i ? "+" : "") + std::to_string(ids[i]);
  return t.empty() ? "none" : "M=" + t;
}

// The selection of this run in the order given (no pass has begun: the
// system data holds it so).
std::vector<int> given_selection() {
  std::vector<int> ids;
  const mp_glbldata_t* g = mp_glbldatap;
  if (g == nullptr) return ids;
  for (int i = 0; i < g->num_selected; i++) ids.push_back(g->selected_ids[i]);
  return ids;
}

// Declared noreturn: the callers have no return after it and rely on nothing below being reached.
[[noreturn]] void refuse() { test_exit(2); }

// A kaltor process with this id runs now (not this one: in a container
// the pids of successive boots can be the same).
bool kaltor_alive(long long pid) {
  // A pid alone proves little, since it may have been given to another program; the process name
  // is compared as well.
  if (pid <= 0 || pid == getpid() || !platform_process_exists(static_cast<int>(pid))) return false;
  std::string theirs, ours;
  if (!platform_process_name(static_cast<int>(pid), &theirs)) return false;
  platform_process_name(0, &ours);
  // An equal name covers a program that was renamed; the prefix covers a kaltor started under
  // another name that begins the same way.
  return theirs == ours || theirs.rfind("kaltor", 0) == 0;
}

// --resume: the burn-in of s goes on in this run. Refuses one of another
// selection or other sub-options: its passes, ring orders and pairs are
// those of its own CPUs.
void resume_from(const kaltor_state_saved& s, bool other_boot, const char* path) {
  const std::vector<int> ids = given_selection();
  const char* advice = ": resume it with the same, or remove the file to begin a new burn-in";
  // All refusals come before the first change to the run's id, seed or resume point.
  if (!s.has_progress || !s.has_selection) {
    zel_message(2, ZEL_ERROR, test_name, MSG_STATE_UNUSABLE, path,
                "it does not say how far its burn-in had come", "");
    refuse();
  }
  // The comparison includes the order: a burn-in begun with 0,2 is not resumed with 2,0.
  if (s.selection != ids) {
    zel_message(2, ZEL_ERROR, test_name, MSG_RESUME_OTHER_RUN, path, "CPUs",
                selection_text(s.selection).c_str(), selection_text(ids).c_str(), advice);
    refuse();
  }
  const std::string subopts = zel_suboptions() != nullptr ? zel_suboptions() : "";
  if (s.suboptions != subopts) {
    zel_message(2, ZEL_ERROR, test_name, MSG_RESUME_OTHER_RUN, path, "sub-options",
                ("-o \"" + s.suboptions + "\"").c_str(), ("-o \"" + subopts + "\"").c_str(),
                advice);
    refuse();
  }
  // Takes the place of the fresh id made in kaltor_resume_prepare, so all boots of one burn-in
  // share an id and a start time.
  g_run_id = s.run_id;
  g_run_start = s.run_start;
  // Only a new boot counts. A burn-in saved in boot 2 goes on as boot 3 after a reset, but stays
  // at 2 when it was merely killed.
  g_boot = s.boot + (other_boot ? 1 : 0);
  // The same random lists as before, unless the sub-options give a seed.
  if (mp_glblopt.rand_seed == 0 && s.seed != 0) {
    // The seed is held in two option blocks, and both must get the same value.
    mp_glblopt.rand_seed = static_cast<int>(s.seed);
    mpcons_opt_data.rand_seed = mp_glblopt.rand_seed;
  }
  // The pairs its earlier boots handed on count in this run's summary.
  std::vector<int> sorted = ids;
  // A sorted copy goes with the saved pairs; ids keeps the order given. If the pairs do not fit,
  // the resume still goes on, without them.
  std::sort(sorted.begin(), sorted.end());
  if (!s.pairs.empty() &&
      kaltor_results_add_pairs_hex(sorted.data(), static_cast<int>(sorted.size()), s.pairs.c_str()) < 0)
    zel_message(0, ZEL_NOTICE, test_name, MSG_STATE_UNUSABLE, path,
                "its pairs are not of this selection", "; they are not counted");

  kaltor_resume_point& p = g_point;
  p = kaltor_resume_point{};
  p.active = true;
  p.work_s = s.work_s;
  p.boots = g_boot;
  p.run_first_try = 1;
  p.pass = s.pass > 0 ? s.pass : 1;
  if (s.state == "running" && s.has_case) {
    p.run_first_method = s.method;
    p.run_first_case = s.tcase;
    p.run_first_try = s.try_no;
    // case_in_pass counts the interrupted case itself: if that was the fifth, four came before it.
    // It is run again, so it must not be counted here.
    p.cases_before = s.case_in_pass > 0 ? s.case_in_pass - 1 : 0;
  } else if (s.state == "between" && s.has_next) {
    p.next_method = s.next_method;
    p.next_case = s.next_case;
    // Here the counted case has ended, so the number is taken whole: after the fifth case, five
    // came before.
    p.cases_before = s.case_in_pass;
  } else if (s.state == "between") {
    // The last case of the pass (or a retest) had ended: the next pass.
    p.pass = s.pass + 1;
    p.from_start = true;
    p.after_pass_end = true;
  } else {
    p.from_start = true;
  }
}

}  // namespace

// Must run before the id, boot count or resume point is used for the run record. Without resume, a
// missing, unreadable or ended state file leaves a normal new run; a file of another host or of a
// live run is refused either way.
void kaltor_resume_prepare(bool resume, double duration_s, const char* path) {
  g_prepared = true;
  g_previous = PREVIOUS_NONE;
  g_point = kaltor_resume_point{};
  // A resume needs both options; the message names whichever is missing, or both.
  if (resume && (duration_s <= 0 || path == nullptr)) {
    const char* missing = duration_s <= 0 && path == nullptr ? "--duration and --state-file"
                          : duration_s <= 0                  ? "--duration"
                                                             : "--state-file";
    zel_message(2, ZEL_ERROR, test_name, MSG_RESUME_NEEDS, missing);
    refuse();
  }
  char host[256];
  platform_host_name(host, sizeof host);
  g_host = host;
  // An empty boot id stands for unknown, and the comparison below relies on that.
  if (!platform_boot_id(&g_boot_id)) g_boot_id.clear();
  // Done before the file is looked at, so that each early return below leaves a usable id; only
  // resume_from replaces it.
  make_fresh_id();
  if (path == nullptr) return;
  if (platform_boot_replaced())
    zel_message(0, ZEL_NOTICE, test_name, MSG_BOOT_REPLACED, platform_boot_root().c_str());

  kaltor_state_saved s;
  std::string why;
  const int e = kaltor_state_read(path, &s, &why);
  // With --resume this is not an error: the same command line can begin a burn-in and later
  // continue it.
  if (e == ENOENT) {
    if (resume) zel_message(0, ZEL_NOTICE, test_name, MSG_RESUME_NEW, "there is no state file", path);
    return;
  }
  if (e != 0) {
    const std::string text =
        e == EINVAL ? "it is not a state file kaltor can read (" + why + ")" : strerror(e);
    // A resume must not silently start over on a file it cannot read, so it is refused; a plain
    // run only gives a notice.
    if (resume) {
      zel_message(2, ZEL_ERROR, test_name, MSG_STATE_UNUSABLE, path, text.c_str(), "");
      refuse();
    }
    zel_message(0, ZEL_NOTICE, test_name, MSG_STATE_UNUSABLE, path, text.c_str(),
                "; this run writes it anew");
    return;
  }
  if (s.state == "ended") {
    if (resume) {
      const std::string said = "the burn-in " + s.run_id + " of the state file ended (" +
                               (s.how.empty() ? std::string("how is not said") : s.how) + "):";
      zel_message(0, ZEL_NOTICE, test_name, MSG_RESUME_NEW, said.c_str(), path);
    }
    return;
  }

  // A run that never ended.
  if (!s.host.empty() && !g_host.empty() && s.host != g_host) {
    zel_message(2, ZEL_ERROR, test_name, MSG_STATE_OTHER_HOST, path, s.host.c_str(), g_host.c_str());
    refuse();
  }
  const std::string where = where_of(s);
  // Another boot is assumed only when both ids are known and differ; with one unknown, the run is
  // treated as one of this boot.
  const bool other_boot = !s.boot_id.empty() && !g_boot_id.empty() && s.boot_id != g_boot_id;
  // The pid is looked up only for the same boot, since after a reboot it may belong to any
  // process.
  if (!other_boot && kaltor_alive(s.pid)) {
    zel_message(2, ZEL_ERROR, test_name, MSG_STATE_IN_USE, path, static_cast<int>(s.pid),
                s.run_id.c_str(), where.c_str());
    refuse();
  }
  // Without a saved boot id a reset could not be told from a kill, and the boot count would be a
  // guess.
  if (resume && s.boot_id.empty()) {
    zel_message(2, ZEL_ERROR, test_name, MSG_STATE_UNUSABLE, path,
                "it was written by a kaltor that did not keep the boot in it", "");
    refuse();
  }
  // Kept for kaltor_resume_report, which runs after the run record is written.
  g_saved = s;
  g_previous = other_boot ? PREVIOUS_RESET : PREVIOUS_KILLED;
  if (resume) resume_from(s, other_boot, path);
}

// Needs kaltor_resume_prepare to have run first; with no earlier run and no active resume point it
// prints nothing.
void kaltor_resume_report(const char* path, double duration_s) {
  const kaltor_state_saved& s = g_saved;
  const std::string where = where_of(s);
  if (g_previous == PREVIOUS_RESET) {
    const long long btime = platform_boot_time();
    // An empty text marks an unknown boot time: the record then gets a null pointer and the
    // message "(not known)".
    const std::string boot_time = btime > 0 ? utc_iso(btime, "+00:00") : "";
    kaltor_lastboot last;
    kaltor_lastboot_read(&last);
    // The record right after the run record, then the lines that say it.
    const kaltor_previous_run rec{&s, boot_time.empty() ? nullptr : boot_time.c_str(),
                                  g_boot_id.c_str(), &last.evidence, &last.pstore};
    // The record only points at s, boot_time and last, so it has to be used while they are in
    // scope.
    kaltor_state_previous_run_record(rec);
    zel_message(KALTOR_STATUS_PREVIOUS_RUN, ZEL_ERROR, test_name, MSG_PREVIOUS_RESET,
                s.run_id.c_str(), where.c_str(), s.work_s,
                s.written.empty() ? "(not known)" : s.written.c_str(),
                boot_time.empty() ? "(not known)" : boot_time.c_str());
    for (const std::string& line : last.evidence)
      zel_message(KALTOR_STATUS_PREVIOUS_RUN, ZEL_ERROR, test_name, MSG_PREVIOUS_EVIDENCE,
                  line.c_str());
    if (last.evidence_more > 0)
      zel_message(0, ZEL_NOTICE, test_name, MSG_PREVIOUS_NOTE,
                  (std::to_string(last.evidence_more) + " more such lines are not quoted").c_str());
    if (last.evidence.empty())
      zel_message(0, ZEL_NOTICE, test_name, MSG_PREVIOUS_NOTE,
                  "no line of pstore or the journal names a machine check, EDAC, a panic, a "
                  "watchdog, a hung task or a soft lockup");
    std::string names;
    for (const std::string& n : last.pstore) names += (names.empty() ? "" : ", ") + n;
    zel_message(0, ZEL_NOTICE, test_name, MSG_PREVIOUS_NOTE,
                ("pstore records: " + (names.empty() ? std::string("none") : names)).c_str());
    for (const std::string& n : last.notes)
      zel_message(0, ZEL_NOTICE, test_name, MSG_PREVIOUS_NOTE, n.c_str());
    // Unless something worse happens in this run, it ends with status 6.
    zel_ending_raise_status(KALTOR_STATUS_PREVIOUS_RUN);
  } else if (g_previous == PREVIOUS_KILLED) {
    // A killed run is only a notice with status 0; unlike a reset, it does not raise the status
    // this run ends with.
    zel_message(0, ZEL_NOTICE, test_name, MSG_PREVIOUS_KILLED, path, static_cast<int>(s.pid),
                s.run_id.c_str(), where.c_str());
    int error = 0;
    // Three outcomes are kept apart: a line that names the process, a log that could not be read,
    // and a log that was read without such a line. The second must not pass for the third.
    const std::string oom = kaltor_lastboot_oom_line(static_cast<int>(s.pid), &error);
    const std::string said =
        !oom.empty() ? oom
        : error != 0 ? std::string("it could not be read (") + strerror(error) +
                           "): whether the OOM killer ended the run is not known"
                     : "no line of the OOM killer names process " + std::to_string(s.pid);
    zel_message(0, ZEL_NOTICE, test_name, MSG_PREVIOUS_OOM, said.c_str());
  }
  // Active only after resume_from, so a reset or killed run is reported above even when nothing is
  // resumed.
  const kaltor_resume_point& p = g_point;
  if (p.active) {
    std::string tail;
    if (!p.run_first_case.empty())
      tail = ": " + p.run_first_case + " (" + p.run_first_method + "), which was running, runs first";
    else if (!p.next_case.empty())
      tail = " with " + p.next_case + " (" + p.next_method + ")";
    else
      tail = " from its start";
    zel_message(0, ZEL_INFO, test_name, MSG_RESUME_START, g_run_id.c_str(), g_boot, p.work_s,
                duration_s, p.pass, tail.c_str());
  }
}

const char* kaltor_resume_run_id() {
  // Covers callers that never ran prepare. The id is made once, and later calls find it and return
  // the same one; the pointer holds only until g_run_id next changes.
  if (!g_prepared && g_run_id.empty()) {
    char host[256];
    platform_host_name(host, sizeof host);
    g_host = host;
    if (!platform_boot_id(&g_boot_id)) g_boot_id.clear();
    make_fresh_id();
  }
  return g_run_id.c_str();
}

int kaltor_resume_boot() { return g_boot; }

// Returns a reference to the global, not a copy, so a later prepare or reset changes what the
// caller sees.
const kaltor_resume_point& kaltor_resume_point_now() { return g_point; }
const std::string& kaltor_resume_run_start() { return g_run_start; }
const std::string& kaltor_resume_boot_id() { return g_boot_id; }
const std::string& kaltor_resume_host() { return g_host; }

// Both g_prepared and g_run_id have to be cleared, or kaltor_resume_run_id would not make a fresh
// id afterwards.
void kaltor_resume_reset_for_test() {
  g_prepared = false;
  g_run_id.clear();
  g_run_start.clear();
  g_boot_id.clear();
  g_host.clear();
  g_boot = 1;
  g_point = kaltor_resume_point{};
  g_previous = PREVIOUS_NONE;
  g_saved = kaltor_state_saved{};
}
