// End to end: the built kaltor binary, run with a deadline, its output and
// exit status read back. Usage, rejected strings, the debug dump and the
// class markers, JSON lines, and the time limit.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "run/kaltor.h"
#include "kaltor_msg.h"
#include "test_support.h"

namespace {

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  bool timed_out = false;
  std::string out;  // stdout and stderr together
};

// cpus, when not empty, is the CPU set kaltor starts with (as taskset -c
// gives it).
run_result run_kaltor(const std::vector<std::string>& args, int timeout_s = 120,
                      const std::vector<int>& cpus = {}) {
  run_result res;
  int fds[2];
  if (pipe(fds) != 0) return res;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    test_exec_kaltor(args, fds[1], cpus);
  }
  close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      res.timed_out = true;
      break;
    }
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fds[0], &rd);
    timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
    int r = select(fds[0] + 1, &rd, nullptr, nullptr, &tv);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    res.out.append(buf, n);
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

// The first two CPUs this process may run on, or fewer.
std::vector<int> two_cpus() { return test_usable_cpus(2); }

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

const char* const kClasses[5] = {
    "MP CPU Crosscalls Test Class", "MP E-Cache Class", "MP I/O Cache Class",
    "MP SHared Memory Test Class", "MP Synchronization Primitives Test Class"};

// The Begin/End class markers in output order, as "B name" / "E name".
std::vector<std::string> markers(const std::string& out) {
  std::vector<std::string> m;
  for (const auto& l : lines_of(out)) {
    size_t b = l.find("Begin class ");
    size_t e = l.find("End class ");
    if (b != std::string::npos) m.push_back("B " + l.substr(b + 12));
    if (e != std::string::npos) m.push_back("E " + l.substr(e + 10));
  }
  return m;
}

TEST(E2eDriver, HelpShowsUsageAndEndsWithZero) {
  run_result r = run_kaltor({"-h"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Usage: kaltor"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("method=ECacheCoherency+IOCacheCoherency"), std::string::npos);
  EXPECT_EQ(r.out.find("Begin class"), std::string::npos);
}

TEST(E2eDriver, RejectedSubOptionStringsEndWithTwoBeforeAnyTest) {
  std::vector<int> cpus = two_cpus();
  std::string c0 = std::to_string(cpus[0]);
  struct {
    std::string subopts;
    const char* message;  // or null
  } cases[] = {
      {"bogus=1", nullptr},
      {"M=" + c0 + "+" + c0, "already selected"},
      {"M=4294967296", "out of range"},
      {"M=1024", "CPU id 1024 is out of range"},
      {"method=Nothing", nullptr},
      {"count=12a", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subopts);
    run_result r = run_kaltor({"-v", "-o", c.subopts});
    EXPECT_EQ(r.status, 2) << r.out;
    // The reason and one line that points to --help, not the whole usage.
    EXPECT_NE(r.out.find("kaltor --help shows the usage"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Usage: kaltor"), std::string::npos) << r.out;
    if (c.message != nullptr) {
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("Begin class"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Starting kaltor"), std::string::npos) << r.out;
  }
}

// One CPU to test, from a one-CPU CPU set or from M=: refused before any
// class runs, with 8017 and status 3 (neither passed nor a failed method).
TEST(E2eDriver, OneCpuIsRefusedWithItsOwnStatus) {
  std::vector<int> cpus = two_cpus();
  ASSERT_GE(cpus.size(), 1u);
  const std::string c0 = std::to_string(cpus[0]);
  struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<int> cpu_set;
  } cases[] = {
      {"taskset -c <one CPU> kaltor", {"-v"}, {cpus[0]}},
      {"kaltor -o M=<one CPU>", {"-v", "-o", "M=" + c0}, {}},
      {"one CPU, the cross-call class", {"-v", "-o", "method=CPUXCall"}, {cpus[0]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_result r = run_kaltor(c.args, 60, c.cpu_set);
    EXPECT_EQ(r.status, KALTOR_STATUS_FEW_CPUS) << r.out;
    EXPECT_EQ(test_count_reports(r.out, 8017), 1) << r.out;
    EXPECT_NE(test_report_text(r.out, 8017).find("Only 1 CPU selected"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Begin class"), std::string::npos) << r.out;
    EXPECT_EQ(test_count_reports(r.out, 8100), 0) << r.out;
    EXPECT_EQ(test_count_reports(r.out, 4100), 0) << r.out;
    const std::vector<test_report> all = test_reports(r.out);
    ASSERT_FALSE(all.empty()) << r.out;
    EXPECT_EQ(all.back().type, "RESULT") << r.out;
    EXPECT_NE(all.back().text.find("failed"), std::string::npos) << r.out;
    EXPECT_NE(all.back().text.find("exit status 3"), std::string::npos) << r.out;
    // The run starts, then says why it cannot test this machine: nothing
    // comes before "Starting kaltor".
    size_t started = all.size();
    for (size_t i = 0; i < all.size() && started == all.size(); i++)
      if (all[i].text == "Starting kaltor") started = i;
    ASSERT_LT(started, all.size()) << r.out;
    for (size_t i = 0; i < started; i++) EXPECT_NE(all[i].type, "ERROR") << r.out;
    const bool one_cpu_machine = !c.cpu_set.empty();
    EXPECT_EQ(test_count_reports(r.out, MSG_FEW_CPUS), one_cpu_machine ? 1 : 0) << r.out;
  }
  // -l on a one-CPU machine lists the matrix, says that a run would be
  // refused, and reports no error before its final line.
  run_result l = run_kaltor({"-l"}, 60, {cpus[0]});
  EXPECT_EQ(l.status, 0) << l.out;
  EXPECT_EQ(test_count_reports(l.out, MSG_WOULD_REFUSE), 1) << l.out;
  EXPECT_EQ(test_count_reports(l.out, MSG_FEW_CPUS), 0) << l.out;
  for (const test_report& rep : test_reports(l.out)) EXPECT_NE(rep.type, "ERROR") << l.out;
}

// A CPU outside the CPU set kaltor may run on is not called offline: 8016
// says where it is; an id with no CPU at all still gets 8014.
TEST(E2eDriver, CpuOutsideTheCpuSetIsToldFromAnOfflineOne) {
  std::vector<int> cpus = two_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  run_result r = run_kaltor({"-o", "M=" + std::to_string(cpus[1])}, 60, {cpus[0]});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(test_count_reports(r.out, 8016), 1) << r.out;
  EXPECT_EQ(test_count_reports(r.out, 8014), 0) << r.out;
  EXPECT_NE(test_report_text(r.out, 8016).find("CPU " + std::to_string(cpus[1]) +
                                               " is online but outside the CPU set"),
            std::string::npos)
      << r.out;

  int absent = -1;
  for (int id = 1023; id >= 0 && absent < 0; --id)
    if (access(("/sys/devices/system/cpu/cpu" + std::to_string(id)).c_str(), F_OK) != 0)
      absent = id;
  if (absent < 0) return;
  r = run_kaltor({"-o", "M=" + std::to_string(absent)}, 60);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(test_count_reports(r.out, 8014), 1) << r.out;
  EXPECT_EQ(test_count_reports(r.out, 8016), 0) << r.out;
}

// Only the shared-memory method is selected, on two CPUs: whether or not
// that method is built yet, the dump and the order of the markers are fixed,
// and a failure can only be the shared-memory class's.
TEST(E2eDriver, DebugDumpAndClassMarkersOnTwoCpus) {
  std::vector<int> cpus = two_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  std::string c0 = std::to_string(cpus[0]), c1 = std::to_string(cpus[1]);
  run_result r = run_kaltor({"-d", "-o", "M=" + c0 + "+" + c1 + ",method=SharedMemory"});
  ASSERT_FALSE(r.timed_out) << r.out;
  const std::string& out = r.out;
  for (const std::string& e : {
           std::string("Starting kaltor"),
           std::string("Num classes 1 tone 0 iterations 5 coverage 10"),
           std::string("Number of classes is 5"),
           std::string("MP Shared Memory Test Method class, num 0, enable = 1"),
           std::string("Cpu Ids selected - 2 numbers"),
           "Index 0 ID is " + c0 + " Ord is 0",
           "Index 1 ID is " + c1 + " Ord is 1",
           std::string("CPU Cache info is taken"),
           std::string("ecache_size = "),
       })
    EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;
  EXPECT_EQ(out.find("Running Method 0 of this class MP E-Cache"), std::string::npos);

  std::vector<std::string> expected;
  for (const char* c : kClasses) {
    expected.push_back(std::string("B ") + c);
    expected.push_back(std::string("E ") + c);
  }
  std::vector<std::string> got = markers(out);
  if (r.status == 0) {
    EXPECT_EQ(got, expected) << out;
    EXPECT_NE(out.find("kaltor over"), std::string::npos);
    EXPECT_NE(out.find("passed, exit status 0"), std::string::npos) << out;
  } else {
    EXPECT_EQ(r.status, 1) << out;
    // Every class up to and including the shared-memory class, then none.
    expected.resize(8);
    EXPECT_EQ(got, expected) << out;
    EXPECT_NE(out.find("Method MP Shared Memory Test Method failed"), std::string::npos) << out;
    EXPECT_NE(out.find("Class MP SHared Memory Test Class failed"), std::string::npos);
    EXPECT_NE(out.find("Test failed"), std::string::npos);
    EXPECT_NE(out.find("failed, exit status 1"), std::string::npos) << out;
    EXPECT_EQ(out.find("kaltor over"), std::string::npos);
  }
}

// A small strict JSON reader: enough to tell that a line is one object.
struct json_reader {
  const std::string& s;
  size_t i = 0;
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  }
  bool lit(const char* w) {
    size_t n = strlen(w);
    if (s.compare(i, n, w) != 0) return false;
    i += n;
    return true;
  }
  bool string(std::string* out) {
    if (i >= s.size() || s[i] != '"') return false;
    i++;
    while (i < s.size() && s[i] != '"') {
      unsigned char c = s[i];
      if (c < 0x20) return false;
      if (c == '\\') {
        i++;
        if (i >= s.size()) return false;
        char e = s[i];
        if (e == 'u') {
          for (int k = 1; k <= 4; k++)
            if (i + k >= s.size() || !isxdigit(static_cast<unsigned char>(s[i + k]))) return false;
          i += 4;
        } else if (!strchr("\"\\/bfnrt", e)) {
          return false;
        }
        if (out) out->push_back('?');
      } else if (out) {
        out->push_back(static_cast<char>(c));
      }
      i++;
    }
    if (i >= s.size()) return false;
    i++;
    return true;
  }
  bool number() {
    size_t start = i;
    if (i < s.size() && s[i] == '-') i++;
    while (i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.' ||
                            s[i] == 'e' || s[i] == 'E' || s[i] == '+' || s[i] == '-'))
      i++;
    return i > start && isdigit(static_cast<unsigned char>(s[i - 1]));
  }
  bool value() {
    ws();
    if (i >= s.size()) return false;
    if (s[i] == '"') return string(nullptr);
    if (s[i] == '{') return object(nullptr);
    if (s[i] == '[') {
      i++;
      ws();
      if (i < s.size() && s[i] == ']') return ++i, true;
      for (;;) {
        if (!value()) return false;
        ws();
        if (i < s.size() && s[i] == ',') {
          i++;
          continue;
        }
        if (i < s.size() && s[i] == ']') return ++i, true;
        return false;
      }
    }
    if (lit("true") || lit("false") || lit("null")) return true;
    return number();
  }
  bool object(std::vector<std::string>* keys) {
    if (i >= s.size() || s[i] != '{') return false;
    i++;
    ws();
    if (i < s.size() && s[i] == '}') return ++i, true;
    for (;;) {
      ws();
      std::string key;
      if (!string(&key)) return false;
      if (keys) keys->push_back(key);
      ws();
      if (i >= s.size() || s[i] != ':') return false;
      i++;
      if (!value()) return false;
      ws();
      if (i < s.size() && s[i] == ',') {
        i++;
        continue;
      }
      if (i < s.size() && s[i] == '}') return ++i, true;
      return false;
    }
  }
};

TEST(E2eDriver, JsonLinesParseOnTwoCpus) {
  std::vector<int> cpus = two_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  std::string sel = "M=" + std::to_string(cpus[0]) + "+" + std::to_string(cpus[1]);
  run_result r = run_kaltor({"-j", "-d", "-o", sel + ",method=SharedMemory"});
  ASSERT_FALSE(r.timed_out);
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GT(lines.size(), 20u);
  int markers29 = 0, markers30 = 0;
  for (const auto& l : lines) {
    json_reader jr{l};
    std::vector<std::string> keys;
    ASSERT_TRUE(jr.object(&keys) && jr.i == l.size()) << "not one JSON object: " << l;
    // Message lines carry the message fields; the structured records
    // (run, case, summary) their name and schema instead.
    static const std::vector<std::string> message_keys = {"time", "pid",  "type", "number",
                                                          "code", "name", "text"};
    static const std::vector<std::string> record_keys = {"time", "pid", "record", "schema"};
    const bool structured = std::find(keys.begin(), keys.end(), "record") != keys.end();
    for (const std::string& k : structured ? record_keys : message_keys)
      EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k << " in " << l;
    if (l.find("\"number\":29,") != std::string::npos) markers29++;
    if (l.find("\"number\":30,") != std::string::npos) markers30++;
  }
  EXPECT_GE(markers29, 4);
  EXPECT_EQ(markers29, markers30);
  // The dump's multi-line cache block is one object too.
  EXPECT_NE(r.out.find("CPU Cache info is taken"), std::string::npos);
  // The failures are in the JSON stream as well as the final result.
  if (r.status != 0) {
    EXPECT_NE(r.out.find("\"number\":8100"), std::string::npos) << r.out;
  }
  EXPECT_NE(lines.back().find("\"result\":"), std::string::npos) << lines.back();
}

// The lock test waits 5 seconds before its workers start: with a limit of 1
// second the run must end with 124 and say where it was.
TEST(E2eDriver, TimeLimitEndsARunThatCannotFinishOnTwoCpus) {
  std::vector<int> cpus = two_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  std::string sel = "M=" + std::to_string(cpus[0]) + "+" + std::to_string(cpus[1]);
  auto start = std::chrono::steady_clock::now();
  run_result r = run_kaltor({"-t", "1", "-o", sel + ",method=SynchronizationPrimitives"}, 60);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.status, 124) << r.out;
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_NE(r.out.find("failed"), std::string::npos) << r.out;
}

}  // namespace
