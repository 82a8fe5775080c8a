// Running kaltor for the tests of the records of a run: the built binary,
// or kaltor_main in a forked child of the test, with the output read back as
// -j records and the JUnit report read back as XML; scratch directories.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness/zel_harness.h"
#include "run/kaltor.h"
#include "test_json.h"
#include "test_xml.h"


struct run_out {
  int status = -1;     // exit status, or 128 + signal
  std::string out;     // standard output and error
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs child() in a forked process whose output goes to a file; signal_after
// (ms, 0: none) sends SIGTERM then. The child is killed after timeout_s.
inline run_out run_child(const std::function<void()>& child, int timeout_s,
                         int signal_after_ms = 0) {
  char path[] = "/tmp/kaltor_results_outXXXXXX";
  int fd = mkstemp(path);
  run_out r;
  if (fd < 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    child();
    _exit(125);
  }
  close(fd);
  auto start = std::chrono::steady_clock::now();
  bool signalled = false;
  int st = 0;
  for (;;) {
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    if (signal_after_ms > 0 && !signalled && ms >= signal_after_ms) {
      kill(pid, SIGTERM);
      signalled = true;
    }
    if (ms > timeout_s * 1000) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    usleep(5000);
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_file(path);
  unlink(path);
  return r;
}

inline run_out run_binary(std::vector<std::string> args, int timeout_s = 120,
                          int signal_after_ms = 0) {
  return run_child(
      [&args]() {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KALTOR_BINARY));
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(KALTOR_BINARY, argv.data());
      },
      timeout_s, signal_after_ms);
}

// kaltor_main in the child, as the binary would run it.
inline void child_main(std::vector<std::string> args) {
  zel_reset_for_test();
  std::vector<char*> argv;
  static char name[] = "kaltor";
  argv.push_back(name);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  kaltor_main(static_cast<int>(argv.size()) - 1, argv.data());
}

inline std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l))
    if (!l.empty()) lines.push_back(l);
  return lines;
}

// Every line of a -j run parsed; a line that is not one object fails.
inline std::vector<test_json> parse_records(const std::string& out) {
  std::vector<test_json> recs;
  for (const std::string& l : lines_of(out)) {
    test_json v;
    EXPECT_TRUE(test_json_parse(l, v) && v.kind == test_json::OBJECT) << "not one JSON object: " << l;
    recs.push_back(v);
  }
  return recs;
}

inline std::vector<const test_json*> records_named(const std::vector<test_json>& recs,
                                                   const char* name) {
  std::vector<const test_json*> r;
  for (const test_json& v : recs)
    if (v["record"].text == name) r.push_back(&v);
  return r;
}

inline std::vector<int> ints_of(const test_json& array) {
  std::vector<int> v;
  for (const test_json& i : array.items) v.push_back(static_cast<int>(i.number));
  return v;
}

// The fields of the schema and their kinds, checked on every structured
// record: a script relies on these and nothing else.
inline void expect_schema(const test_json& r) {
  using K = test_json::kind_t;
  struct field {
    const char* name;
    std::vector<K> kinds;
  };
  static const std::map<std::string, std::vector<field>> schema = {
      {"run",
       {{"version", {K::STRING}}, {"host", {K::STRING}}, {"kernel", {K::STRING}},
        {"cpu_model", {K::STRING, K::NUL}}, {"cpus", {K::ARRAY}}, {"selection", {K::STRING}},
        {"suboptions", {K::STRING}}, {"seed", {K::NUMBER}}, {"duration_s", {K::NUMBER, K::NUL}},
        {"keep_going", {K::BOOL}}, {"retest", {K::NUMBER}}, {"case_time_s", {K::NUMBER}}}},
      {"case",
       {{"pass", {K::NUMBER}}, {"try", {K::NUMBER}}, {"class", {K::STRING}},
        {"method", {K::STRING}}, {"case", {K::STRING}}, {"cpus", {K::ARRAY}},
        {"start", {K::STRING}}, {"duration_s", {K::NUMBER}}, {"result", {K::STRING}},
        {"reason", {K::STRING, K::NUL}}, {"count", {K::NUMBER, K::NUL}},
        {"count_name", {K::STRING, K::NUL}}, {"reports", {K::ARRAY}},
        {"reporters", {K::ARRAY}}, {"report_texts", {K::ARRAY}}, {"ring_order", {K::ARRAY}},
        {"ring_seen", {K::ARRAY, K::NUL}}, {"rounds", {K::NUMBER, K::NUL}}, {"signals_sent", {K::NUMBER, K::NUL}},
        {"signals_received", {K::NUMBER, K::NUL}}, {"tlb_shootdowns", {K::NUMBER, K::NUL}},
        {"ipis", {K::NUMBER, K::NUL}}, {"shootdowns_per_unmap", {K::NUMBER, K::NUL}}}},
      {"case_start",
       {{"pass", {K::NUMBER}}, {"try", {K::NUMBER}}, {"class", {K::STRING}},
        {"method", {K::STRING}}, {"case", {K::STRING}}, {"cpus", {K::ARRAY}},
        {"start", {K::STRING}}}},
      {"summary",
       {{"passes", {K::NUMBER}}, {"cases", {K::ARRAY}}, {"totals", {K::OBJECT}},
        {"result", {K::STRING}}, {"status", {K::NUMBER}}, {"pairs_adjacent", {K::NUMBER}},
        {"pairs_total", {K::NUMBER}}, {"cpu_busy_percent", {K::NUMBER, K::NUL}},
        {"cpu_steal_percent", {K::NUMBER, K::NUL}}}},
  };
  ASSERT_EQ(r["schema"].number, 1);
  EXPECT_EQ(r["time"].kind, K::STRING);
  EXPECT_EQ(r["pid"].kind, K::NUMBER);
  auto it = schema.find(r["record"].text);
  if (it == schema.end()) return;  // records of other parts of the program
  for (const field& f : it->second) {
    ASSERT_TRUE(r.has(f.name)) << r["record"].text << " has no " << f.name;
    bool ok = false;
    for (K k : f.kinds) ok = ok || r[f.name].kind == k;
    EXPECT_TRUE(ok) << r["record"].text << "." << f.name << " has the wrong kind";
  }
  if (r["record"].text == "case") {
    const std::string res = r["result"].text;
    EXPECT_TRUE(res == "passed" || res == "failed" || res == "not run" || res == "interrupted")
        << res;
  }
}

// The JUnit report at path, parsed; checks what every report holds.
inline std::vector<xml_elem> junit_of(const std::string& path) {
  std::vector<xml_elem> elems;
  std::string doc = read_file(path);
  std::string why;
  EXPECT_TRUE(xml_parse(doc, elems, why)) << why << "\n" << doc.substr(0, 2000);
  EXPECT_NE(xmllint_verdict(path), 0) << "xmllint rejects " << path;
  if (elems.empty()) return elems;
  EXPECT_EQ(elems[0].name, "testsuites");
  return elems;
}

inline std::string temp_dir() {
  char tmpl[] = "/tmp/kaltor_results_XXXXXX";
  return mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
}

// Files left in dir besides the report (a temp file would be a fault).
inline std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> names;
  std::string cmd = "ls -A '" + dir + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
    std::string n = buf;
    if (!n.empty() && n.back() == '\n') n.pop_back();
    names.push_back(n);
  }
  if (p != nullptr) pclose(p);
  return names;
}

inline void remove_dir(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  (void)!system(cmd.c_str());
}

// A fresh directory removed when the test leaves, a failed assertion too.
struct scratch_dir {
  std::string path = temp_dir();
  ~scratch_dir() { remove_dir(path); }
};

// The final line of a -j run: type 0 with the result fields.
inline bool is_final(const test_json& r) {
  return !r.has("record") && r["type"].number == 0 && r.has("result");
}
