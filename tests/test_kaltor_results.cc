// The results of a run: the case lines, the summary before the final line,
// the run, case and summary records of -j, and the JUnit report, compared
// with what ran, for passing runs, failing ones, a worker that ends the
// process during a case, a signal and the time limit.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/zel_harness.h"
#include "run/kaltor.h"
#include "kaltor_case.h"
#include "kaltor_msg.h"
#include "run/records/results.h"
#include "mpcons_cases.h"
#include "mpcons_inject.h"
#include "mp_xcall_lwp.h"
#include "mpcons_util.h"
#include "mputil.h"
#include "platform_cpuload.h"
#include "platform_sysinfo.h"
#include "test_json.h"
#include "test_support.h"
#include "zeltest.h"

namespace {

// ---------------------------------------------------------------------------
// Running kaltor: the built binary, or kaltor_main in a child of this test.

struct run_out {
  int status = -1;     // exit status, or 128 + signal
  std::string out;     // standard output and error
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs child() in a forked process whose output goes to a file; signal_after
// (ms, 0: none) sends SIGTERM then. The child is killed after timeout_s.
run_out run_child(const std::function<void()>& child, int timeout_s, int signal_after_ms = 0) {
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

run_out run_binary(std::vector<std::string> args, int timeout_s = 120, int signal_after_ms = 0) {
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
void child_main(std::vector<std::string> args) {
  zel_reset_for_test();
  std::vector<char*> argv;
  static char name[] = "kaltor";
  argv.push_back(name);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  kaltor_main(static_cast<int>(argv.size()) - 1, argv.data());
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l))
    if (!l.empty()) lines.push_back(l);
  return lines;
}

// Every line of a -j run parsed; a line that is not one object fails.
std::vector<test_json> parse_records(const std::string& out) {
  std::vector<test_json> recs;
  for (const std::string& l : lines_of(out)) {
    test_json v;
    EXPECT_TRUE(test_json_parse(l, v) && v.kind == test_json::OBJECT) << "not one JSON object: " << l;
    recs.push_back(v);
  }
  return recs;
}

std::vector<const test_json*> records_named(const std::vector<test_json>& recs, const char* name) {
  std::vector<const test_json*> r;
  for (const test_json& v : recs)
    if (v["record"].text == name) r.push_back(&v);
  return r;
}

std::vector<int> ints_of(const test_json& array) {
  std::vector<int> v;
  for (const test_json& i : array.items) v.push_back(static_cast<int>(i.number));
  return v;
}

// The fields of the schema and their kinds, checked on every structured
// record: a script relies on these and nothing else.
void expect_schema(const test_json& r) {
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
        {"rounds", {K::NUMBER, K::NUL}}, {"signals_sent", {K::NUMBER, K::NUL}},
        {"signals_received", {K::NUMBER, K::NUL}}, {"tlb_shootdowns", {K::NUMBER, K::NUL}},
        {"ipis", {K::NUMBER, K::NUL}}, {"shootdowns_per_unmap", {K::NUMBER, K::NUL}}}},
      {"case_start",
       {{"pass", {K::NUMBER}}, {"try", {K::NUMBER}}, {"class", {K::STRING}},
        {"method", {K::STRING}}, {"case", {K::STRING}}, {"cpus", {K::ARRAY}},
        {"start", {K::STRING}}}},
      {"summary",
       {{"passes", {K::NUMBER}}, {"cases", {K::ARRAY}}, {"totals", {K::OBJECT}},
        {"result", {K::STRING}}, {"status", {K::NUMBER}}, {"pairs_adjacent", {K::NUMBER}},
        {"pairs_total", {K::NUMBER}}, {"cpu_busy_percent", {K::NUMBER, K::NUL}}}},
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

// ---------------------------------------------------------------------------
// A small XML reader: elements with quoted attributes, the five entities
// and character references, comments, one root. Enough to say that a
// report is well-formed and to look at its elements.
struct xml_elem {
  std::string name;
  std::map<std::string, std::string> attrs;
  int parent = -1;
  std::string text;
};

bool xml_unescape(const std::string& s, std::string& out) {
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '<') return false;
    if (c != '&') {
      out += c;
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string::npos) return false;
    std::string e = s.substr(i + 1, semi - i - 1);
    if (e == "amp") out += '&';
    else if (e == "lt") out += '<';
    else if (e == "gt") out += '>';
    else if (e == "quot") out += '"';
    else if (e == "apos") out += '\'';
    else if (e.size() > 1 && e[0] == '#') out += '?';
    else return false;
    i = semi;
  }
  return true;
}

bool xml_parse(const std::string& doc, std::vector<xml_elem>& elems, std::string& why) {
  size_t i = 0;
  if (doc.compare(0, 5, "<?xml") == 0) {
    i = doc.find("?>");
    if (i == std::string::npos) return why = "unclosed prolog", false;
    i += 2;
  }
  std::vector<int> open;
  bool root_done = false;
  while (i < doc.size()) {
    size_t lt = doc.find('<', i);
    std::string text = doc.substr(i, lt == std::string::npos ? std::string::npos : lt - i);
    std::string plain;
    if (!xml_unescape(text, plain)) return why = "bad text: " + text.substr(0, 80), false;
    if (open.empty()) {
      if (plain.find_first_not_of(" \t\r\n") != std::string::npos)
        return why = "text outside the root", false;
    } else {
      elems[open.back()].text += plain;
    }
    if (lt == std::string::npos) break;
    if (doc.compare(lt, 4, "<!--") == 0) {
      size_t end = doc.find("-->", lt);
      if (end == std::string::npos) return why = "unclosed comment", false;
      i = end + 3;
      continue;
    }
    size_t gt = doc.find('>', lt);
    if (gt == std::string::npos) return why = "unclosed tag", false;
    std::string tag = doc.substr(lt + 1, gt - lt - 1);
    i = gt + 1;
    if (!tag.empty() && tag[0] == '/') {
      if (open.empty() || elems[open.back()].name != tag.substr(1))
        return why = "mismatched </" + tag.substr(1) + ">", false;
      open.pop_back();
      if (open.empty()) root_done = true;
      continue;
    }
    bool empty = !tag.empty() && tag.back() == '/';
    if (empty) tag.pop_back();
    if (root_done || (open.empty() && !elems.empty())) return why = "a second root", false;
    xml_elem e;
    size_t k = 0;
    while (k < tag.size() && !isspace(static_cast<unsigned char>(tag[k]))) e.name += tag[k++];
    if (e.name.empty()) return why = "tag without a name", false;
    for (;;) {
      while (k < tag.size() && isspace(static_cast<unsigned char>(tag[k]))) k++;
      if (k >= tag.size()) break;
      size_t eq = tag.find('=', k);
      if (eq == std::string::npos || eq + 1 >= tag.size() || tag[eq + 1] != '"')
        return why = "bad attribute in <" + e.name + ">", false;
      std::string an = tag.substr(k, eq - k);
      size_t close = tag.find('"', eq + 2);
      if (close == std::string::npos) return why = "unclosed attribute", false;
      std::string av;
      if (!xml_unescape(tag.substr(eq + 2, close - eq - 2), av))
        return why = "bad attribute value in <" + e.name + ">", false;
      if (e.attrs.count(an)) return why = "attribute twice", false;
      e.attrs[an] = av;
      k = close + 1;
    }
    e.parent = open.empty() ? -1 : open.back();
    elems.push_back(e);
    if (!empty) open.push_back(static_cast<int>(elems.size()) - 1);
    else if (open.empty()) root_done = true;
  }
  if (!open.empty()) return why = "unclosed <" + elems[open.back()].name + ">", false;
  if (elems.empty()) return why = "no root", false;
  return true;
}

// xmllint's verdict where it is installed: 1 well-formed, 0 not, -1 absent.
int xmllint_verdict(const std::string& path) {
  if (system("command -v xmllint >/dev/null 2>&1") != 0) return -1;
  std::string cmd = "xmllint --noout '" + path + "' 2>/dev/null";
  return system(cmd.c_str()) == 0 ? 1 : 0;
}

// The JUnit report at path, parsed; checks what every report holds.
std::vector<xml_elem> junit_of(const std::string& path) {
  std::vector<xml_elem> elems;
  std::string doc = read_file(path);
  std::string why;
  EXPECT_TRUE(xml_parse(doc, elems, why)) << why << "\n" << doc.substr(0, 2000);
  EXPECT_NE(xmllint_verdict(path), 0) << "xmllint rejects " << path;
  if (elems.empty()) return elems;
  EXPECT_EQ(elems[0].name, "testsuites");
  return elems;
}

std::vector<const xml_elem*> elems_named(const std::vector<xml_elem>& elems, const char* name) {
  std::vector<const xml_elem*> r;
  for (const xml_elem& e : elems)
    if (e.name == name) r.push_back(&e);
  return r;
}

std::string temp_dir() {
  char tmpl[] = "/tmp/kaltor_results_XXXXXX";
  return mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
}

// Files left in dir besides the report (a temp file would be a fault).
std::vector<std::string> dir_entries(const std::string& dir) {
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

void remove_dir(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  (void)!system(cmd.c_str());
}

// A fresh directory removed when the test leaves, a failed assertion too.
struct scratch_dir {
  std::string path = temp_dir();
  ~scratch_dir() { remove_dir(path); }
};

// The final line of a -j run: type 0 with the result fields.
bool is_final(const test_json& r) { return !r.has("record") && r["type"].number == 0 && r.has("result"); }

// ---------------------------------------------------------------------------

TEST(ResultsCpuText, CompactRangesInIdOrder) {
  struct Case {
    std::vector<int> ids;
    const char* text;
  };
  const Case cases[] = {
      {{0, 1, 2, 3, 5, 7, 8}, "0-3,5,7-8"},
      {{}, ""},
      {{12}, "12"},
      {{3, 1, 2}, "1-3"},
      {{0, 2, 4}, "0,2,4"},
      {{1022, 1023, 0}, "0,1022-1023"},
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_STREQ(kaltor_results_cpu_text(c.ids.data(), static_cast<int>(c.ids.size()), out,
                                         sizeof out),
                 c.text);
  }
}

// A passing run: the run record first after "Starting kaltor", a case record
// for each case that ran with the CPUs selected, the summary of the same
// cases right before the final line, and a JUnit report of them.
TEST(ResultsE2E, PassingRunRecordsWhatRan) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  scratch_dir scratch;
  const std::string& dir = scratch.path;
  const std::string junit = dir + "/report.xml";
  const std::string sel = test_cpu_item(cpus);
  run_out r = run_binary(
      {"-j", "--junit", junit, "-o", sel + ",method=IOCacheCoherency+SharedMemory"}, 120);
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<test_json> recs = parse_records(r.out);
  ASSERT_GE(recs.size(), 5u);
  for (const test_json& v : recs)
    if (v.has("record")) expect_schema(v);

  // Order: "Starting kaltor", then run; summary, then the final line, last.
  size_t start = 0;
  while (start < recs.size() && recs[start]["text"].text != "Starting kaltor") start++;
  ASSERT_LT(start + 1, recs.size());
  EXPECT_EQ(recs[start + 1]["record"].text, "run");
  ASSERT_TRUE(is_final(recs.back()));
  EXPECT_EQ(recs.back()["status"].number, 0);
  size_t summary_at = recs.size();
  for (size_t i = 0; i < recs.size(); i++)
    if (recs[i]["record"].text == "summary") summary_at = i;
  ASSERT_LT(summary_at, recs.size());
  for (size_t i = summary_at + 1; i + 1 < recs.size(); i++)
    EXPECT_FALSE(recs[i].has("record")) << "record after the summary";

  const test_json& run = *records_named(recs, "run").at(0);
  EXPECT_EQ(ints_of(run["cpus"]), cpus);
  EXPECT_EQ(run["suboptions"].text, sel + ",method=IOCacheCoherency+SharedMemory");
  EXPECT_EQ(run["duration_s"].kind, test_json::NUL);
  EXPECT_FALSE(run["keep_going"].b);
  EXPECT_EQ(run["retest"].number, 0);
  EXPECT_GT(run["seed"].number, 0);  // fixed at the start when not given

  auto cases = records_named(recs, "case");
  ASSERT_EQ(cases.size(), 2u);
  // Each case is announced when it begins, so that a host cut off during
  // it is named by its last case_start: same pass, try, names, CPUs, start.
  auto starts = records_named(recs, "case_start");
  ASSERT_EQ(starts.size(), 2u);
  for (int k = 0; k < 2; k++) {
    EXPECT_LT(starts[k], cases[k]);
    if (k > 0) {
      EXPECT_GT(starts[k], cases[k - 1]);
    }
    for (const char* f : {"class", "method", "case", "start"})
      EXPECT_EQ((*starts[k])[f].text, (*cases[k])[f].text) << f;
    EXPECT_EQ(ints_of((*starts[k])["cpus"]), cpus);
    EXPECT_EQ((*starts[k])["pass"].number, 1);
    EXPECT_EQ((*starts[k])["try"].number, 1);
  }
  const char* want[2][3] = {
      {"IOCacheCoherency", "MP I/O Cache Test Method", "MP I/O Cache Test Case"},
      {"SharedMemory", "MP Shared Memory Test Method", "MP Shared Memory Test Case"}};
  for (int k = 0; k < 2; k++) {
    const test_json& c = *cases[k];
    EXPECT_EQ(c["class"].text, want[k][0]);
    EXPECT_EQ(c["method"].text, want[k][1]);
    EXPECT_EQ(c["case"].text, want[k][2]);
    EXPECT_EQ(c["result"].text, "passed");
    EXPECT_EQ(c["reason"].kind, test_json::NUL);
    EXPECT_EQ(ints_of(c["cpus"]), cpus);
    EXPECT_TRUE(c["reports"].items.empty());
    EXPECT_TRUE(c["reporters"].items.empty());
    EXPECT_TRUE(c["report_texts"].items.empty());
    EXPECT_EQ(c["pass"].number, 1);
    EXPECT_EQ(c["try"].number, 1);
  }
  EXPECT_GT(cases[0]->operator[]("count").number, 0);  // slots handed on
  EXPECT_GE(cases[1]->operator[]("duration_s").number, 3.0);  // the workers sleep 2 s twice

  const test_json& sum = *records_named(recs, "summary").at(0);
  EXPECT_EQ(sum["passes"].number, 1);
  EXPECT_EQ(sum["result"].text, "passed");
  EXPECT_EQ(sum["status"].number, 0);
  ASSERT_EQ(sum["cases"].items.size(), 2u);
  for (int k = 0; k < 2; k++) {
    const test_json& row = sum["cases"].items[k];
    EXPECT_EQ(row["case"].text, want[k][2]);
    EXPECT_EQ(row["runs"].number, 1);
    EXPECT_EQ(row["passed"].number, 1);
    EXPECT_EQ(row["failed"].number, 0);
    EXPECT_EQ(row["not_run"].number, 0);
    EXPECT_NEAR(row["duration_s"].number, cases[k]->operator[]("duration_s").number, 0.0005);
    EXPECT_EQ(row["count"].kind, cases[k]->operator[]("count").kind);
  }
  EXPECT_EQ(sum["totals"]["passed"].number, 2);
  EXPECT_EQ(sum["totals"]["failed"].number, 0);
  EXPECT_EQ(sum["totals"]["not_run"].number, 0);

  std::vector<xml_elem> x = junit_of(junit);
  auto tcs = elems_named(x, "testcase");
  ASSERT_EQ(tcs.size(), 2u);
  EXPECT_EQ(tcs[0]->attrs.at("classname"), std::string(want[0][0]) + "." + want[0][1]);
  EXPECT_EQ(tcs[1]->attrs.at("name"), want[1][2]);
  EXPECT_TRUE(elems_named(x, "failure").empty());
  auto suites = elems_named(x, "testsuite");
  ASSERT_EQ(suites.size(), 1u);
  EXPECT_EQ(suites[0]->attrs.at("name"), "kaltor");
  EXPECT_EQ(suites[0]->attrs.at("tests"), "2");
  EXPECT_EQ(suites[0]->attrs.at("failures"), "0");
  EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"report.xml"});
}

// The text form: a line per case at the default level, the summary table
// and the totals, then the final line; -q shows none of them.
TEST(ResultsE2E, CaseLinesAndSummaryInText) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  const std::string sel = test_cpu_item(cpus);
  run_out r = run_binary({"-o", sel + ",method=IOCacheCoherency"}, 60);
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<test_report> reps = test_reports(r.out);
  ASSERT_FALSE(reps.empty());
  EXPECT_EQ(reps.back().type, "RESULT");
  ASSERT_EQ(test_count_reports(r.out, MSG_CASE_LINE), 1);
  const std::string line = test_report_text(r.out, MSG_CASE_LINE);
  char list[32];
  kaltor_results_cpu_text(cpus.data(), 2, list, sizeof list);
  for (const std::string& part :
       {std::string("Case passed: IOCacheCoherency / MP I/O Cache Test Method / MP I/O Cache Test Case"),
        std::string(" on CPUs ") + list + ", ", std::string(" s, "),
        std::string(" slots handed on")})
    EXPECT_NE(line.find(part), std::string::npos) << part << " not in " << line;
  // A single pass that passed: each case once (its line), then the totals,
  // the pairs of the ring (one pair of two CPUs) and the busy share just
  // before the final line, and no table.
  EXPECT_EQ(test_count_reports(r.out, MSG_SUMMARY_LINE), 0) << r.out;
  ASSERT_GE(reps.size(), 4u);
  EXPECT_EQ(reps[reps.size() - 4].number, MSG_SUMMARY_TOTALS);
  EXPECT_NE(reps[reps.size() - 4].text.find("1 passed, 0 failed, 0 not run"), std::string::npos);
  EXPECT_EQ(reps[reps.size() - 3].number, MSG_SUMMARY_PAIRS);
  EXPECT_TRUE(reps[reps.size() - 3].text.ends_with("CPU pairs handed on directly: 1 of 1"))
      << reps[reps.size() - 3].text;
  EXPECT_EQ(reps[reps.size() - 2].number, MSG_SUMMARY_BUSY);
  EXPECT_NE(reps[reps.size() - 2].text.find("CPUs busy "), std::string::npos)
      << reps[reps.size() - 2].text;
  EXPECT_TRUE(reps[reps.size() - 2].text.ends_with(" % of the run")) << reps[reps.size() - 2].text;

  // A case that failed brings the table: heading, column line, its row.
  run_out f = run_binary({"-o", sel + ",method=IOCacheCoherency,inject=iocache"}, 60);
  ASSERT_EQ(f.status, 1) << f.out;
  EXPECT_EQ(test_count_reports(f.out, MSG_SUMMARY_LINE), 3) << f.out;
  bool row = false;
  for (const test_report& rep : test_reports(f.out))
    row = row || (rep.number == MSG_SUMMARY_LINE &&
                  rep.text.find("failed      1      0      1       0") != std::string::npos &&
                  rep.text.find("MP I/O Cache Test Case") != std::string::npos);
  EXPECT_TRUE(row) << f.out;

  run_out q = run_binary({"-q", "-o", sel + ",method=IOCacheCoherency"}, 60);
  ASSERT_EQ(q.status, 0) << q.out;
  EXPECT_EQ(test_reports(q.out).size(), 1u) << q.out;
}

// A failing run (a worker that cannot be created): the case is failed with
// its reports, the cases the run did not reach are in the summary and the
// report as not run, and the verdict is the final line's.
int fail_every_creation(int) { return EAGAIN; }

TEST(ResultsRun, FailingRunRecordsTheFailureAndWhatWasNotReached) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  scratch_dir scratch;
  const std::string& dir = scratch.path;
  const std::string junit = dir + "/r.xml";
  const std::string sel = test_cpu_item(cpus);
  run_out r = run_child(
      [&]() {
        mp_launch_create_hook = fail_every_creation;
        child_main({"-j", "--junit", junit, "-o", sel + ",method=SharedMemory+SynchronizationPrimitives"});
      },
      60);
  ASSERT_EQ(r.status, 1) << r.out;
  std::vector<test_json> recs = parse_records(r.out);
  ASSERT_FALSE(recs.empty());
  ASSERT_TRUE(is_final(recs.back()));
  EXPECT_EQ(recs.back()["result"].text, "failed");
  for (const test_json& v : recs)
    if (v.has("record")) expect_schema(v);

  auto cases = records_named(recs, "case");
  ASSERT_EQ(cases.size(), 1u);  // the sync class is never reached
  const test_json& c = *cases[0];
  EXPECT_EQ(c["case"].text, "MP Shared Memory Test Case");
  EXPECT_EQ(c["result"].text, "failed");
  std::vector<int> reports = ints_of(c["reports"]);
  EXPECT_NE(std::find(reports.begin(), reports.end(), MSG_CASE_FAILED), reports.end());
  EXPECT_NE(std::find(reports.begin(), reports.end(), MSG_CALL_FAILED), reports.end());
  // The reports of the method and class that follow the case are not its.
  EXPECT_EQ(std::find(reports.begin(), reports.end(), MSG_METHOD_FAILED), reports.end());

  auto sums = records_named(recs, "summary");
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_EQ(sums[0], &recs[recs.size() - 2]);
  const test_json& sum = *sums[0];
  EXPECT_EQ(sum["result"].text, "failed");
  EXPECT_EQ(sum["status"].number, 1);
  ASSERT_EQ(sum["cases"].items.size(), 3u);
  EXPECT_EQ(sum["cases"].items[0]["failed"].number, 1);
  for (int k = 1; k < 3; k++) {
    EXPECT_EQ(sum["cases"].items[k]["class"].text, "SynchronizationPrimitives");
    EXPECT_EQ(sum["cases"].items[k]["runs"].number, 0);
    EXPECT_EQ(sum["cases"].items[k]["not_run"].number, 1);
  }
  EXPECT_EQ(sum["totals"]["passed"].number, 0);
  EXPECT_EQ(sum["totals"]["failed"].number, 1);
  EXPECT_EQ(sum["totals"]["not_run"].number, 2);

  std::vector<xml_elem> x = junit_of(junit);
  auto tcs = elems_named(x, "testcase");
  ASSERT_EQ(tcs.size(), 3u);
  auto failures = elems_named(x, "failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0]->attrs.at("message").find("8103"), std::string::npos);
  EXPECT_NE(failures[0]->text.find("8103: Test case MP Shared Memory Test Case failed"),
            std::string::npos)
      << failures[0]->text;
  auto skipped = elems_named(x, "skipped");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_NE(skipped[0]->attrs.at("message").find("not reached"), std::string::npos);
  EXPECT_EQ(elems_named(x, "testsuite").at(0)->attrs.at("failures"), "1");
  EXPECT_EQ(elems_named(x, "testsuite").at(0)->attrs.at("skipped"), "2");
  EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"r.xml"});
}

// A worker thread that ends the process during a case (a thread of the
// first memory-consistency case that waits at a barrier no second thread
// reaches, outside a case's frame, where a time-out ends the process): the
// running case is failed with the report in its record, the summary, and
// the final line last. (A ring thread's detection ends its case instead.)
int launch_lone_barrier(const mpcons_case&, const tstdata*, int) {
  std::thread t([] {
    mpcons_ring_id = 1;
    barrier(4, 2);
  });
  t.join();
  return 0;
}

TEST(ResultsRun, WorkerEndingFailsTheRunningCase) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  scratch_dir scratch;
  const std::string& dir = scratch.path;
  const std::string junit = dir + "/r.xml";
  const std::string sel = test_cpu_item(cpus);
  run_out r = run_child(
      [&]() {
        cons_barrier_seconds_per_thread = 1;
        mpcons_launch_hook = launch_lone_barrier;
        child_main({"-j", "--junit", junit, "-o", sel + ",method=ECacheCoherency"});
      },
      120);
  ASSERT_EQ(r.status, 1) << r.out;
  std::vector<test_json> recs = parse_records(r.out);
  ASSERT_TRUE(is_final(recs.back()));
  auto cases = records_named(recs, "case");
  ASSERT_FALSE(cases.empty());
  const test_json& last = *cases.back();
  EXPECT_EQ(last["method"].text, "MP E-Cache mpcons test method");
  EXPECT_EQ(last["result"].text, "failed");
  EXPECT_EQ(last["reason"].text, "the run ended during the case (exit status 1)");
  std::vector<int> reports = ints_of(last["reports"]);
  EXPECT_NE(std::find(reports.begin(), reports.end(), MSG_BARRIER_TIMEOUT), reports.end());
  auto sums = records_named(recs, "summary");
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_EQ((*sums[0])["totals"]["failed"].number, 1);
  EXPECT_GT((*sums[0])["totals"]["not_run"].number, 0);  // later cases, the data-pattern method
  bool failed_row = false;
  for (const test_json& row : (*sums[0])["cases"].items)
    failed_row = failed_row || (row["case"].text == last["case"].text && row["failed"].number == 1);
  EXPECT_TRUE(failed_row);
  // The case record, and the summary, before the final line.
  EXPECT_EQ(sums[0], &recs[recs.size() - 2]);
  std::vector<xml_elem> x = junit_of(junit);
  ASSERT_EQ(elems_named(x, "failure").size(), 1u);
  EXPECT_NE(elems_named(x, "failure")[0]->text.find("6140: "), std::string::npos);
}

// Several threads reporting errors while one of them ends the run inside a
// case: every line stays whole, the failed case and the summary come before
// the final line, and the final line is last.
TEST(ResultsRun, FinalLineLastWhileThreadsReport) {
  std::vector<int> cpus = test_usable_cpus(4);
  for (int round = 0; round < 3; round++) {
    run_out r = run_child(
        [&]() {
          zel_reset_for_test();
          kaltor_case_reset_for_test();
          kaltor_results_reset_for_test();
          test_name = "kaltor";
          zel_set_json(true);
          zel_set_level(ZEL_LEVEL_DEFAULT);
          kaltor_results_init();
          kaltor_results_start();
          kaltor_case_begin("Fixture", "Reporting method", "Reporting case", cpus.data(),
                            static_cast<int>(cpus.size()));
          std::atomic<bool> go{false};
          std::vector<std::thread> ts;
          for (int t = 0; t < 4; t++)
            ts.emplace_back([t, &go]() {
              while (!go.load()) {
              }
              for (int i = 0;; i++) {
                zel_message(1, ZEL_ERROR, nullptr, MSG_CALL_FAILED, "fixture", "still reporting");
                if (t == 0 && i == 200) test_exit(1);
              }
            });
          go.store(true);
          for (auto& t : ts) t.join();
        },
        60);
    ASSERT_EQ(r.status, 1) << r.out.substr(0, 2000);
    std::vector<test_json> recs = parse_records(r.out);
    ASSERT_GE(recs.size(), 3u);
    ASSERT_TRUE(is_final(recs.back())) << lines_of(r.out).back();
    // A report of another thread that was being written when the run
    // ended may still come between the summary and the final line; no
    // record does.
    size_t summary_at = recs.size(), case_at = recs.size();
    for (size_t i = 0; i < recs.size(); i++) {
      if (recs[i]["record"].text == "summary") summary_at = i;
      if (recs[i]["record"].text == "case") case_at = i;
    }
    ASSERT_LT(summary_at, recs.size() - 1);
    EXPECT_LT(case_at, summary_at);
    for (size_t i = summary_at + 1; i + 1 < recs.size(); i++)
      EXPECT_EQ(recs[i]["number"].number, MSG_CALL_FAILED) << "after the summary: " << lines_of(r.out)[i];
    auto cases = records_named(recs, "case");
    ASSERT_EQ(cases.size(), 1u);
    EXPECT_EQ(cases[0]->operator[]("result").text, "failed");
    EXPECT_EQ(ints_of(cases[0]->operator[]("reports")), std::vector<int>{MSG_CALL_FAILED});
    EXPECT_EQ(ints_of(cases[0]->operator[]("cpus")).size(), cpus.size());
  }
}

// Endings from outside: SIGTERM and the time limit end the running case as
// failed with their reason and still give the summary before the final line.
TEST(ResultsE2E, SignalAndTimeLimitStillSummarise) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  const std::string sel = test_cpu_item(cpus) + ",method=SharedMemory";  // a 4 s case
  struct Case {
    std::vector<std::string> args;
    int signal_after_ms;
    int status;
    const char* reason;
  };
  const Case cases[] = {
      {{"-j", "-o", sel}, 1500, 128 + SIGTERM, "signal 15 ended the run during the case"},
      {{"-j", "-t", "1", "-o", sel}, 0, 124, "the time limit ended the run during the case"},
  };
  // A signal cuts the case short: interrupted, an error in JUnit; the time
  // limit is a hang the run diagnoses: failed, a failure.
  for (const Case& c : cases) {
    scratch_dir scratch;
    const std::string& dir = scratch.path;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--junit", dir + "/r.xml"});
    run_out r = run_binary(args, 60, c.signal_after_ms);
    ASSERT_EQ(r.status, c.status) << r.out;
    std::vector<test_json> recs = parse_records(r.out);
    ASSERT_TRUE(is_final(recs.back()));
    auto cases_ = records_named(recs, "case");
    ASSERT_EQ(cases_.size(), 1u) << r.out;
    const bool by_signal = c.signal_after_ms > 0;
    EXPECT_EQ(cases_[0]->operator[]("result").text, by_signal ? "interrupted" : "failed");
    EXPECT_EQ(cases_[0]->operator[]("reason").text, c.reason);
    ASSERT_EQ(recs[recs.size() - 2]["record"].text, "summary");
    const test_json& sum = recs[recs.size() - 2];
    EXPECT_EQ(sum["status"].number, c.status);
    EXPECT_EQ(sum["totals"]["interrupted"].number, by_signal ? 1 : 0);
    EXPECT_EQ(sum["totals"]["failed"].number, by_signal ? 0 : 1);
    EXPECT_EQ(sum["cases"].items.at(0)["interrupted"].number, by_signal ? 1 : 0);
    std::vector<xml_elem> x = junit_of(dir + "/r.xml");
    EXPECT_EQ(elems_named(x, "failure").size(), by_signal ? 0u : 1u);
    EXPECT_EQ(elems_named(x, "error").size(), by_signal ? 1u : 0u);
    EXPECT_EQ(elems_named(x, "testsuite").at(0)->attrs.at("errors"), by_signal ? "1" : "0");
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"r.xml"});
  }
}

// A report path that cannot be written is refused before anything runs.
TEST(ResultsE2E, JunitPathRefusedUpFront) {
  scratch_dir scratch;
  const std::string& dir = scratch.path;
  struct Case {
    std::string path;
  };
  // /proc takes no new file although root may write into it; the state
  // file is checked as the report is.
  const Case cases[] = {{"/nonexistent-kaltor-dir/r.xml"}, {dir}, {""}, {"/proc/kaltor-x.xml"}};
  for (const Case& c : cases) {
    for (const char* option : {"--junit", "--state-file"}) {
      run_out r = run_binary({option, c.path, "-o", "method=IOCacheCoherency"}, 30);
      EXPECT_EQ(r.status, 2) << option << " " << c.path << "\n" << r.out;
      EXPECT_EQ(test_count_reports(r.out, MSG_CASE_LINE), 0) << r.out;
      if (!c.path.empty() && c.path != dir) {
        EXPECT_NE(test_report_text(r.out, MSG_FILE_OPEN).find("No such file or directory"),
                  std::string::npos)
            << r.out;
      }
    }
  }
  for (const Case& c : cases) {
    run_out r = run_binary({"--junit", c.path, "-o", "method=IOCacheCoherency"}, 30);
    EXPECT_EQ(r.status, 2) << c.path << "\n" << r.out;
    EXPECT_EQ(test_count_reports(r.out, MSG_CASE_LINE), 0) << r.out;
    // A run that never started has no summary.
    EXPECT_EQ(test_count_reports(r.out, MSG_SUMMARY_LINE), 0) << r.out;
  }
  run_out h = run_binary({"-h"}, 30);
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(test_count_reports(h.out, MSG_SUMMARY_LINE), 0) << h.out;
  EXPECT_TRUE(dir_entries(dir).empty());
}

// A run that ends before any case (one CPU selected, status 3): the summary
// record still comes before the final line, and the report fails on the
// run's verdict, so that a CI system does not read it as passed.
TEST(ResultsE2E, RunEndedBeforeAnyCaseFailsItsReport) {
  std::vector<int> cpus = test_usable_cpus(1);
  ASSERT_FALSE(cpus.empty());
  scratch_dir scratch;
  const std::string& dir = scratch.path;
  run_out r = run_binary({"-j", "--junit", dir + "/r.xml", "-o", test_cpu_item(cpus)}, 30);
  ASSERT_EQ(r.status, KALTOR_STATUS_FEW_CPUS) << r.out;
  std::vector<test_json> recs = parse_records(r.out);
  ASSERT_GE(recs.size(), 3u);
  ASSERT_TRUE(is_final(recs.back()));
  const test_json& sum = recs[recs.size() - 2];
  ASSERT_EQ(sum["record"].text, "summary");
  EXPECT_EQ(sum["result"].text, "failed");
  EXPECT_EQ(sum["status"].number, KALTOR_STATUS_FEW_CPUS);
  EXPECT_TRUE(records_named(recs, "case").empty());
  std::vector<xml_elem> x = junit_of(dir + "/r.xml");
  auto failures = elems_named(x, "failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0]->attrs.at("message").find("exit status 3"), std::string::npos);
  // In text, a refused run lists no rows of the cases it never meant to
  // run: its refusal, then the final line.
  run_out t = run_binary({"-o", test_cpu_item(cpus)}, 30);
  ASSERT_EQ(t.status, KALTOR_STATUS_FEW_CPUS) << t.out;
  EXPECT_EQ(test_count_reports(t.out, MSG_SUMMARY_LINE), 0) << t.out;
  EXPECT_EQ(test_count_reports(t.out, MSG_SUMMARY_TOTALS), 0) << t.out;
  std::vector<test_report> reps = test_reports(t.out);
  ASSERT_GE(reps.size(), 2u) << t.out;
  EXPECT_EQ(reps[reps.size() - 2].number, MSG_ONE_CPU_SELECTED) << t.out;
}

// Every report a case raised is in its record and in its JUnit failure,
// with its text, whatever its type: the data mismatch of the shared-memory
// check (2002) is an information line, hidden by -q, and still the
// detector's report.
TEST(ResultsE2E, EveryReportOfACaseIsInItsRecordAndItsFailure) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  scratch_dir scratch;
  const std::string junit = scratch.path + "/r.xml";
  run_out r = run_binary({"-q", "-j", "--junit", junit, "-o", test_cpu_item(cpus) + ",inject=shm"}, 60);
  ASSERT_EQ(r.status, 1) << r.out;
  std::vector<test_json> recs = parse_records(r.out);
  auto cases = records_named(recs, "case");
  ASSERT_EQ(cases.size(), 1u) << r.out;
  const test_json& c = *cases[0];
  expect_schema(c);
  std::vector<int> reports = ints_of(c["reports"]);
  EXPECT_NE(std::find(reports.begin(), reports.end(), MSG_DATA_MISMATCH), reports.end()) << r.out;
  EXPECT_NE(std::find(reports.begin(), reports.end(), MSG_CASE_FAILED), reports.end()) << r.out;
  // The workers that saw the mismatch: CPUs of the case.
  std::vector<int> by = ints_of(c["reporters"]);
  EXPECT_FALSE(by.empty());
  for (int cpu : by) EXPECT_NE(std::find(cpus.begin(), cpus.end(), cpu), cpus.end()) << cpu;
  bool text = false;
  for (const test_json& t : c["report_texts"].items)
    text = text || t.text.rfind("2002: Data mismatch in shmem_test : read_shmem on CPU ", 0) == 0;
  EXPECT_TRUE(text) << r.out;
  std::vector<xml_elem> x = junit_of(junit);
  auto failures = elems_named(x, "failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0]->attrs.at("message").find("2002"), std::string::npos);
  EXPECT_NE(failures[0]->text.find("2002: Data mismatch in shmem_test"), std::string::npos)
      << failures[0]->text;
}

// No buffer limits what a record holds: a sub-option string of several KB
// (a long explicit CPU list on a big machine) is in the run record and the
// JUnit report whole.
TEST(ResultsE2E, LongSubOptionStringIsInTheRecordsWhole) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  scratch_dir scratch;
  const std::string junit = scratch.path + "/r.xml";
  const std::string subopts = "M=" + std::to_string(cpus[0]) + std::string(3000, ' ') +
                              std::to_string(cpus[1]) + ",method=IOCacheCoherency";
  run_out r = run_binary({"-j", "--junit", junit, "-o", subopts}, 60);
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
  std::vector<test_json> recs = parse_records(r.out);
  auto runs = records_named(recs, "run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ((*runs[0])["suboptions"].text, subopts);
  EXPECT_FALSE(runs[0]->has("cut"));
  std::vector<xml_elem> x = junit_of(junit);
  std::string given;
  for (const xml_elem* p : elems_named(x, "property"))
    if (p->attrs.at("name") == "suboptions") given = p->attrs.at("value");
  EXPECT_EQ(given, subopts);
  EXPECT_EQ(elems_named(x, "testcase").size(), 1u);
}

// A report file that was asked for and could not be written at the end
// (its directory went away) fails a run that passed: status 5, with the
// reason at the default level and with -q.
TEST(ResultsE2E, ReportThatCannotBeWrittenFailsThePassingRun) {
  std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  for (const char* level : {"-v", "-q"}) {
    SCOPED_TRACE(level);
    char dir[] = "/tmp/kaltor_results_goneXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string junit = std::string(dir) + "/r.xml";
    std::vector<std::string> args = {level, "--junit", junit, "-o",
                                     test_cpu_item(cpus) + ",method=SharedMemory"};
    run_out r = run_child(
        [&args, &dir]() {
          pid_t pid = fork();
          if (pid == 0) {
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(KALTOR_BINARY));
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(KALTOR_BINARY, argv.data());
            _exit(127);
          }
          // The case takes 4 s: the directory (empty, the cases are kept
          // in an unnamed file) goes before the report is written.
          sleep(1);
          rmdir(dir);
          int st = 0;
          waitpid(pid, &st, 0);
          _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        },
        60);
    EXPECT_EQ(r.status, KALTOR_STATUS_REPORT_FILE) << r.out;
    EXPECT_EQ(test_count_reports(r.out, MSG_JUNIT_FAILED), 1) << r.out;
    EXPECT_NE(test_report_text(r.out, MSG_JUNIT_FAILED).find("Cannot write the JUnit report " + junit),
              std::string::npos)
        << r.out;
    std::vector<test_report> reps = test_reports(r.out);
    ASSERT_FALSE(reps.empty());
    EXPECT_EQ(reps.back().type, "RESULT");
    EXPECT_NE(reps.back().text.find("report file not written, exit status 5"), std::string::npos)
        << r.out;
    rmdir(dir);
  }
}

// The harness's structured record: one object with the fields in order and
// their kinds, escapes, and a field too long for the record left out whole
// with "cut":true; nothing in the text form.
TEST(ResultsHarness, FieldsRecordIsOneObjectAndCutsWholeFields) {
  // A field of 40000 bytes is nothing special: the record is sized for
  // what it holds. One beyond the largest record (1 MiB) is left out.
  std::string big(40000, 'x');
  std::string huge(1500000, 'y');
  for (bool json : {true, false}) {
    char path[] = "/tmp/kaltor_results_fieldsXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    int prev = zel_set_output_fd(fd);
    zel_set_json(json);
    const zel_field f[] = {
        {"s", ZEL_FIELD_STRING, "a \"quoted\"\ttext\n", 0, 0},
        {"none", ZEL_FIELD_STRING, nullptr, 0, 0},
        {"n", ZEL_FIELD_INT, nullptr, -42, 0},
        {"d", ZEL_FIELD_SECONDS, nullptr, 0, 1.23456},
        {"b", ZEL_FIELD_BOOL, nullptr, 1, 0},
        {"z", ZEL_FIELD_NULL, nullptr, 0, 0},
        {"a", ZEL_FIELD_JSON, "[1,{\"k\":2}]", 0, 0},
        {"big", ZEL_FIELD_STRING, big.c_str(), 0, 0},
        {"huge", ZEL_FIELD_STRING, huge.c_str(), 0, 0},
        {"after", ZEL_FIELD_INT, nullptr, 7, 0},
    };
    zel_write_fields("fixture", f, 10);
    zel_set_json(false);
    zel_set_output_fd(prev);
    std::string out;
    static char buf[1 << 20];
    ssize_t k;
    off_t at = 0;
    while ((k = pread(fd, buf, sizeof buf, at)) > 0) {
      out.append(buf, k);
      at += k;
    }
    close(fd);
    if (!json) {
      EXPECT_TRUE(out.empty()) << out;
      continue;
    }
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1);
    test_json v;
    ASSERT_TRUE(test_json_parse(out, v)) << out.substr(0, 400);
    std::vector<std::string> keys;
    for (const auto& kv : v.fields) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "pid", "record", "schema", "s", "none", "n",
                                              "d", "b", "z", "a", "big", "after", "cut"}));
    EXPECT_EQ(v["big"].text, big);
    EXPECT_EQ(v["record"].text, "fixture");
    EXPECT_EQ(v["s"].text, "a \"quoted\"\ttext\n");
    EXPECT_EQ(v["none"].kind, test_json::NUL);
    EXPECT_EQ(v["n"].number, -42);
    EXPECT_DOUBLE_EQ(v["d"].number, 1.235);
    EXPECT_TRUE(v["b"].b);
    EXPECT_EQ(v["a"].items.at(1)["k"].number, 2);
    EXPECT_TRUE(v["cut"].b);
  }
}

// The CPU model of the run record: the first processor's "model name",
// without its blanks; false without one.
TEST(ResultsPlatform, CpuModelFromCpuinfo) {
  struct Case {
    const char* cpuinfo;
    bool found;
    const char* model;
  };
  const Case cases[] = {
      {"processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13 64-Core  \n"
       "processor\t: 1\nmodel name\t: other\n",
       true, "AMD EPYC 7B13 64-Core"},
      {"processor\t: 0\nmodel\t\t: 1\n", false, ""},
      {"model name\t:\n", false, ""},
  };
  for (const Case& c : cases) {
    char path[] = "/tmp/kaltor_results_cpuinfoXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.cpuinfo, strlen(c.cpuinfo)), static_cast<ssize_t>(strlen(c.cpuinfo)));
    close(fd);
    char model[64];
    EXPECT_EQ(platform_cpu_model(model, sizeof model, path), c.found) << c.cpuinfo;
    EXPECT_STREQ(model, c.model);
    unlink(path);
  }
  char model[8];
  EXPECT_FALSE(platform_cpu_model(model, sizeof model, "/nonexistent-kaltor/cpuinfo"));
  char host[256], kernel[256];
  EXPECT_TRUE(platform_host_name(host, sizeof host));
  EXPECT_TRUE(platform_kernel_release(kernel, sizeof kernel));
}

// ---------------------------------------------------------------------------
// The writers fed with cases of known figures, in a child: five CPUs whose
// /proc/stat is a fixture that moves on between the start and the end.

void write_stat(const std::string& dir, const std::vector<int>& ids, unsigned busy, unsigned idle) {
  mkdir((dir + "/proc").c_str(), 0700);
  std::ofstream f(dir + "/proc/stat");
  f << "cpu  1 2 3 4 5 6 7 8 9 10\n";
  // busy ticks as user time, and an intr line longer than any cpu line.
  for (int id : ids) f << "cpu" << id << " " << busy << " 0 0 " << idle << " 0 0 0 0 0 0\n";
  f << "intr 1";
  for (int i = 0; i < 400; i++) f << " 0";
  f << "\nprocs_running 1\n";
}

const char* const kRing = "MP E-Cache Single Line";
const char* const kSig = "MP Xcall Inter-LWP Signal";
const char* const kRead = "MP Xcall munmap read";

void feed_cases(const std::string& dir, const std::vector<int>& ids) {
  kaltor_results_start();
  const int n = static_cast<int>(ids.size());
  // Pass 1 in the ordinal order, pass 2 in cycle 2; a failed ring in the
  // order of cycle 2 again adds no pair.
  for (int pass = 1; pass <= 2; pass++) {
    std::vector<int> order(n), cpus(n);
    mp_ring_order(n, pass, order.data());
    for (int k = 0; k < n; k++) cpus[k] = ids[order[k]];
    kaltor_case_set_pass(pass);
    kaltor_case_set_cycle(pass);
    kaltor_case_begin(KALTOR_CLASS_ECACHE, "MP E-Cache kaltor method", kRing, cpus.data(), n);
    kaltor_case_set_ring();
    kaltor_case_set_repeats(7);
    kaltor_case_set_count(4294967296ull, "hand-offs");
    kaltor_case_end(KALTOR_CASE_PASSED, nullptr);
  }
  kaltor_case_begin(KALTOR_CLASS_XCALL, "MP Xcall Inter-LWP Signal Method", kSig, ids.data(), n);
  kaltor_case_set_signals(1000002, 617385);
  kaltor_case_set_count(617385, "signals received");
  kaltor_case_set_interrupts(8, 123, false);
  kaltor_case_end(KALTOR_CASE_PASSED, nullptr);
  kaltor_case_begin(KALTOR_CLASS_XCALL, "MP Xcall munmap Method", kRead, ids.data(), n);
  kaltor_case_set_count(2378844, "unmaps");
  kaltor_case_set_interrupts(2353064, 57, true);
  kaltor_case_end(KALTOR_CASE_PASSED, nullptr);
  // 930 of the 1000 ticks of each CPU busy since the start.
  write_stat(dir, ids, 1000 + 930, 5000 + 70);
  kaltor_results_finish();
}

run_out writers_run(bool json, const std::vector<int>& ids) {
  const std::string dir = temp_dir();
  run_out r = run_child(
      [&]() {
        zel_reset_for_test();
        zel_set_json(json);
        static int sel[5];
        for (size_t i = 0; i < ids.size(); i++) sel[i] = ids[i];
        mp_glbldata.selected_ids = sel;
        mp_glbldata.num_selected = static_cast<int>(ids.size());
        write_stat(dir, ids, 1000, 5000);
        platform_set_cpuload_root(dir.c_str());
        kaltor_results_reset_for_test();
        kaltor_case_reset_for_test();
        kaltor_results_init();
        feed_cases(dir, ids);
        _exit(0);
      },
      30);
  remove_dir(dir);
  return r;
}

TEST(ResultsWriters, MeasuredLoadsRoundsRingOrderPairsAndBusyShareInText) {
  const std::vector<int> ids = {4, 5, 6, 7, 8};
  run_out r = writers_run(false, ids);
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<test_report> reps = test_reports(r.out);
  std::vector<std::string> lines;
  for (const test_report& e : reps)
    if (e.number == MSG_CASE_LINE) lines.push_back(e.text);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  // Pass 1: the ordinal order is not named; pass 2 names its order.
  std::vector<int> order(5);
  mp_ring_order(5, 2, order.data());
  std::string cycle2;
  for (int k : order) cycle2 += (cycle2.empty() ? "" : ",") + std::to_string(ids[k]);
  EXPECT_EQ(lines[0].find("ring order"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("on CPUs 4-8 in ring order " + cycle2 + ", "), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find(", 7 rounds, 4294967296 hand-offs"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(", 617385 signals received (1000002 sent), 8 TLB shootdowns, 123 "
                          "rescheduling interrupts"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find(", 2378844 unmaps, 2353064 TLB shootdowns (0.99 per unmap), 57 "
                          "rescheduling interrupts"),
            std::string::npos)
      << lines[3];

  // The summary: a ten-digit count keeps the case column in its place.
  std::vector<std::string> rows;
  for (const test_report& e : reps)
    if (e.number == MSG_SUMMARY_LINE) rows.push_back(e.text);
  ASSERT_EQ(rows.size(), 5u) << r.out;
  const size_t column = rows[1].find("class / method / case");
  ASSERT_NE(column, std::string::npos);
  for (size_t i = 2; i < rows.size(); i++)
    EXPECT_TRUE(rows[i].substr(column).starts_with(i == 2 ? "ECacheCoherency / " : "CPUXCall / "))
        << rows[i];
  // Two runs of the ring case: ten digits, ending under the column's name.
  EXPECT_EQ(rows[2].find("8589934592 hand-offs"), rows[1].find("count") + 5 - 10) << rows[2];
  ASSERT_EQ(test_count_reports(r.out, MSG_SUMMARY_PAIRS), 1) << r.out;
  EXPECT_TRUE(test_report_text(r.out, MSG_SUMMARY_PAIRS).ends_with("CPU pairs handed on directly: 10 of 10"))
      << r.out;
  EXPECT_TRUE(test_report_text(r.out, MSG_SUMMARY_BUSY).ends_with("CPUs busy 93 % of the run"))
      << r.out;
}

TEST(ResultsWriters, MeasuredLoadsRoundsRingOrderPairsAndBusyShareInRecords) {
  const std::vector<int> ids = {4, 5, 6, 7, 8};
  run_out r = writers_run(true, ids);
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<test_json> recs = parse_records(r.out);
  for (const test_json& v : recs)
    if (v.has("record")) expect_schema(v);
  std::vector<const test_json*> cases = records_named(recs, "case");
  ASSERT_EQ(cases.size(), 4u) << r.out;
  std::vector<int> order(5), cycle2;
  mp_ring_order(5, 2, order.data());
  for (int k : order) cycle2.push_back(ids[k]);
  EXPECT_EQ(ints_of((*cases[0])["ring_order"]), ids);
  EXPECT_EQ(ints_of((*cases[1])["ring_order"]), cycle2);
  EXPECT_EQ((*cases[1])["rounds"].number, 7);
  EXPECT_EQ((*cases[2])["signals_sent"].number, 1000002);
  EXPECT_EQ((*cases[2])["signals_received"].number, 617385);
  EXPECT_EQ((*cases[2])["ipis"].number, 123);
  EXPECT_EQ((*cases[2])["shootdowns_per_unmap"].kind, test_json::NUL);
  EXPECT_EQ((*cases[3])["tlb_shootdowns"].number, 2353064);
  EXPECT_NEAR((*cases[3])["shootdowns_per_unmap"].number, 0.989, 0.0005);
  EXPECT_EQ((*cases[3])["signals_sent"].kind, test_json::NUL);
  std::vector<const test_json*> sum = records_named(recs, "summary");
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ((*sum[0])["pairs_adjacent"].number, 10);
  EXPECT_EQ((*sum[0])["pairs_total"].number, 10);
  EXPECT_EQ((*sum[0])["cpu_busy_percent"].number, 93);
}

// The signal case's count is n (n - 1) pairs of signals: the schedule the
// case runs must hold exactly that many pairs, for even and odd n.
TEST(ResultsCounts, SignalScheduleHoldsEveryOrderedPairOnce) {
  for (int n = 2; n <= 9; n++) {
    std::vector<int> ids(n);
    for (int i = 0; i < n; i++) ids[i] = 100 + i;
    const int m = mp_xcall_sig_positions(n);
    std::vector<int> pos(m + 1);
    mp_xcall_sig_fill_positions(ids.data(), n, pos.data());
    std::vector<mp_xcall_pair> pairs(m / 2 + 1);
    std::set<std::pair<int, int>> seen;
    int total = 0;
    for (int r = 1; r <= mp_xcall_sig_nstages(n); r++) {
      const int k = mp_xcall_sig_stage(pos.data(), m, r, pairs.data());
      total += k;
      for (int i = 0; i < k; i++) seen.insert({pairs[i].master, pairs[i].slave});
    }
    EXPECT_EQ(total, n * (n - 1)) << n;
    EXPECT_EQ(static_cast<int>(seen.size()), n * (n - 1)) << n;
  }
}

}  // namespace
