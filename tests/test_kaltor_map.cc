// The hand-off map: the topology of a sysfs fixture and its order, the
// rounds of disjoint pairs, the groups, bands and outliers of fixture
// matrices, the record and text of a 384-CPU machine written whole, the
// heat map read back by an XML parser, the heat map's file, pairs measured
// on this machine's CPUs and a pair that never answers, and the built
// binary's --map runs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run/map/map.h"
#include "run/map/analysis.h"
#include "run/map/measure.h"
#include "run/map/model.h"
#include "run/map/output.h"
#include "run/map/svg.h"
#include "kaltor_msg.h"
#include "platform_longrun.h"
#include "test_json.h"
#include "test_kaltor_util.h"

namespace {

const std::string kTopology = std::string(KALTOR_FIXTURES) + "/topology-2pkg";

// n CPUs 0 .. n-1 that share one L3 and nothing closer.
std::vector<platform_cpu_place> one_l3(int n) {
  std::vector<platform_cpu_place> p;
  for (int i = 0; i < n; i++) p.push_back({i, 0, 0, i, i});
  return p;
}

// A matrix of places with ns(i, j) for every pair (i < j, matrix indices)
// and a spread of 1.5 ns.
kaltor_map_matrix make_matrix(const std::vector<platform_cpu_place>& places,
                              const std::function<double(int, int)>& ns) {
  kaltor_map_matrix m;
  kaltor_map_matrix_init(&m, places);
  for (int i = 0; i < m.n; i++)
    for (int j = i + 1; j < m.n; j++) kaltor_map_set(&m, i, j, ns(i, j), 1.5);
  m.round_trips = 9632;
  m.rounds = m.n % 2 ? m.n : m.n - 1;
  return m;
}

// A small deterministic jitter of -2 .. 2 ns, so that no two figures tie.
double jitter(int i, int j) { return ((i * 7 + j * 3) % 5) - 2 + 0.1 * ((i + j) % 3); }

// Eight CPUs in one L3 whose halves 0-3 and 4-7 hand off in about 50 ns
// among themselves and about 225 ns between them; CPUs 2 and 6 take 611 ns.
kaltor_map_matrix two_halves() {
  return make_matrix(one_l3(8), [](int i, int j) {
    if (i == 2 && j == 6) return 611.0;
    return ((i < 4) == (j < 4) ? 50.0 : 225.0) + jitter(i, j);
  });
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
  closedir(d);
  return out;
}

// A fresh directory under /tmp, removed with what is in it at the end of
// the scope.
struct temp_dir {
  std::string path;
  temp_dir() {
    char t[] = "/tmp/kaltor_map_XXXXXX";
    path = mkdtemp(t) != nullptr ? t : "";
  }
  ~temp_dir() {
    for (const std::string& e : dir_entries(path)) unlink((path + "/" + e).c_str());
    rmdir(path.c_str());
  }
};

// The output of a shell command and its status.
int run_command(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t k;
  while ((k = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, k);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool have_python3() {
  std::string out;
  return run_command("python3 -c 'import xml.etree.ElementTree' 2>&1", &out) == 0;
}

// Checks an SVG file with Python's XML parser: well-formed, one cell a
// pair of cpus (both orders, never the diagonal), and the outlined pairs.
// Prints "cells N outliers A B,C D title TEXT" or the parser's complaint.
std::string check_svg(const std::string& path) {
  const std::string script =
      "import sys, xml.etree.ElementTree as E\n"
      "ns = '{http://www.w3.org/2000/svg}'\n"
      "root = E.parse(sys.argv[1]).getroot()\n"
      "cells = [r.get('data-cpus') for r in root.iter(ns + 'rect') if r.get('class') == 'cell']\n"
      "assert len(cells) == len(set(cells)), 'a pair has two cells'\n"
      "for c in cells:\n"
      "    a, b = c.split()\n"
      "    assert a != b, 'a cell on the diagonal'\n"
      "out = sorted(e.get('data-cpus') for e in root.iter() if e.get('class') == 'outlier')\n"
      "print('cells', len(cells), 'outliers', ','.join(out), 'title', root.find(ns + "
      "'title').text)\n";
  const std::string script_path = path + ".check.py";
  std::ofstream(script_path) << script;
  std::string out;
  run_command("python3 " + script_path + " " + path + " 2>&1", &out);
  unlink(script_path.c_str());
  return out;
}

// ---------------------------------------------------------------------------
// The built binary.

struct run_result {
  int status = -1;
  std::string out;
};

run_result run_kaltor(const std::vector<std::string>& args, const std::vector<int>& cpus = {}) {
  run_result res;
  int fds[2];
  if (pipe(fds) != 0) return res;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(240);  // a run that hangs dies here instead of holding the test
    test_exec_kaltor(args, fds[1], cpus);
  }
  close(fds[1]);
  char buf[65536];
  ssize_t k;
  while ((k = read(fds[0], buf, sizeof buf)) > 0 || (k < 0 && errno == EINTR))
    if (k > 0) res.out.append(buf, static_cast<size_t>(k));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

// The structured records of a -j run with this record name.
std::vector<test_json> records(const std::string& out, const std::string& name) {
  std::vector<test_json> found;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    test_json j;
    if (line.empty() || line[0] != '{' || !test_json_parse(line, j)) continue;
    if (j["record"].kind == test_json::STRING && j["record"].text == name) found.push_back(j);
  }
  return found;
}

// ---------------------------------------------------------------------------
// Topology.

TEST(MapTopology, FixtureKeysOrderAndGroups) {
  // Package 0: L3 of cores 0 and 1 (one L2 between them), L3 of cores 2
  // and 3; package 1: L3 of cores 4 and 5; SMT siblings k and k + 6. CPU 40
  // is not in the fixture.
  std::vector<int> ids;
  for (int c = 0; c < 12; c++) ids.push_back(c);
  ids.push_back(40);
  std::vector<platform_cpu_place> p(ids.size());
  EXPECT_EQ(
      platform_cpu_places(kTopology.c_str(), ids.data(), static_cast<int>(ids.size()), p.data()),
      12);
  const struct {
    int cpu, package, l3, l2, core;
  } kWant[] = {
      {0, 0, 0, 0, 0}, {7, 0, 0, 0, 1}, {8, 0, 2, 2, 2}, {11, 1, 4, 5, 5}, {40, -1, -1, -1, -1}};
  for (const auto& w : kWant) {
    const platform_cpu_place& q = p[w.cpu == 40 ? 12 : w.cpu];
    EXPECT_EQ(q.cpu, w.cpu);
    EXPECT_EQ(q.package, w.package) << "CPU " << w.cpu;
    EXPECT_EQ(q.l3, w.l3) << "CPU " << w.cpu;
    EXPECT_EQ(q.l2, w.l2) << "CPU " << w.cpu;
    EXPECT_EQ(q.core, w.core) << "CPU " << w.cpu;
  }
  p.pop_back();
  kaltor_map_topology_order(&p);
  std::vector<int> order;
  for (const platform_cpu_place& q : p) order.push_back(q.cpu);
  EXPECT_EQ(order, (std::vector<int>{0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11}));

  int count[KALTOR_MAP_NSHARES] = {};
  for (size_t i = 0; i < p.size(); i++)
    for (size_t j = i + 1; j < p.size(); j++) count[kaltor_map_share_of(p[i], p[j])]++;
  EXPECT_EQ(count[KALTOR_MAP_SMT], 6);
  EXPECT_EQ(count[KALTOR_MAP_L2], 4);
  EXPECT_EQ(count[KALTOR_MAP_L3], 8);
  EXPECT_EQ(count[KALTOR_MAP_PACKAGE], 16);
  EXPECT_EQ(count[KALTOR_MAP_APART], 32);
}

TEST(MapTopology, CpuListLowest) {
  const struct {
    const char* text;
    int lowest;
  } kCases[] = {{"0-3,8,10-11", 0}, {"5", 5},    {"12,4", 4}, {"7-9\n", 7}, {"", -1},
                {"x", -1},          {"3-1", -1}, {"1,", -1},  {"2-", -1}};
  for (const auto& c : kCases) EXPECT_EQ(platform_cpu_list_lowest(c.text), c.lowest) << c.text;
}

// ---------------------------------------------------------------------------
// Rounds.

TEST(MapRounds, EveryPairOnceInDisjointRounds) {
  for (int n : {2, 3, 4, 5, 8, 15, 16, 64, 384}) {
    const auto rounds = kaltor_map_rounds(n, false);
    EXPECT_EQ(static_cast<int>(rounds.size()), n % 2 ? n : n - 1) << n;
    std::set<std::pair<int, int>> seen;
    std::vector<std::pair<int, int>> order;
    for (const auto& r : rounds) {
      EXPECT_EQ(static_cast<int>(r.size()), n / 2) << n;
      std::set<int> busy;
      for (const kaltor_map_pair& p : r) {
        EXPECT_TRUE(busy.insert(p.a).second && busy.insert(p.b).second) << "n " << n;
        EXPECT_TRUE(seen.insert({std::min(p.a, p.b), std::max(p.a, p.b)}).second) << "n " << n;
        order.push_back({p.a, p.b});
      }
    }
    EXPECT_EQ(static_cast<int>(seen.size()), n * (n - 1) / 2) << n;
    const auto serial = kaltor_map_rounds(n, true);
    std::vector<std::pair<int, int>> serial_order;
    for (const auto& r : serial) {
      ASSERT_EQ(r.size(), 1u);
      serial_order.push_back({r[0].a, r[0].b});
    }
    EXPECT_EQ(serial_order, order) << "serial rounds keep the pairs and their orientation";
  }
}

// ---------------------------------------------------------------------------
// Analysis.

TEST(MapAnalysis, TwoBandsInOneL3AndTheOutlierOfItsBand) {
  const kaltor_map_matrix m = two_halves();
  const kaltor_map_findings f = kaltor_map_analyse(m);
  ASSERT_EQ(f.groups.size(), 1u);
  const kaltor_map_group& g = f.groups[0];
  EXPECT_STREQ(kaltor_map_share_names[g.share], "same L3");
  EXPECT_EQ(g.pairs, 28);
  ASSERT_EQ(g.bands.size(), 2u);
  EXPECT_EQ(g.bands[0].pairs, 12);
  EXPECT_EQ(g.bands[1].pairs, 15);  // 611 ns is no band of its own
  // Against the group's median every fast pair would be far off; against
  // its band only the slow pair is.
  ASSERT_EQ(f.outliers.size(), 1u);
  EXPECT_EQ(m.cpu(f.outliers[0].i), 2);
  EXPECT_EQ(m.cpu(f.outliers[0].j), 6);
  ASSERT_EQ(f.notices.size(), 1u);
  EXPECT_NEAR(g.bands[0].median, 50, 1.5);
  EXPECT_NEAR(g.bands[1].median, 225, 1.5);
  char want[160];
  snprintf(want, sizeof want,
           "two bands in one L3: 12 pairs near %.0f ns (among CPUs 0-3, and among 4-7), 15 pairs "
           "near %.0f ns",
           g.bands[0].median, g.bands[1].median);
  EXPECT_EQ(f.notices[0], want);
}

TEST(MapAnalysis, OutliersOfOneBand) {
  // Six CPUs in one L3 at 100 ns (spread 1.5 ns) but for one pair.
  const struct {
    const char* what;
    double value;  // CPUs 1 and 4
    bool outlier;
  } kCases[] = {
      {"a pair three times slower", 300, true},
      {"a pair three times faster", 33, true},
      {"a pair within the spread of a single figure", 103.5, false},
      {"a pair like the others", 100, false},
  };
  for (const auto& c : kCases) {
    const kaltor_map_matrix m = make_matrix(one_l3(6), [&](int i, int j) {
      return i == 1 && j == 4 ? c.value : 100.0 + jitter(i, j) / 4;
    });
    const kaltor_map_findings f = kaltor_map_analyse(m);
    ASSERT_EQ(f.groups.size(), 1u) << c.what;
    EXPECT_EQ(f.groups[0].bands.size(), 1u) << c.what;
    EXPECT_TRUE(f.notices.empty()) << c.what;
    ASSERT_EQ(f.outliers.size(), c.outlier ? 1u : 0u) << c.what;
    if (c.outlier) {
      EXPECT_EQ(f.outliers[0].i * 10 + f.outliers[0].j, 14) << c.what;
    }
  }
}

TEST(MapAnalysis, GroupsFollowTheTopology) {
  std::vector<int> ids;
  for (int c = 0; c < 12; c++) ids.push_back(c);
  std::vector<platform_cpu_place> p(ids.size());
  platform_cpu_places(kTopology.c_str(), ids.data(), 12, p.data());
  kaltor_map_topology_order(&p);
  const double kBy[KALTOR_MAP_NSHARES] = {20, 30, 45, 90, 160};
  const kaltor_map_matrix m = make_matrix(
      p, [&](int i, int j) { return kBy[kaltor_map_share_of(p[i], p[j])] + jitter(i, j) / 4; });
  const kaltor_map_findings f = kaltor_map_analyse(m);
  ASSERT_EQ(f.groups.size(), 5u);
  const int kPairs[] = {6, 4, 8, 16, 32};
  for (int s = 0; s < KALTOR_MAP_NSHARES; s++) {
    EXPECT_EQ(f.groups[s].share, s);
    EXPECT_EQ(f.groups[s].pairs, kPairs[s]) << kaltor_map_share_names[s];
    EXPECT_NEAR(f.groups[s].median, kBy[s], 1) << kaltor_map_share_names[s];
    EXPECT_EQ(f.groups[s].bands.size(), 1u) << kaltor_map_share_names[s];
  }
  EXPECT_TRUE(f.outliers.empty());
  EXPECT_TRUE(f.notices.empty());
}

// ---------------------------------------------------------------------------
// Output.

// 384 CPUs, two packages of 12 L3s of 16 CPUs: the record is about two
// megabytes and must go out whole, and the text matrix in blocks that are
// never cut.
TEST(MapOutput, LargeMachineRecordAndTextWhole) {
  std::vector<platform_cpu_place> p;
  for (int c = 0; c < 384; c++) p.push_back({c, c / 192, c / 16 * 16, c, c});
  const kaltor_map_matrix m = make_matrix(p, [&](int i, int j) {
    return kaltor_map_share_of(p[i], p[j]) == KALTOR_MAP_L3 ? 52.5 + jitter(i, j)
           : p[i].package == p[j].package                   ? 140.25 + jitter(i, j)
                                                            : 260.0 + jitter(i, j);
  });
  const kaltor_map_findings f = kaltor_map_analyse(m);

  std::string out;
  {
    test_capture cap(ZEL_LEVEL_DEFAULT);
    zel_set_json(true);
    kaltor_map_write_record(m, f, "big");
    zel_set_json(false);
    out = cap.text();
  }
  const std::vector<test_json> r = records(out, "map");
  ASSERT_EQ(r.size(), 1u) << out.substr(0, 300);
  EXPECT_GT(out.size(), 1000000u);
  EXPECT_FALSE(r[0].has("cut"));
  EXPECT_EQ(r[0]["host"].text, "big");
  ASSERT_EQ(r[0]["cpus"].items.size(), 384u);
  for (const char* field : {"ns", "spread_ns"}) {
    const test_json& rows = r[0][field];
    ASSERT_EQ(rows.items.size(), 384u) << field;
    for (int i = 0; i < 384; i++) {
      ASSERT_EQ(rows.items[i].items.size(), 384u) << field << " row " << i;
      EXPECT_EQ(rows.items[i].items[i].kind, test_json::NUL) << field << " row " << i;
    }
  }
  EXPECT_NEAR(r[0]["ns"].items[383].items[0].number, m.at(383, 0), 0.051);
  EXPECT_NEAR(r[0]["ns"].items[5].items[17].number, m.at(5, 17), 0.051);
  EXPECT_EQ(r[0]["groups"].items.size(), 3u);

  {
    test_capture cap(ZEL_LEVEL_DEFAULT);
    kaltor_map_print(m, f);
    out = cap.text();
  }
  int rows = 0;
  for (const test_report& line : test_reports(out)) {
    if (line.number != MSG_MAP_ROW) continue;
    rows++;
    EXPECT_EQ(line.text.find("..."), std::string::npos) << "a cut matrix line";
    std::istringstream cells(line.text.substr(line.text.find('|') + 1));
    int k = 0;
    std::string v;
    while (cells >> v) k++;
    EXPECT_EQ(k, 128) << line.text.substr(0, 80);
  }
  EXPECT_EQ(rows, 3 * (1 + 384)) << "three blocks of 128 columns, a header and 384 rows each";
}

TEST(MapOutput, HeatMapWellFormedWithACellAPair) {
  if (!have_python3()) GTEST_SKIP() << "python3 with xml.etree is not installed";
  const kaltor_map_matrix m = two_halves();
  const kaltor_map_findings f = kaltor_map_analyse(m);
  const std::string svg = kaltor_map_svg(m, f, "rack<7>&\"b\"", "2026-12-26 10:00 UTC");
  temp_dir dir;
  const std::string path = dir.path + "/map.svg";
  std::ofstream(path) << svg;
  const std::string got = check_svg(path);
  EXPECT_EQ(
      got,
      "cells 56 outliers 2 6,6 2 title kaltor hand-off map: rack<7>&\"b\", 2026-12-26 10:00 UTC\n");
  // Every ordered pair once, the diagonal apart.
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 8; j++) {
      const std::string cell = "data-cpus=\"" + std::to_string(i) + " " + std::to_string(j) + "\"";
      EXPECT_EQ(test_count(svg, "class=\"cell\" " + cell), i == j ? 0 : 1) << cell;
    }
}

// ---------------------------------------------------------------------------
// The run's verdict and the heat map's file.

struct MapReport : ::testing::Test {
  void SetUp() override {
    kaltor_map_reset_for_test();
    test_name = "kaltor";
  }
  void TearDown() override { kaltor_map_reset_for_test(); }
};

TEST_F(MapReport, StrictMakesAnOutlierFail) {
  const kaltor_map_matrix m = two_halves();
  for (bool strict : {false, true}) {
    kaltor_map_opts.map = true;
    kaltor_map_opts.strict = strict;
    test_capture cap(ZEL_LEVEL_DEFAULT);
    EXPECT_EQ(kaltor_map_report(m, 0), strict ? 1 : 0);
    const std::string out = cap.text();
    EXPECT_EQ(test_count_reports(out, MSG_MAP_OUTLIER), 1);
    EXPECT_EQ(test_count_reports(out, MSG_MAP_BANDS), 1);
    EXPECT_EQ(test_count_reports(out, MSG_MAP_STRICT), strict ? 1 : 0);
  }
  // A measurement that failed stays failed.
  kaltor_map_opts.strict = false;
  test_capture cap(ZEL_LEVEL_DEFAULT);
  EXPECT_EQ(kaltor_map_report(m, 1), 1);
}

TEST_F(MapReport, HeatMapFileReplacesWhatStoodThereAndLeavesNothingElse) {
  temp_dir dir;
  const std::string victim = dir.path + "/victim";
  const std::string path = dir.path + "/map.svg";
  std::ofstream(victim) << "not to be written";
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  kaltor_map_opts.map = true;
  kaltor_map_opts.svg = path.c_str();
  {
    test_capture cap(ZEL_LEVEL_DEFAULT);
    ASSERT_EQ(kaltor_map_check(), 0) << cap.text();
    // The temporary file stands beside the name from the check on.
    EXPECT_EQ(dir_entries(dir.path).size(), 3u);
    EXPECT_EQ(kaltor_map_report(two_halves(), 0), 0);
    EXPECT_EQ(test_count_reports(cap.text(), MSG_MAP_SVG_WRITTEN), 1);
  }
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the symlink is replaced, not followed";
  EXPECT_EQ(read_file(victim), "not to be written");
  EXPECT_EQ(read_file(path).rfind("<?xml", 0), 0u);
  EXPECT_EQ(dir_entries(dir.path).size(), 2u) << "no temporary file is left";
}

TEST_F(MapReport, HeatMapThatCannotBeMadeIsRefusedBeforeTheRun) {
  temp_dir dir;
  const std::string missing = dir.path + "/no/such/dir/map.svg";
  for (const std::string& path : {missing, dir.path, dir.path + "/"}) {
    kaltor_map_reset_for_test();
    kaltor_map_opts.map = true;
    kaltor_map_opts.svg = path.c_str();
    test_capture cap(ZEL_LEVEL_DEFAULT);
    EXPECT_EQ(kaltor_map_check(), 2) << path;
    EXPECT_EQ(test_count_reports(cap.text(), MSG_MAP_SVG_BAD), 1) << path;
    EXPECT_TRUE(dir_entries(dir.path).empty()) << path;
  }
}

// ---------------------------------------------------------------------------
// Measurement on this machine's CPUs.

struct MapMeasure : ::testing::Test {
  kaltor_map_params saved = kaltor_map_params_used;
  void SetUp() override { test_name = "kaltor"; }
  void TearDown() override {
    kaltor_map_params_used = saved;
    kaltor_map_answer_hook = nullptr;
  }
};

TEST_F(MapMeasure, EveryPairOfTheseCpus) {
  const std::vector<int> cpus = test_usable_cpus(4);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  kaltor_map_params_used.samples = 51;
  for (bool serial : {false, true}) {
    std::vector<platform_cpu_place> p;
    for (int c : cpus) p.push_back({c, 0, 0, c, c});
    kaltor_map_matrix m;
    kaltor_map_matrix_init(&m, p);
    test_capture cap(ZEL_LEVEL_DEFAULT);
    const int threads = platform_thread_count();
    ASSERT_EQ(kaltor_map_measure(&m, serial), 0) << cap.text();
    EXPECT_EQ(platform_thread_count(), threads) << "every worker joined";
    const int n = m.n;
    EXPECT_EQ(m.rounds, serial ? n * (n - 1) / 2 : n % 2 ? n : n - 1);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        if (i == j) continue;
        // A line moves in tens to thousands of ns; on CPUs shared with other
        // work a figure may reach a time slice, never seconds.
        EXPECT_GT(m.at(i, j), 1.0) << m.cpu(i) << "-" << m.cpu(j);
        EXPECT_LT(m.at(i, j), 1e8) << m.cpu(i) << "-" << m.cpu(j);
        EXPECT_GE(m.spread_at(i, j), 0.0);
      }
  }
}

// The answering CPU drops its answers: the sender waits for the limit,
// names both CPUs, and every thread ends.
TEST_F(MapMeasure, PairThatNeverAnswersIsReported) {
  const std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  kaltor_map_params_used.answer_ms = 300;
  kaltor_map_answer_hook = [](void*, uint16_t) {};
  std::vector<platform_cpu_place> p;
  for (int c : cpus) p.push_back({c, 0, 0, c, c});
  kaltor_map_matrix m;
  kaltor_map_matrix_init(&m, p);
  test_capture cap(ZEL_LEVEL_DEFAULT);
  const int threads = platform_thread_count();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kaltor_map_measure(&m, false), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(platform_thread_count(), threads);
  const std::string out = cap.text();
  ASSERT_EQ(test_count_reports(out, MSG_MAP_SILENT), 1) << out;
  const std::string text = test_report_text(out, MSG_MAP_SILENT);
  const std::string want = "CPU " + std::to_string(cpus[0]) + " saw no answer from CPU " +
                           std::to_string(cpus[1]) + " for 0.3 s";
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_FALSE(std::isfinite(m.at(0, 1)));
}

// The answering thread never comes back (as on a CPU that stopped): the
// sender reports, and the map ends failed within its limits, leaving the
// thread it cannot join to the end of the process.
TEST_F(MapMeasure, ThreadThatNeverReturnsDoesNotHangTheMap) {
  const std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  EXPECT_EXIT(
      {
        kaltor_map_params_used.answer_ms = 300;
        kaltor_map_answer_hook = [](void*, uint16_t) {
          for (;;) pause();
        };
        std::vector<platform_cpu_place> p;
        for (int c : cpus) p.push_back({c, 0, 0, c, c});
        kaltor_map_matrix m;
        kaltor_map_matrix_init(&m, p);
        test_capture cap(ZEL_LEVEL_DEFAULT);
        const auto t0 = std::chrono::steady_clock::now();
        const int r = kaltor_map_measure(&m, false);
        const bool quick = std::chrono::steady_clock::now() - t0 < std::chrono::seconds(8);
        const bool said = test_count_reports(cap.text(), MSG_MAP_SILENT) == 1;
        _exit(r == 1 && quick && said ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// By hand (ctest leaves it out; run it with
// --gtest_also_run_disabled_tests --gtest_filter=MapByHand.*): every pair
// of the usable CPUs measured in its parallel round and alone, right after
// one another, KALTOR_MAP_REPEATS times (default 7; the serial ones first
// in every other repetition). A virtual machine's host moves its virtual
// CPUs now and then, and a pair's time with them: figures taken far apart
// in time do not compare, figures taken together do. Prints every pair's
// medians and the median of its ratios (parallel over serial, one a
// repetition), the time of a parallel round and of the whole
// map, and fails when a pair's parallel median is more than 10 % from its
// serial one.
TEST(MapByHand, DISABLED_ParallelAgainstSerial) {
  test_name = "kaltor";
  const std::vector<int> cpus = test_usable_cpus();
  if (cpus.size() < 3)
    GTEST_SKIP() << "needs three CPUs: with two, the parallel round is the serial one";
  const int n = static_cast<int>(cpus.size());
  const char* env = getenv("KALTOR_MAP_REPEATS");
  const int repeats = env != nullptr && atoi(env) > 0 ? atoi(env) : 7;
  const auto rounds = kaltor_map_rounds(n, false);
  std::vector<std::vector<double>> par(n * n), ser(n * n), ratios(n * n);
  double parallel_s = 0;
  int parallel_rounds = 0;
  for (int rep = 0; rep < repeats; rep++) {
    // One schedule of every round: the round, then each of its pairs alone
    // (or the other way round), so that the two figures of a pair are some
    // 50 ms apart.
    std::vector<std::vector<kaltor_map_pair>> sched;
    std::vector<bool> alone;
    for (const auto& r : rounds) {
      std::vector<std::vector<kaltor_map_pair>> one;
      for (const kaltor_map_pair& p : r) one.push_back({p});
      if (rep % 2 == 0) {
        sched.push_back(r);
        alone.push_back(false);
      }
      for (const auto& o : one) {
        sched.push_back(o);
        alone.push_back(true);
      }
      if (rep % 2 != 0) {
        sched.push_back(r);
        alone.push_back(false);
      }
    }
    std::vector<kaltor_map_result> res;
    double secs = 0;
    ASSERT_EQ(kaltor_map_measure_rounds(cpus, sched, &res, &secs), 0);
    std::vector<double> p_rep(n * n, NAN), s_rep(n * n, NAN);
    for (const kaltor_map_result& x : res) {
      const int k = std::min(x.a, x.b) * n + std::max(x.a, x.b);
      (alone[x.round - 1] ? ser : par)[k].push_back(x.ns);
      (alone[x.round - 1] ? s_rep : p_rep)[k] = x.ns;
    }
    for (int k = 0; k < n * n; k++)
      if (std::isfinite(p_rep[k])) ratios[k].push_back(p_rep[k] / s_rep[k]);
    // The map as --map measures it, for its time a round.
    std::vector<kaltor_map_result> only;
    ASSERT_EQ(kaltor_map_measure_rounds(cpus, rounds, &only, &secs), 0);
    parallel_s += secs;
    parallel_rounds += static_cast<int>(rounds.size());
  }
  // A pair's parallel and serial figures are compared where they were
  // taken together: the median of its ratios, one a repetition.
  double worst = 0;
  int off = 0;
  printf("pair     parallel   serial  (medians, ns)  median ratio\n");
  for (int i = 0; i < n; i++)
    for (int j = i + 1; j < n; j++) {
      const double a = kaltor_map_median(par[i * n + j]), b = kaltor_map_median(ser[i * n + j]);
      const double ratio = kaltor_map_median(ratios[i * n + j]);
      worst = std::max(worst, std::fabs(ratio - 1));
      off += std::fabs(ratio - 1) > 0.10;
      printf("%3d-%-3d %8.1f %8.1f %22.3f%s\n", cpus[i], cpus[j], a, b, ratio,
             std::fabs(ratio - 1) > 0.10 ? "  more than 10 % apart" : "");
      EXPECT_LE(std::fabs(ratio - 1), 0.10) << cpus[i] << "-" << cpus[j];
    }
  printf(
      "%d CPUs, %d repetitions: largest difference %.1f %%, %d of %d pairs beyond 10 %%; "
      "the map (%d rounds) took %.3f s, %.2f ms a round\n",
      n, repeats, 100 * worst, off, n * (n - 1) / 2, static_cast<int>(rounds.size()),
      parallel_s / repeats, 1000 * parallel_s / parallel_rounds);
}

// ---------------------------------------------------------------------------
// The built binary.

TEST(MapRun, AloneOnTwoCpus) {
  const std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  temp_dir dir;
  const std::string svg = dir.path + "/two.svg";
  const run_result r = run_kaltor({"-j", "--map", "--map-svg", svg, "-o", test_cpu_item(cpus)});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<test_json> map = records(r.out, "map");
  ASSERT_EQ(map.size(), 1u) << r.out;
  std::set<int> ids;
  for (const test_json& c : map[0]["cpus"].items) ids.insert(static_cast<int>(c.number));
  EXPECT_EQ(ids, std::set<int>(cpus.begin(), cpus.end()));
  EXPECT_EQ(map[0]["ns"].items.size(), 2u);
  EXPECT_GT(map[0]["ns"].items[0].items[1].number, 0);
  // The map and nothing else: no case ran, no summary.
  EXPECT_TRUE(records(r.out, "case").empty());
  EXPECT_TRUE(records(r.out, "summary").empty());
  EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{"two.svg"});
  if (have_python3()) {
    EXPECT_EQ(check_svg(svg).rfind("cells 2 outliers  title", 0), 0u) << check_svg(svg);
  }
}

TEST(MapRun, LastStepOfADurationRun) {
  const std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const run_result r = run_kaltor(
      {"--map", "--duration", "0.2", "-o", test_cpu_item(cpus) + ",method=IOCacheCoherency"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<test_report> lines = test_reports(r.out);
  int passes_done = -1, last_step = -1, head = -1;
  for (size_t k = 0; k < lines.size(); k++) {
    if (lines[k].number == MSG_PASSES_DONE) passes_done = static_cast<int>(k);
    if (lines[k].number == MSG_MAP_LAST_STEP) last_step = static_cast<int>(k);
    if (lines[k].number == MSG_MAP_HEAD) head = static_cast<int>(k);
  }
  EXPECT_GE(passes_done, 0) << r.out;
  EXPECT_GT(last_step, passes_done) << r.out;
  EXPECT_GT(head, last_step) << r.out;
}

TEST(MapRun, RefusedBeforeAnythingRuns) {
  const std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  temp_dir dir;
  const struct {
    std::vector<std::string> args;
    int status;
    int report;
  } kCases[] = {
      {{"--map-svg", dir.path + "/missing/x.svg"}, 2, MSG_MAP_SVG_BAD},
      {{"--map-svg", dir.path}, 2, MSG_MAP_SVG_BAD},
      {{"--map", "--selftest"}, 2, MSG_MAP_SELFTEST},
      {{"--map", "-o", "M=" + std::to_string(cpus[0])}, 3, MSG_ONE_CPU_SELECTED},
  };
  for (const auto& c : kCases) {
    const run_result r = run_kaltor(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(test_count_reports(r.out, c.report), 1) << r.out;
    EXPECT_EQ(test_count_reports(r.out, MSG_MAP_HEAD), 0) << r.out;
    EXPECT_TRUE(dir_entries(dir.path).empty()) << r.out;
  }
}

}  // namespace
