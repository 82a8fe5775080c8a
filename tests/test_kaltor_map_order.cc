// The map in measured order: fixture matrices whose bands hide groups from
// the topology (a virtual machine's) come out in blocks, a machine whose
// bands follow its topology keeps its topology order, and the text matrix,
// the record and the block lines all follow the order; --map-order on the
// command line, a bad value refused.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kaltor_msg.h"
#include "run/map/analysis.h"
#include "run/map/map.h"
#include "run/map/model.h"
#include "run/map/order.h"
#include "run/map/output.h"
#include "test_json.h"
#include "test_kaltor_util.h"
#include "test_results_support.h"

namespace {

double jitter(int i, int j) { return ((i * 7 + j * 3) % 5) - 2 + 0.1 * ((i + j) % 3); }

// n CPUs with ids 10, 11, ... behind one L3, ns(a, b) between CPU indices.
kaltor_map_matrix one_l3(int n, double (*ns)(int, int)) {
  std::vector<platform_cpu_place> p;
  for (int i = 0; i < n; i++) p.push_back({10 + i, 0, 0, i, i});
  kaltor_map_matrix m;
  kaltor_map_matrix_init(&m, p);
  m.round_trips = 9632;
  for (int i = 0; i < n; i++)
    for (int j = i + 1; j < n; j++)
      if (const double v = ns(i, j); !std::isnan(v)) kaltor_map_set(&m, i, j, v, 1.5);
  return m;
}

// A virtual machine's 15 CPUs: those of the same residue mod 3 share a host
// core's L3 (about 50 ns), the others not (about 228 ns); CPUs 2 and 9 are
// far off and one pair was not measured.
double vm_ns(int i, int j) {
  if (i == 4 && j == 13) return NAN;
  if (i == 2 && j == 9) return 900;
  return (i % 3 == j % 3 ? 50 : 228) + jitter(i, j);
}

std::vector<int> ids_in_order(const kaltor_map_matrix& m) {
  std::vector<int> ids;
  for (int i = 0; i < m.n; i++) ids.push_back(m.cpu(i));
  return ids;
}

TEST(MapOrder, HiddenGroupsComeOutAsBlocks) {
  const kaltor_map_matrix m = one_l3(15, vm_ns);
  const kaltor_map_matrix r = kaltor_map_in_measured_order(m, kaltor_map_analyse(m));
  EXPECT_EQ(r.order, KALTOR_MAP_ORDER_MEASURED);
  EXPECT_EQ(ids_in_order(r),
            (std::vector<int>{10, 13, 16, 19, 22, 11, 14, 17, 20, 23, 12, 15, 18, 21, 24}));
  // Two levels: three blocks of the fast band, then one of all.
  ASSERT_EQ(r.blocks.size(), 2u);
  EXPECT_EQ(r.blocks[0].of,
            (std::vector<int>{0, 0, 0, 0, 0, 5, 5, 5, 5, 5, 10, 10, 10, 10, 10}));
  EXPECT_LT(r.blocks[0].up_to_ns, 60);
  EXPECT_EQ(r.blocks[1].of, std::vector<int>(15, 0));
  // Every figure moved with its pair: a pair's time is the fixture's for
  // the same two CPUs, the one not measured included.
  for (int a = 0; a < 15; a++)
    for (int b = 0; b < 15; b++) {
      if (a == b) continue;
      const int i = std::min(r.cpu(a), r.cpu(b)) - 10, j = std::max(r.cpu(a), r.cpu(b)) - 10;
      const double want = vm_ns(i, j);
      if (std::isnan(want))
        EXPECT_FALSE(std::isfinite(r.at(a, b)));
      else
        EXPECT_EQ(r.at(a, b), want) << r.cpu(a) << "-" << r.cpu(b);
    }
  // The analysis of the reordered map finds the same.
  const kaltor_map_findings f0 = kaltor_map_analyse(m), f1 = kaltor_map_analyse(r);
  EXPECT_EQ(f1.groups[0].bands.size(), f0.groups[0].bands.size());
  ASSERT_EQ(f1.outliers.size(), 1u);
  EXPECT_EQ(r.cpu(f1.outliers[0].i) + r.cpu(f1.outliers[0].j), 12 + 19);
}

TEST(MapOrder, BandsThatFollowTheTopologyKeepItsOrder) {
  // Two packages of two L3s of two cores with SMT siblings, in topology
  // order: the bands (12, 40, 95, 180 ns) are the topology's own.
  std::vector<platform_cpu_place> p;
  for (int c = 0; c < 16; c++) p.push_back({c, c / 8, c / 4, c / 2, c / 2});
  kaltor_map_matrix m;
  kaltor_map_matrix_init(&m, p);
  for (int i = 0; i < 16; i++)
    for (int j = i + 1; j < 16; j++) {
      const int s = kaltor_map_share_of(p[i], p[j]);
      const double ns = s == KALTOR_MAP_SMT       ? 12
                        : s == KALTOR_MAP_L3      ? 40
                        : s == KALTOR_MAP_PACKAGE ? 95
                                                  : 180;
      kaltor_map_set(&m, i, j, ns + jitter(i, j) / 8, 0.3);
    }
  const kaltor_map_matrix r = kaltor_map_in_measured_order(m, kaltor_map_analyse(m));
  EXPECT_EQ(ids_in_order(r), ids_in_order(m));
  EXPECT_EQ(r.blocks.size(), 4u) << "cores, L3s, packages, all";
}

TEST(MapOrder, ReportTextAndRecordFollowTheOrder) {
  test_name = "kaltor";
  kaltor_map_reset_for_test();
  const kaltor_map_matrix m = one_l3(15, vm_ns);
  const kaltor_map_matrix r = kaltor_map_in_measured_order(m, kaltor_map_analyse(m));
  std::string out;
  {
    test_capture cap(ZEL_LEVEL_DEFAULT);
    zel_set_json(true);
    kaltor_map_report(r, 0);
    zel_set_json(false);
    out = cap.text();
  }
  std::vector<test_json> maps;
  std::vector<std::string> blocks;
  std::string header;
  for (const std::string& l : lines_of(out)) {
    test_json j;
    if (!test_json_parse(l, j)) continue;
    if (j["record"].text == "map") maps.push_back(j);
    if (j["number"].number == MSG_MAP_BLOCKS) blocks.push_back(j["text"].text);
    if (j["number"].number == MSG_MAP_ROW && header.empty()) header = j["text"].text;
  }
  ASSERT_EQ(maps.size(), 1u) << out;
  EXPECT_EQ(maps[0]["order"].text, "measured");
  EXPECT_EQ(ints_of(maps[0]["cpus"]), ids_in_order(r));
  EXPECT_NEAR(maps[0]["ns"].items[0].items[1].number, r.at(0, 1), 0.051);
  EXPECT_NEAR(maps[0]["ns"].items[4].items[5].number, r.at(4, 5), 0.051);
  ASSERT_EQ(blocks.size(), 2u) << out;
  EXPECT_NE(blocks[0].find("3 blocks of CPUs joined by pairs within"), std::string::npos);
  EXPECT_NE(blocks[0].find(": 10,13,16,19,22 | 11,14,17,20,23 | 12,15,18,21,24"),
            std::string::npos)
      << blocks[0];
  EXPECT_NE(blocks[1].find("one block of CPUs joined by pairs within"), std::string::npos);
  EXPECT_EQ(header.substr(header.find('|') + 1, 12), "  10  13  16") << header;
  // In topology order: the record says so and no block lines.
  kaltor_map_reset_for_test();
  test_capture cap(ZEL_LEVEL_DEFAULT);
  zel_set_json(true);
  kaltor_map_report(m, 0);
  zel_set_json(false);
  EXPECT_EQ(cap.text().find("\"number\":" + std::to_string(MSG_MAP_BLOCKS)), std::string::npos);
  EXPECT_NE(cap.text().find("\"order\":\"topology\""), std::string::npos);
  kaltor_map_reset_for_test();
}

TEST(MapOrderRun, MeasuredOnTwoCpusAndABadValueRefused) {
  const std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const run_out r = run_binary({"-j", "--map-order", "measured", "-o", test_cpu_item(cpus)});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<test_json> recs = parse_records(r.out);
  const std::vector<const test_json*> maps = records_named(recs, "map");
  ASSERT_EQ(maps.size(), 1u) << r.out;
  EXPECT_EQ((*maps[0])["order"].text, "measured");
  for (const char* bad : {"bogus", "", "Measured"}) {
    const run_out b = run_binary({"--map-order", bad, "-o", test_cpu_item(cpus)});
    EXPECT_EQ(b.status, 2) << b.out;
    EXPECT_EQ(test_count_reports(b.out, MSG_MAP_ORDER_BAD), 1) << b.out;
    EXPECT_EQ(test_count_reports(b.out, MSG_MAP_HEAD), 0) << b.out;
  }
}

}  // namespace
