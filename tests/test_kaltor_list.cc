// The reference side of the command line: the compact CPU lists, the
// listing of the matrix (-l) against the matrix that runs, and the expected
// times of the methods.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "run/kaltor_list.h"
#include "test_kaltor_util.h"

namespace {

// A fake machine whose online CPUs are 0, 1, 4 and 5.
class KaltorListing : public ::testing::Test {
 protected:
  void SetUp() override {
    kaltor_init();
    driver_install_tree({0, 1, 2, 4, 5}, {0, 1, 4, 5});
  }
  void TearDown() override { driver_use_real_tree(); }
};

TEST(KaltorCpuList, CompactInSelectionOrder) {
  const struct {
    std::vector<int> ids;
    int size;
    const char* text;
  } cases[] = {
      {{}, 64, ""},
      {{7}, 64, "7"},
      {{0, 1, 2, 3}, 64, "0-3"},
      {{0, 1, 2, 5, 7, 8}, 64, "0-2,5,7-8"},
      {{3, 2}, 64, "3,2"},  // ordinals kept: CPU 3 is ordinal 0
      {{4, 5, 0, 1}, 64, "4-5,0-1"},
      {{0, 2, 4, 6, 8, 10}, 10, "0,2,4..."},  // cut where it does not fit
  };
  for (const auto& c : cases) {
    char out[64];
    memset(out, 'x', sizeof out);
    EXPECT_STREQ(kaltor_cpu_list_text(c.ids.data(), static_cast<int>(c.ids.size()), out, c.size),
                 c.text);
  }
  std::vector<int> big;
  for (int i = 0; i < 64; i++) big.push_back(i);
  for (int i = 128; i < 192; i++) big.push_back(i);
  char out[64];
  EXPECT_STREQ(kaltor_cpu_list_text(big.data(), static_cast<int>(big.size()), out, sizeof out),
               "0-63,128-191");
}

// The listing is the matrix that runs: every class, method and case of
// mp_tstmatrix, in order, each method with its needs and its selection.
TEST_F(KaltorListing, NamesEveryNodeOfTheMatrixWithItsNeeds) {
  std::string s = "M=4+5+0,method=CPUXCall+SharedMemory";
  ASSERT_EQ(kaltor_process_args(s.data()), 1);
  test_capture cap(ZEL_LEVEL_QUIET);  // shown at every level, as the usage is
  kaltor_list_matrix();
  const std::string out = cap.text();
  EXPECT_NE(out.find("on 3 selected CPUs (4-5,0)"), std::string::npos) << out;
  size_t pos = 0;
  for (int k = 0; k < mp_tstmatrix.nchildren; k++) {
    const mp_node& cls = mp_classes[k];
    pos = out.find(std::string("Class ") + std::to_string(k) + ": " + cls.name + " (method=" +
                       mp_class_keyword(k) + ")",
                   pos);
    ASSERT_NE(pos, std::string::npos) << cls.name << "\n" << out;
    for (int i = 0; i < cls.nchildren; i++) {
      const mp_node& m = cls.children.nodes[i];
      SCOPED_TRACE(m.name);
      // Every method of the matrix has its needs in the table.
      const kaltor_method_needs* needs = kaltor_method_needs_of(m.name);
      ASSERT_NE(needs, nullptr);
      EXPECT_GE(needs->min_cpus, 2);
      const bool selected = k == 0 || k == 3;
      pos = out.find(std::string("Method ") + std::to_string(i) + ": " + m.name +
                         (selected ? " [selected]" : " [not selected]"),
                     pos);
      ASSERT_NE(pos, std::string::npos) << out;
      for (const char* what : {"    CPUs: at least ", "    root: ", "    time: "}) {
        size_t p = out.find(what, pos);
        ASSERT_NE(p, std::string::npos) << what;
        pos = p;
      }
      for (int c = 0; c < m.nchildren; c++) {
        pos = out.find(std::string("Case: ") + m.children.cases[c].name, pos);
        ASSERT_NE(pos, std::string::npos) << m.children.cases[c].name;
      }
    }
  }
  // 3 CPUs: the signal method plays 2 x 3 stages; munmap 240 s; shm 4 s.
  EXPECT_NE(out.find("Selected: 3 methods; expected time about 259 s"), std::string::npos)
      << out;
  // Every line is reference text (type 6): nothing ran, nothing failed.
  for (const test_report& r : test_reports(out)) EXPECT_EQ(r.type, "USAGE") << r.text;
}

TEST(KaltorListTimes, ExpectedSecondsOnASelection) {
  const struct {
    const char* method;
    int n;
    double seconds;
  } cases[] = {
      {"MP Xcall Inter-LWP Signal Method", 2, 5},     // 2 stages
      {"MP Xcall Inter-LWP Signal Method", 3, 15},    // rounded up to 4: 6 stages
      {"MP Xcall Inter-LWP Signal Method", 15, 75},   // 30 stages
      {"MP Xcall munmap Method", 2, 240},
      {"MP Xcall munmap Method", 384, 240},
      {"no such method", 4, -1},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(kaltor_expected_seconds(c.method, c.n), c.seconds) << c.method << " " << c.n;
}

}  // namespace
