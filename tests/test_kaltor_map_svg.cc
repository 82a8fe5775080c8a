// The heat map's layout, read back from the file by tests/svg_boxes.py: for
// maps of 2, 15 and 384 CPUs (fixture matrices: one band, the two hidden
// bands of a virtual machine with a pair not measured and an outlier, two
// packages with many outliers), every text, swatch and the matrix inside
// the picture and apart from each other, and the diagonal and a pair not
// measured drawn as the legend says. The checker itself is shown to catch
// such faults on small hand-made pictures.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "run/map/analysis.h"
#include "run/map/model.h"
#include "run/map/svg.h"

namespace {

const std::string kChecker = std::string(KALTOR_FIXTURES) + "/../svg_boxes.py";

bool have_python3() { return system("python3 -c 'import xml.etree.ElementTree' 2>/dev/null") == 0; }

struct checked {
  int status;
  std::string out;
};

// svg_boxes.py on the text of a picture.
checked check_picture(const std::string& svg) {
  char dir[] = "/tmp/kaltor_svg_XXXXXX";
  if (mkdtemp(dir) == nullptr) return {-1, "mkdtemp failed"};
  const std::string path = std::string(dir) + "/map.svg";
  std::ofstream(path) << svg;
  checked c{-1, ""};
  FILE* p = popen(("python3 " + kChecker + " " + path + " 2>&1").c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) c.out.append(buf, k);
    const int st = pclose(p);
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  unlink(path.c_str());
  rmdir(dir);
  return c;
}

kaltor_map_matrix matrix_of(const std::vector<platform_cpu_place>& places) {
  kaltor_map_matrix m;
  kaltor_map_matrix_init(&m, places);
  m.round_trips = 9632;
  m.rounds = m.n % 2 ? m.n : m.n - 1;
  return m;
}

double jitter(int i, int j) { return ((i * 7 + j * 3) % 5) - 2 + 0.1 * ((i + j) % 3); }

// Two CPUs, one pair.
kaltor_map_matrix two_cpus() {
  kaltor_map_matrix m = matrix_of({{0, 0, 0, 0, 0}, {1, 0, 0, 1, 1}});
  kaltor_map_set(&m, 0, 1, 43.2, 0.4);
  return m;
}

// A virtual machine of 15 CPUs that says one L3 for all: CPUs of the same
// parity hand off in about 50 ns, others in about 228 ns; one pair was not
// measured and one takes 900 ns.
kaltor_map_matrix fifteen_cpus() {
  std::vector<platform_cpu_place> p;
  for (int i = 0; i < 15; i++) p.push_back({i, 0, 0, i, i});
  kaltor_map_matrix m = matrix_of(p);
  for (int i = 0; i < 15; i++)
    for (int j = i + 1; j < 15; j++) {
      if (i == 3 && j == 11) continue;
      const double ns = i == 1 && j == 6 ? 900 : (i % 2 == j % 2 ? 50 : 228) + jitter(i, j);
      kaltor_map_set(&m, i, j, ns, 1.5);
    }
  return m;
}

// Two packages of 192 CPUs, an L3 for every 8 and SMT siblings k and k +
// 192; a few pairs not measured and thirty far off (more than the footer
// names).
kaltor_map_matrix cpus_384() {
  std::vector<platform_cpu_place> p;
  for (int c = 0; c < 384; c++) {
    const int core = c % 192;
    p.push_back({c, core / 96, core / 8, core, core});
  }
  kaltor_map_topology_order(&p);
  kaltor_map_matrix m = matrix_of(p);
  for (int i = 0; i < 384; i++)
    for (int j = i + 1; j < 384; j++) {
      if (i == 7 && j % 50 == 0) continue;
      const int share = kaltor_map_share_of(m.places[i], m.places[j]);
      double ns = share == KALTOR_MAP_SMT       ? 12
                  : share == KALTOR_MAP_L3      ? 38
                  : share == KALTOR_MAP_PACKAGE ? 95
                                                : 180;
      ns += jitter(i, j) / 4;
      if (i < 30 && j == 383 - i) ns = 2500 + i;
      kaltor_map_set(&m, i, j, ns, 0.5);
    }
  return m;
}

TEST(MapSvgLayout, BoxesInsideAndApartFor2And15And384Cpus) {
  if (!have_python3()) GTEST_SKIP() << "python3 with xml.etree is not installed";
  const struct {
    const char* what;
    kaltor_map_matrix m;
    const char* host;
  } kMaps[] = {
      {"2 CPUs", two_cpus(), "vm"},
      {"15 CPUs", fifteen_cpus(), "a-rather-long-host-name-of-rack-17.example.org"},
      {"384 CPUs", cpus_384(), "big"},
  };
  for (const auto& c : kMaps) {
    const kaltor_map_findings f = kaltor_map_analyse(c.m);
    const std::string svg = kaltor_map_svg(c.m, f, c.host, "2027-01-04 10:00 UTC");
    const checked r = check_picture(svg);
    EXPECT_EQ(r.status, 0) << c.what << ":\n" << r.out;
    EXPECT_EQ(r.out.rfind("ok: ", 0), 0u) << c.what << ":\n" << r.out;
  }
}

TEST(MapSvgLayout, MeasuredOrderBoundariesAndLegendFit) {
  if (!have_python3()) GTEST_SKIP() << "python3 with xml.etree is not installed";
  kaltor_map_matrix m = fifteen_cpus();
  m.order = KALTOR_MAP_ORDER_MEASURED;
  std::vector<int> parity(15), all(15, 0);
  for (int i = 0; i < 15; i++) parity[i] = i % 2;
  m.blocks = {{61, parity}, {240, all}};
  const std::string svg = kaltor_map_svg(m, kaltor_map_analyse(m), "vm", "2027-01-04 10:00 UTC");
  EXPECT_NE(svg.find("in measured order"), std::string::npos);
  EXPECT_NE(svg.find("blocks of pairs within 61 ns"), std::string::npos);
  EXPECT_EQ(svg.find("package boundary"), std::string::npos);
  const checked r = check_picture(svg);
  EXPECT_EQ(r.status, 0) << r.out;
}

// The checker finds what it is there to find: a footer over the legend, a
// title cut by the picture's edge, a diagonal not drawn as its legend entry.
TEST(MapSvgLayout, CheckerCatchesOverlapsCutsAndAWrongDiagonal) {
  if (!have_python3()) GTEST_SKIP() << "python3 with xml.etree is not installed";
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 300 200\">\n"
      "<rect class=\"self\" x=\"20\" y=\"40\" width=\"30\" height=\"30\" fill=\"#ffffff\" "
      "stroke=\"#8c8c8c\"/>\n"
      "<rect class=\"swatch\" data-key=\"unmeasured\" x=\"200\" y=\"40\" width=\"16\" "
      "height=\"16\" fill=\"#e4e4e4\"/>\n";
  const std::string self_ok =
      "<rect class=\"swatch\" data-key=\"self\" x=\"200\" y=\"70\" width=\"16\" height=\"16\" "
      "fill=\"#ffffff\" stroke=\"#8c8c8c\"/>\n";
  const struct {
    std::string body;
    std::string fault;
  } kCases[] = {
      {self_ok + "<text x=\"10\" y=\"20\" font-size=\"16\" font-weight=\"bold\">kaltor hand-off "
                 "map: a host with a long name</text>\n",
       "leaves the picture"},
      {self_ok + "<text x=\"150\" y=\"84\" font-size=\"11\">same L3: 1 pairs</text>\n",
       "swatch self at (200.0 70.0 216.0 86.0) meets text 'same L3: 1 pairs'"},
      {"<rect class=\"swatch\" data-key=\"self\" x=\"200\" y=\"70\" width=\"16\" height=\"16\" "
       "fill=\"#e4e4e4\"/>\n",
       "the diagonal is not drawn as its legend entry"},
  };
  const checked good = check_picture(head + self_ok + "</svg>\n");
  EXPECT_EQ(good.status, 0) << good.out;
  for (const auto& c : kCases) {
    const checked r = check_picture(head + c.body + "</svg>\n");
    EXPECT_EQ(r.status, 1) << c.fault << "\n" << r.out;
    EXPECT_NE(r.out.find(c.fault), std::string::npos) << r.out;
  }
}

}  // namespace
