// The device-information tree: built from a fixture sysfs directory, from
// this machine's sysfs, from sysconf when there are no cache directories,
// and from a tree the test builds itself.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform.h"

namespace {

// Owned copy of one property. The bytes are copied out of the library's buffer so they can still
// be read after di_fini, and they stay raw: strings keep their NULs and integers their byte order.
struct prop_copy {
  std::string name;
  std::vector<unsigned char> data;
};
// Properties stay in the order the property walk gave them, so a test can check order as well as
// content.
struct node_copy {
  std::string name;  // "<null>" for a node without a name
  std::vector<prop_copy> props;
};

// Visitor for di_walk_node; arg must point to a vector of node_copy. Nodes are appended as they
// are visited, so an index into the result is the position in the walk, with the root at 0.
int collect(di_node_t n, void* arg) {
  auto* out = static_cast<std::vector<node_copy>*>(arg);
  node_copy c;
  const char* name = di_node_name(n);
  c.name = name != nullptr ? name : "<null>";
  di_prom_handle_t h = di_prom_init();
  // DI_PROM_PROP_NIL plays two parts: passed in, it asks for the node's first property; returned,
  // it ends the list.
  for (di_prom_prop_t p = di_prom_prop_next(h, n, DI_PROM_PROP_NIL); p != DI_PROM_PROP_NIL;
       p = di_prom_prop_next(h, n, p)) {
    unsigned char* data = nullptr;
    int len = di_prom_prop_data(p, &data);
    prop_copy pc;
    pc.name = di_prom_prop_name(p);
    // A length of zero or less leaves data empty, but the property is still recorded, so "present
    // without a value" stays distinct from "absent".
    if (len > 0) pc.data.assign(data, data + len);
    c.props.push_back(pc);
  }
  di_prom_fini(h);
  out->push_back(c);
  return DI_WALK_CONTINUE;
}

// Copies the whole tree and releases it before returning. A failed di_init gives an empty vector,
// which is why callers assert the size before they index.
std::vector<node_copy> snapshot() {
  std::vector<node_copy> out;
  di_node_t root = di_init("/", DINFOCPYALL);
  if (root == DI_NODE_NIL) return out;
  di_walk_node(root, DI_WALK_CLDFIRST, &out, collect);
  di_fini(root);
  return out;
}

// Returns the first property of that name, or nullptr. The pointer refers into n, so n must
// outlive it and its props must not change.
const prop_copy* find(const node_copy& n, const std::string& name) {
  for (const prop_copy& p : n.props)
    if (p.name == name) return &p;
  return nullptr;
}

// Decodes the first four bytes, most significant first: {0, 0x20, 0, 0} is 0x20 << 16 = 2097152.
// An absent or shorter property gives -1, which no decoded value can equal because the top byte is
// widened before its shift.
long long int_of(const node_copy& n, const std::string& name) {
  const prop_copy* p = find(n, name);
  if (p == nullptr || p->data.size() < 4) return -1;
  return (static_cast<long long>(p->data[0]) << 24) | (p->data[1] << 16) | (p->data[2] << 8) |
         p->data[3];
}

// Returns all the bytes, terminating NULs included, so expected strings must be built with an
// explicit length.
std::string text_of(const node_copy& n, const std::string& name) {
  const prop_copy* p = find(n, name);
  if (p == nullptr) return "<absent>";
  return std::string(p->data.begin(), p->data.end());
}

std::vector<std::string> names_of(const node_copy& n) {
  std::vector<std::string> v;
  for (const prop_copy& p : n.props) v.push_back(p.name);
  return v;
}

class DevInfo : public ::testing::Test {
 protected:
  // The sysfs root and the injected failures outlast a single test. Resetting them here, which
  // also happens after a failed assertion or a skip, keeps one test's setup out of the next.
  void TearDown() override {
    di_set_sysfs_root(nullptr);
    di_test_fail_init(0, 0);
  }
};

const std::string kFixtures = KALTOR_FIXTURES;

TEST_F(DevInfo, FixtureTreeHasOneCpuNodePerCpuDirectory) {
  di_set_sysfs_root((kFixtures + "/sysfs-basic").c_str());
  std::vector<node_copy> t = snapshot();
  ASSERT_EQ(t.size(), 4u);  // the root and cpu0..cpu2 (cpufreq is not a CPU)
  // Starts at 1 because t[0] is the root; the node at index i must therefore carry cpuid i - 1.
  for (size_t i = 1; i < t.size(); ++i) {
    EXPECT_EQ(t[i].name, "cpu");
    EXPECT_EQ(int_of(t[i], "cpuid"), static_cast<long long>(i - 1));
  }
  const std::vector<std::string> order = {
      "name",           "compatible",          "cpuid",
      "l1-dcache-size", "l1-dcache-line-size", "l1-dcache-associativity",
      "l1-icache-size", "l1-icache-line-size", "l1-icache-associativity",
      "l2-cache-size",  "l2-cache-line-size",  "l2-cache-associativity",
      "l3-cache-size",  "l3-cache-line-size",  "l3-cache-associativity"};
  EXPECT_EQ(names_of(t[1]), order);
  // The length 4 counts the terminator. Without it the string constructor would stop at the NUL
  // and the comparison would fail.
  EXPECT_EQ(text_of(t[1], "name"), std::string("cpu\0", 4));
  EXPECT_EQ(text_of(t[1], "compatible"), std::string("Fixture CPU Model A @ 3.00GHz\0", 30));
  EXPECT_EQ(text_of(t[2], "compatible"), std::string("Fixture CPU Model B @ 3.10GHz\0", 30));
  // The cpuid integer is four bytes, most significant first.
  EXPECT_EQ(find(t[2], "cpuid")->data, (std::vector<unsigned char>{0, 0, 0, 1}));
  EXPECT_EQ(int_of(t[1], "l1-dcache-size"), 48 * 1024);
  EXPECT_EQ(int_of(t[1], "l1-dcache-associativity"), 12);
  EXPECT_EQ(int_of(t[1], "l1-icache-size"), 32 * 1024);
  EXPECT_EQ(int_of(t[1], "l2-cache-size"), 1024 * 1024);
  EXPECT_EQ(int_of(t[2], "l2-cache-size"), 2048 * 1024);
  EXPECT_EQ(find(t[2], "l2-cache-size")->data, (std::vector<unsigned char>{0, 0x20, 0, 0}));
  EXPECT_EQ(int_of(t[2], "l2-cache-line-size"), 128);
  EXPECT_EQ(int_of(t[2], "l2-cache-associativity"), 16);
  EXPECT_EQ(int_of(t[3], "l3-cache-size"), 32768LL * 1024);
}

TEST_F(DevInfo, FixtureProcessorStatesComeFromTheFixture) {
  di_set_sysfs_root((kFixtures + "/sysfs-basic").c_str());
  EXPECT_EQ(p_online(0, P_STATUS), P_ONLINE);   // no online file, as cpu0 often has none
  EXPECT_EQ(p_online(1, P_STATUS), P_ONLINE);   // online reads 1
  EXPECT_EQ(p_online(2, P_STATUS), P_OFFLINE);  // online reads 0
  errno = 0;
  EXPECT_EQ(p_online(3, P_STATUS), -1);  // no such CPU in this tree
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(DevInfo, NoCacheDirectoriesFallsBackToSysconf) {
  di_set_sysfs_root((kFixtures + "/sysfs-nocache").c_str());
  std::vector<node_copy> t = snapshot();
  ASSERT_EQ(t.size(), 3u);
  // No cpuinfo in this fixture: no compatible property.
  EXPECT_EQ(text_of(t[1], "compatible"), "<absent>");
  struct {
    const char* prop;
    int sc;
  } cases[] = {
      {"l1-dcache-size", _SC_LEVEL1_DCACHE_SIZE},
      {"l1-dcache-line-size", _SC_LEVEL1_DCACHE_LINESIZE},
      {"l1-dcache-associativity", _SC_LEVEL1_DCACHE_ASSOC},
      {"l1-icache-size", _SC_LEVEL1_ICACHE_SIZE},
      {"l1-icache-line-size", _SC_LEVEL1_ICACHE_LINESIZE},
      {"l1-icache-associativity", _SC_LEVEL1_ICACHE_ASSOC},
      {"l2-cache-size", _SC_LEVEL2_CACHE_SIZE},
      {"l2-cache-line-size", _SC_LEVEL2_CACHE_LINESIZE},
      {"l2-cache-associativity", _SC_LEVEL2_CACHE_ASSOC},
  };
  // sysconf gives zero or a negative number when it has no value for a cache parameter. The tree
  // must then omit the property, not publish a zero.
  for (auto& c : cases) {
    long v = sysconf(c.sc);
    if (v > 0) {
      EXPECT_EQ(int_of(t[2], c.prop), v) << c.prop;
    } else {
      EXPECT_EQ(find(t[2], c.prop), nullptr) << c.prop << " has no value and must be absent";
    }
  }
}

TEST_F(DevInfo, MissingRootFailsWithErrno) {
  di_set_sysfs_root("/nonexistent/kaltor-sysfs");
  errno = 0;
  EXPECT_EQ(di_init("/", DINFOCPYALL), DI_NODE_NIL);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // The root set above is still missing, yet the error is now EINVAL: a path other than "/" is
  // refused whatever the state of the root.
  EXPECT_EQ(di_init("/devices", DINFOCPYALL), DI_NODE_NIL);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(DevInfo, InjectedFailures) {
  // The first argument is the errno di_init fails with, the second the one for di_prom_init; zero
  // lets that call through.
  di_test_fail_init(ENOMEM, 0);
  errno = 0;
  EXPECT_EQ(di_init("/", DINFOCPYALL), DI_NODE_NIL);
  EXPECT_EQ(errno, ENOMEM);
  di_test_fail_init(0, EACCES);
  EXPECT_EQ(di_prom_init(), DI_PROM_HANDLE_NIL);
  EXPECT_EQ(errno, EACCES);
  di_test_fail_init(0, 0);
  EXPECT_NE(di_prom_init(), DI_PROM_HANDLE_NIL);
}

// This machine: the L2 size the tree reports is the one sysfs publishes.
TEST_F(DevInfo, ThisMachineL2MatchesSysfs) {
  std::vector<node_copy> t = snapshot();
  long cpus = sysconf(_SC_NPROCESSORS_CONF);
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(static_cast<long>(t.size() - 1), cpus);
  EXPECT_EQ(int_of(t[1], "cpuid"), 0);
  std::string dir = "/sys/devices/system/cpu/cpu0/cache/index2/";
  std::ifstream level(dir + "level"), size(dir + "size");
  int lv = 0;
  std::string sz;
  // The index2 directory need not describe a level 2 cache, so its level is read first. A missing
  // file makes the extraction fail and leads to the skip too.
  if (!(level >> lv) || lv != 2 || !(size >> sz)) {
    GTEST_SKIP() << "this machine publishes no L2 at cache/index2";
  }
  // stoll stops at the unit letter: "2048K" gives 2048, then times 1024 is 2097152 bytes.
  long long want = std::stoll(sz);
  if (sz.back() == 'K') want *= 1024;
  if (sz.back() == 'M') want *= 1024 * 1024;
  EXPECT_EQ(int_of(t[1], "l2-cache-size"), want) << "sysfs says " << sz;
  EXPECT_NE(text_of(t[1], "compatible"), "<absent>");
}

// ---------------------------------------------------------------------------
// A tree of the test's own.

TEST_F(DevInfo, BuiltTreeKeepsNodesPropertiesAndOrder) {
  // Order matters in this block: a property goes to the node added last, so portid to short all
  // belong to cpu. add_child nests under cpus, and the next add_node returns to the level below
  // the root.
  di_test_begin();
  di_test_add_node("cpus");
  di_test_add_child("cpu");
  di_test_add_int_prop("portid", 0x01020304u);
  const char* list[] = {"A", "B"};
  di_test_add_strings_prop("compatible", list, 2);
  di_test_add_prop("empty", nullptr, 0);
  const unsigned char raw[3] = {9, 8, 7};
  // Three bytes are too few for int_of, which would report -1, so the size is checked below
  // instead.
  di_test_add_prop("short", raw, 3);
  di_test_add_node(nullptr);
  di_test_add_node("memory");
  di_test_add_string_prop("name", "memory");
  di_test_end();

  for (int load = 0; load < 2; ++load) {  // every di_init gives a fresh copy
    std::vector<node_copy> t = snapshot();
    ASSERT_EQ(t.size(), 5u);
    // Children before siblings: root, cpus, cpus/cpu, <null>, memory.
    EXPECT_EQ(t[1].name, "cpus");
    EXPECT_EQ(t[2].name, "cpu");
    EXPECT_EQ(t[3].name, "<null>");
    EXPECT_EQ(t[4].name, "memory");
    EXPECT_EQ(names_of(t[2]), (std::vector<std::string>{"portid", "compatible", "empty", "short"}));
    EXPECT_EQ(find(t[2], "portid")->data, (std::vector<unsigned char>{1, 2, 3, 4}));
    EXPECT_EQ(text_of(t[2], "compatible"), std::string("A\0B\0", 4));
    EXPECT_TRUE(find(t[2], "empty")->data.empty());
    EXPECT_EQ(find(t[2], "short")->data.size(), 3u);
    EXPECT_EQ(text_of(t[4], "name"), std::string("memory\0", 7));
  }
  // A sysfs root replaces the built tree again.
  di_set_sysfs_root((kFixtures + "/sysfs-basic").c_str());
  EXPECT_EQ(snapshot().size(), 4u);
}

// Counts visits through arg and ends the walk on the second: the counter goes to 1 and continues,
// then to 2 and terminates.
int stop_at_second(di_node_t, void* arg) {
  int* seen = static_cast<int*>(arg);
  return ++*seen == 2 ? DI_WALK_TERMINATE : DI_WALK_CONTINUE;
}

TEST_F(DevInfo, WalkStopsWhenTheVisitorSaysSoAndPropertyWalkStaysInItsNode) {
  di_test_begin();
  di_test_add_node("cpu");
  di_test_add_int_prop("cpuid", 1);
  di_test_add_node("cpu");
  di_test_add_int_prop("cpuid", 2);
  di_test_end();
  di_node_t root = di_init("/", DINFOCPYALL);
  ASSERT_NE(root, DI_NODE_NIL);
  int seen = 0;
  // Stopping early still counts as success, so the walk returns 0. Had the stop been ignored, seen
  // would be 3: the root and two CPUs.
  EXPECT_EQ(di_walk_node(root, DI_WALK_CLDFIRST, &seen, stop_at_second), 0);
  EXPECT_EQ(seen, 2);

  // Find the two CPU nodes, then hand a property of one as the previous
  // property of the other: not a property of that node.
  std::vector<di_node_t> nodes;
  // These handles point into the tree itself, not into copies, so they are used only before
  // di_fini below.
  di_walk_node(root, DI_WALK_CLDFIRST, &nodes, [](di_node_t n, void* a) {
    static_cast<std::vector<di_node_t>*>(a)->push_back(n);
    return DI_WALK_CONTINUE;
  });
  ASSERT_EQ(nodes.size(), 3u);
  di_prom_handle_t h = di_prom_init();
  di_prom_prop_t p1 = di_prom_prop_next(h, nodes[1], DI_PROM_PROP_NIL);
  ASSERT_NE(p1, DI_PROM_PROP_NIL);
  EXPECT_EQ(di_prom_prop_next(h, nodes[1], p1), DI_PROM_PROP_NIL);  // its only one
  // p1 belongs to nodes[1]. Asking nodes[2] to continue from it must end the list, not yield a
  // property of either node.
  EXPECT_EQ(di_prom_prop_next(h, nodes[2], p1), DI_PROM_PROP_NIL);
  EXPECT_EQ(di_prom_prop_next(h, nodes[0], DI_PROM_PROP_NIL), DI_PROM_PROP_NIL);  // root: none
  di_prom_fini(h);
  di_fini(root);
}

}  // namespace
