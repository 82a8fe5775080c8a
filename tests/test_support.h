// What every test needs whatever it links: the CPUs this process may use
// (a CI runner, a container or taskset gives sets without CPU 0), and the
// harness output read back as reports, found and counted by their number
// field rather than by a substring of the whole text (a trace entry of CPU 6
// prints as 0000000000060002 and holds "6000").
#pragma once

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

// The first k CPUs this process may run on, in ascending order (fewer when
// the set has fewer).
inline std::vector<int> test_usable_cpus(int k = CPU_SETSIZE) {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE && static_cast<int>(cpus.size()) < k; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// The sub-option item that selects these CPUs in this order ("M=5+6").
inline std::string test_cpu_item(const std::vector<int>& cpus) {
  std::string item = "M=";
  for (size_t i = 0; i < cpus.size(); ++i) item += (i ? "+" : "") + std::to_string(cpus[i]);
  return item;
}

// The item for the first two usable CPUs; empty when there are fewer.
inline std::string test_two_cpus_item() {
  std::vector<int> c = test_usable_cpus(2);
  return c.size() < 2 ? std::string() : test_cpu_item(c);
}

// In a forked child: binds it to cpus (when given; status 126 when that is
// refused), sends its standard output and error to out_fd and runs the
// built kaltor with args (status 127 when it cannot be run).
[[noreturn]] inline void test_exec_kaltor(const std::vector<std::string>& args, int out_fd,
                                          const std::vector<int>& cpus = {}) {
  if (!cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
  }
  dup2(out_fd, 1);
  dup2(out_fd, 2);
  if (out_fd > 2) close(out_fd);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(KALTOR_BINARY));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(KALTOR_BINARY, argv.data());
  _exit(127);
}

// The built kaltor, where an ordinary user can run it: the build tree may
// sit below a directory only root may enter (a clone in /root), so a test
// that runs kaltor as another user runs a copy in a fresh directory under
// /tmp, readable and executable by all, removed when the test process ends.
inline std::string test_binary_for_any_user(const char* binary) {
  static std::string copy;
  static std::string dir;
  if (!copy.empty()) return copy;
  char tmpl[] = "/tmp/kaltor_bin_XXXXXX";
  if (mkdtemp(tmpl) == nullptr || chmod(tmpl, 0755) != 0) return binary;
  dir = tmpl;
  std::string path = dir + "/kaltor";
  std::ifstream in(binary, std::ios::binary);
  std::ofstream out(path, std::ios::binary);
  out << in.rdbuf();
  out.close();
  if (!in || !out || chmod(path.c_str(), 0755) != 0) return binary;
  copy = path;
  atexit([] {
    unlink(copy.c_str());
    rmdir(dir.c_str());
  });
  return copy;
}

// One line of the harness's text output:
//   2026-12-23 23:21:06.320 ERROR     6000 text...
struct test_report {
  std::string type;  // INFO, NOTICE, ERROR, RUN-ERROR, MARKER, DEBUG, USAGE, RESULT
  int number = -1;
  std::string text;
};

// Every line of out that has the shape of a report; other lines (a
// program's own prints, a death test's banner) are left out.
inline std::vector<test_report> test_reports(const std::string& out) {
  std::vector<test_report> reports;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string date, time, type, number;
    if (!(f >> date >> time >> type >> number)) continue;
    if (date.size() != 10 || date[4] != '-' || time.size() < 8 || time[2] != ':') continue;
    char* end = nullptr;
    long n = std::strtol(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0') continue;
    test_report r;
    r.type = type;
    r.number = static_cast<int>(n);
    std::getline(f >> std::ws, r.text);
    reports.push_back(r);
  }
  return reports;
}

// How many reports of out carry this number.
inline int test_count_reports(const std::string& out, int number) {
  int n = 0;
  for (const test_report& r : test_reports(out)) n += r.number == number;
  return n;
}

// The text of the first report with this number, or "<none>" when there is
// none (so that a check on the text fails with something readable).
inline std::string test_report_text(const std::string& out, int number) {
  for (const test_report& r : test_reports(out))
    if (r.number == number) return r.text;
  return "<none>";
}

inline bool test_has_report(const std::string& out, int number) {
  return test_count_reports(out, number) > 0;
}

// A deadline of the test's own: while it lives, a watchdog thread ends the
// process with status 3 (and says which deadline passed) once seconds have
// gone by. A wait that never ends, or a limit that is wrong by far, then
// fails the test within its deadline rather than at ctest's time-out. In a
// death test, make it inside the statement: the child has it, and its
// status 3 fails the expected one.
class test_deadline {
 public:
  test_deadline(double seconds, const char* what) : what_(what) {
    watchdog_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> lock(m_);
      if (cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; }))
        return;
      fprintf(stderr, "DEADLINE: %s did not end within %g s\n", what_, seconds);
      fflush(stderr);
      _exit(3);
    });
  }
  ~test_deadline() {
    {
      std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
  }
  test_deadline(const test_deadline&) = delete;
  test_deadline& operator=(const test_deadline&) = delete;

 private:
  const char* what_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};
