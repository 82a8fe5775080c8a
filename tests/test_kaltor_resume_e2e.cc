// End to end, the built kaltor with a state file another run left, its boot
// and journal from fixtures: the refusals (--resume without its options, a
// state file of another machine, of another selection, garbled, one a live
// kaltor writes), a run killed in this boot (a notice with the OOM line),
// and a --duration run SIGKILLed during a case whose boot then changes:
// --resume says the previous run ended with the machine, names its case,
// ends with status 6, and goes on with its passes and its work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kaltor_msg.h"
#include "test_json.h"
#include "test_resume_support.h"
#include "test_support.h"

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct run_result {
  int status = -1;
  std::string out;
};

// kaltor with args on cpus; until, when given, is called with the output
// so far about every 5 ms and ends the run with SIGKILL when it says so.
run_result run_kaltor(const std::vector<std::string>& args, const std::vector<int>& cpus,
                      double timeout_s, bool (*until)(const std::string&) = nullptr) {
  run_result res;
  int fds[2];
  if (pipe(fds) != 0) return res;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    test_exec_kaltor(args, fds[1], cpus);
  }
  close(fds[1]);
  const double start = now_s();
  char buf[8192];
  for (;;) {
    if (now_s() - start > timeout_s || (until != nullptr && until(res.out))) {
      kill(pid, SIGKILL);
      break;
    }
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fds[0], &rd);
    timeval tv{0, 5000};
    const int r = select(fds[0] + 1, &rd, nullptr, nullptr, &tv);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    res.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

// The -j records of one kind, parsed.
std::vector<test_json> records(const std::string& out, const char* kind) {
  std::vector<test_json> found;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    test_json j;
    if (test_json_parse(out.substr(at, nl - at), j) && j["record"].text == kind) found.push_back(j);
    at = nl + 1;
  }
  return found;
}

// The -j message lines of one number.
std::vector<test_json> messages(const std::string& out, int number) {
  std::vector<test_json> found;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    test_json j;
    if (test_json_parse(out.substr(at, nl - at), j) && j.has("number") &&
        static_cast<int>(j["number"].number) == number)
      found.push_back(j);
    at = nl + 1;
  }
  return found;
}

std::string host_name() {
  char h[256] = "";
  gethostname(h, sizeof h - 1);
  return h;
}

// A machine whose boot, pstore and journal are fixtures below a
// directory, the state file beside them.
struct machine {
  resume_temp_dir d;
  std::vector<int> cpus = test_usable_cpus(2);
  std::string state = d.path + "/state";
  resume_env root{"KALTOR_TEST_BOOT_ROOT", d.path + "/root"};
  resume_env path{"PATH", d.path + "/root/bin:/usr/bin:/bin"};
  void boot(const std::string& id) {
    resume_boot_fixture(
        d.path + "/root", id,
        {{"dmesg-efi-179999", "<0>[ 812.3] Kernel panic - not syncing: Fatal machine check\n"}},
        {"Jan 04 05:12:01 n7 kernel: mce: [Hardware Error]: CPU 1: Machine Check: 0 Bank 5: be00000000800400"});
  }
  std::string item() const { return test_cpu_item(cpus); }
  resume_state earlier() const {
    resume_state s;
    s.host = host_name();
    s.selection = cpus;
    s.suboptions = item() + ",method=IOCacheCoherency";
    s.method = "MP I/O Cache Test Method";
    s.tcase = "MP I/O Cache Test Case";
    return s;
  }
};

const char* const kBootA = "aaaaaaaa-0000-4000-8000-000000000001";
const char* const kBootB = "bbbbbbbb-0000-4000-8000-000000000002";

TEST(ResumeE2E, RefusalsEndWithTwoBeforeAnythingRuns) {
  machine m;
  if (m.cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  m.boot(kBootB);
  const std::string opts = m.item() + ",method=IOCacheCoherency";
  resume_state other_host = m.earlier();
  other_host.host = "another-host";
  resume_state other_cpus = m.earlier();
  other_cpus.selection = {m.cpus[1], m.cpus[0]};
  const struct {
    const char* what;
    std::string state;  // the file's text ("": none)
    std::vector<std::string> args;
    int number;
  } rows[] = {
      {"--resume alone", "", {"--resume", "--state-file", m.state}, MSG_RESUME_NEEDS},
      {"--resume without a state file", "", {"--resume", "--duration", "1"}, MSG_RESUME_NEEDS},
      {"another machine", other_host.text(), {"--duration", "1", "--state-file", m.state}, MSG_STATE_OTHER_HOST},
      {"another selection", other_cpus.text(), {"--resume", "--duration", "1", "--state-file", m.state},
       MSG_RESUME_OTHER_RUN},
      {"a cut file", m.earlier().text().substr(0, 90), {"--resume", "--duration", "1", "--state-file", m.state},
       MSG_STATE_UNUSABLE},
  };
  for (const auto& r : rows) {
    unlink(m.state.c_str());
    if (!r.state.empty()) resume_write(m.state, r.state);
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"--case-time", "0", "-o", opts});
    const run_result res = run_kaltor(args, m.cpus, 60);
    EXPECT_EQ(res.status, 2) << r.what << "\n" << res.out;
    EXPECT_TRUE(test_has_report(res.out, r.number)) << r.what << "\n" << res.out;
    // Refused before any case, and the state file is left as it was.
    EXPECT_FALSE(test_has_report(res.out, MSG_CASE_LINE)) << r.what;
    EXPECT_EQ(resume_read(m.state), r.state) << r.what;
  }
}

TEST(ResumeE2E, AStateFileALiveKaltorWritesIsRefused) {
  machine m;
  if (m.cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  m.boot(kBootB);
  const std::vector<std::string> args = {"--duration", "60", "--case-time", "0.2", "--state-file",
                                         m.state, "-o", m.item() + ",method=IOCacheCoherency"};
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t first = fork();
  if (first == 0) {
    close(fds[0]);
    test_exec_kaltor(args, fds[1], m.cpus);
  }
  close(fds[1]);
  // Until the first run has begun a case.
  for (int i = 0; i < 1000 && resume_read(m.state).find("\"case\":") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const run_result second = run_kaltor(args, m.cpus, 60);
  kill(first, SIGTERM);
  int st = 0;
  waitpid(first, &st, 0);
  close(fds[0]);
  EXPECT_EQ(second.status, 2) << second.out;
  EXPECT_NE(test_report_text(second.out, MSG_STATE_IN_USE).find("process " + std::to_string(first)),
            std::string::npos)
      << second.out;
}

TEST(ResumeE2E, ARunKilledInThisBootIsANoticeWithItsOomLine) {
  machine m;
  if (m.cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  m.boot(kBootA);
  // A process id that is gone: a child that has ended.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  resume_state s = m.earlier();
  s.pid = gone;
  resume_write(m.state, s.text());
  const std::string log = m.d.path + "/kmsg";
  resume_write(log, "6,1,100,-;Out of memory: Killed process " + std::to_string(gone) +
                        " (kaltor) total-vm:1024kB\n");
  resume_env kmsg("KALTOR_TEST_KMSG", log);
  const run_result r = run_kaltor({"--duration", "0.1", "--case-time", "0", "--state-file", m.state,
                                   "-o", m.item() + ",method=IOCacheCoherency"},
                                  m.cpus, 60);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(test_report_text(r.out, MSG_PREVIOUS_KILLED).find("process " + std::to_string(gone) + " is gone"),
            std::string::npos)
      << r.out;
  EXPECT_NE(test_report_text(r.out, MSG_PREVIOUS_OOM).find("Killed process " + std::to_string(gone)),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(test_has_report(r.out, MSG_PREVIOUS_RESET)) << r.out;
  // Without --resume the run is a new one, and the state file its own.
  EXPECT_EQ(resume_read(m.state).find(s.run), std::string::npos);
}

std::string g_state_path;

// SIGKILL once the state file names a case running in pass 2 or later
// with at least 1.5 s of the 4 s of work done: the work, not the pass,
// decides, so that a loaded machine, whose passes take longer than their
// 0.3 s of case time, is killed as far into the run.
bool killed_in_a_later_pass(const std::string&) {
  const std::string s = resume_read(g_state_path);
  if (s.find("\"state\":\"running\"") == std::string::npos || s.find("\"case\":") == std::string::npos)
    return false;
  const size_t p = s.find("\"pass\":");
  const size_t w = s.find("\"work_s\":");
  return p != std::string::npos && w != std::string::npos && atoi(s.c_str() + p + 7) >= 2 &&
         atof(s.c_str() + w + 9) >= 1.5;
}

TEST(ResumeE2E, ASigkilledRunResumedInAnotherBootGoesOnWithItsWork) {
  machine m;
  if (m.cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  m.boot(kBootA);
  g_state_path = m.state;
  const std::string duration = "4";
  const std::vector<std::string> common = {"--case-time", "0.3", "--state-file", m.state, "-j",
                                           "-o", m.item() + ",method=IOCacheCoherency"};
  std::vector<std::string> args = {"--duration", duration};
  args.insert(args.end(), common.begin(), common.end());
  const run_result one = run_kaltor(args, m.cpus, 60, killed_in_a_later_pass);
  ASSERT_EQ(one.status, 128 + SIGKILL) << one.out;
  const std::string killed = resume_read(m.state);
  test_json k;
  ASSERT_TRUE(test_json_parse(killed, k)) << killed;
  ASSERT_EQ(k["state"].text, "running") << killed;
  const int pass = static_cast<int>(k["pass"].number);
  const double work_before = k["progress"]["work_s"].number;
  ASSERT_GE(pass, 2);
  ASSERT_GE(work_before, 1.5);

  // The machine comes back: another boot.
  m.boot(kBootB);
  args = {"--resume", "--duration", duration};
  args.insert(args.end(), common.begin(), common.end());
  const run_result two = run_kaltor(args, m.cpus, 60);
  EXPECT_EQ(two.status, 6) << two.out;

  // Right after the run record: the previous run, its case, the evidence.
  const std::vector<test_json> prev = records(two.out, "previous_run");
  ASSERT_EQ(prev.size(), 1u) << two.out;
  const test_json& p = prev[0];
  EXPECT_EQ(p["run_id"].text, k["run"].text);
  EXPECT_EQ(p["boot"].number, 1);
  EXPECT_EQ(p["state"].text, "running");
  EXPECT_EQ(p["pass"].number, pass);
  EXPECT_EQ(p["case"].text, "MP I/O Cache Test Case");
  EXPECT_EQ(p["method"].text, "MP I/O Cache Test Method");
  EXPECT_EQ(p["class"].text, "IOCacheCoherency");
  ASSERT_EQ(p["cpus"].items.size(), 2u);
  EXPECT_EQ(p["cpus"].items[0].number, std::min(m.cpus[0], m.cpus[1]));
  EXPECT_NEAR(p["ran_s"].number, work_before, 0.06);
  EXPECT_EQ(p["previous_boot_id"].text, kBootA);
  EXPECT_EQ(p["boot_id"].text, kBootB);
  EXPECT_EQ(p["boot_time"].text, "2027-01-15T07:59:59+00:00");
  EXPECT_EQ(p["last_write"].text, k["written"].text);
  ASSERT_EQ(p["pstore"].items.size(), 1u);
  EXPECT_EQ(p["pstore"].items[0].text, "dmesg-efi-179999");
  ASSERT_EQ(p["evidence"].items.size(), 2u) << two.out;
  EXPECT_EQ(p["evidence"].items[0].text,
            "pstore dmesg-efi-179999: [ 812.3] Kernel panic - not syncing: Fatal machine check");
  EXPECT_NE(p["evidence"].items[1].text.find("journal: "), std::string::npos);
  const std::vector<test_json> run = records(two.out, "run");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0]["run_id"].text, k["run"].text);
  EXPECT_EQ(run[0]["boot"].number, 2);
  EXPECT_LT(two.out.find("\"record\":\"run\""), two.out.find("\"record\":\"previous_run\""));
  EXPECT_EQ(messages(two.out, MSG_PREVIOUS_RESET).size(), 1u);

  // The passes go on from the pass it was in, the case that was running
  // first.
  const std::vector<test_json> cases = records(two.out, "case");
  ASSERT_FALSE(cases.empty()) << two.out;
  EXPECT_EQ(cases[0]["pass"].number, pass);
  for (const test_json& c : cases) EXPECT_GE(c["pass"].number, pass);
  // The duration counts the work of both boots: this run does the rest of
  // it (the pass it ends in may go past it), not the whole duration again,
  // which would be all of the 4 s here.
  const std::string end = resume_read(m.state);
  test_json e;
  ASSERT_TRUE(test_json_parse(end, e)) << end;
  EXPECT_EQ(e["state"].text, "ended");
  EXPECT_EQ(e["boot"].number, 2);
  // This run's own time of its passes, on its clock ("N passes in S s").
  const std::vector<test_json> done = messages(two.out, MSG_PASSES_DONE);
  ASSERT_EQ(done.size(), 1u);
  const std::string& said = done[0]["text"].text;
  const double this_run = std::stod(said.substr(said.find(" in ") + 4));
  const double asked = std::stod(duration);
  EXPECT_GE(work_before + this_run, asked - 0.1) << said;
  EXPECT_LT(this_run, asked - 0.5) << said << "; work before " << work_before;
  EXPECT_NEAR(e["progress"]["work_s"].number, work_before + this_run, 0.2) << end;
}

}  // namespace
