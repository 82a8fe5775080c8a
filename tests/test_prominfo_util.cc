// The CPU inventory on fake device trees (built node by node, with
// processor states of the test's choosing), on a fixture sysfs directory and
// on this machine; and my_malloc under memory that stays short.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform.h"
#include "prominfo_util.h"
#include "test_support.h"

namespace {

// Ids that fake_p_online reports as offline. SetUp empties it, so a test fills it in its own body,
// before load() asks for the states.
std::set<int> offline_ids;

// Stands in for the processor state call and keeps its error style: -1 with errno EINVAL for
// another flag or a negative id. Any other id counts as online unless it is in offline_ids,
// whether or not the tree has a node for it.
int fake_p_online(int cpu, int flag) {
  if (flag != P_STATUS || cpu < 0) {
    errno = EINVAL;
    return -1;
  }
  return offline_ids.count(cpu) != 0 ? P_OFFLINE : P_ONLINE;
}

// The inventory, the hooks and the device tree source are process-wide, so each test starts from
// an emptied inventory and puts the sources back afterwards. A test builds its tree between
// di_test_begin and di_test_end and only then calls load().
class Inventory : public ::testing::Test {
 protected:
  void SetUp() override {
    prominfo_reset();
    offline_ids.clear();
    platform_set_p_online_hook(fake_p_online);
  }
  void TearDown() override {
    prominfo_reset();
    platform_set_p_online_hook(nullptr);
    prominfo_set_alloc_hook(nullptr);
    prominfo_set_sleep_hook(nullptr);
    di_set_sysfs_root(nullptr);
    // Zero for both errnos means no injected failure; without this the last case of
    // TreeOrPropertyHandleUnavailable would stay armed for the next test.
    di_test_fail_init(0, 0);
  }
  // Load the installed tree, capturing the harness output.
  std::string load() {
    // googletest allows one stdout capture at a time, so load() must not be called inside another
    // capture.
    testing::internal::CaptureStdout();
    zel_cpu_prominfo_get();
    return testing::internal::GetCapturedStdout();
  }
};

// Leaves the new node as the current one: properties added after this call belong to it, and they
// come after its name and cpuid in property order.
void cpu_node(int id) {
  di_test_add_node("cpu");
  di_test_add_string_prop("name", "cpu");
  di_test_add_int_prop("cpuid", static_cast<uint32_t>(id));
}

// Folds the status and the out parameter of the lookup into one pointer: null means not in the
// inventory. Tests compare against null before they read a field.
cpu_cache_info* record(int id) {
  cpu_cache_info* r = nullptr;
  return zel_getcpu_cacheinfo(id, &r) == 0 ? r : nullptr;
}

// Walks one chain from its head, so the returned vector shows the insertion order as well as the
// contents.
std::vector<int> bucket(int b) {
  std::vector<int> ids;
  for (cpu_cache_node* n = glbl_cpu_cache_info[b]; n != nullptr; n = n->next)
    ids.push_back(n->cpuid);
  return ids;
}

// The first two nodes carry both names in opposite orders: 5 then 7 gives 7, and 9 then 10 gives
// 10. Neither a fixed preference for one name nor the first value found would pass both.
TEST_F(Inventory, LastIdPropertyWins) {
  di_test_begin();
  di_test_add_node("cpu");
  di_test_add_int_prop("portid", 5);
  di_test_add_int_prop("cpuid", 7);
  di_test_add_node("cpu");
  di_test_add_int_prop("cpuid", 9);
  di_test_add_int_prop("portid", 10);
  di_test_add_node("cpu");
  di_test_add_int_prop("zib-portid", 12);
  di_test_end();
  load();
  EXPECT_EQ(num_of_cpus, 3);
  EXPECT_NE(record(7), nullptr);
  EXPECT_EQ(record(5), nullptr);
  EXPECT_NE(record(10), nullptr);
  EXPECT_EQ(record(9), nullptr);
  EXPECT_NE(record(12), nullptr);
}

// Every cache property name fills its own field, and only that one.
struct field_case {
  const char* prop;
  // A pointer to member, so that one loop can check any field of a record by table row.
  int cpu_cache_info::*field;
};
// Both the ecache and the l2-cache names lead to the ecache fields. No row leads to an l2cache
// field.
const field_case field_cases[] = {
    {"ecache-size", &cpu_cache_info::ecache_size},
    {"l2-cache-size", &cpu_cache_info::ecache_size},
    {"ecache-line-size", &cpu_cache_info::ecache_line_size},
    {"l2-cache-line-size", &cpu_cache_info::ecache_line_size},
    {"ecache-associativity", &cpu_cache_info::ecache_associativity},
    {"l2-cache-associativity", &cpu_cache_info::ecache_associativity},
    {"dcache-size", &cpu_cache_info::dcache_size},
    {"l1-dcache-size", &cpu_cache_info::dcache_size},
    {"dcache-line-size", &cpu_cache_info::dcache_line_size},
    {"l1-dcache-line-size", &cpu_cache_info::dcache_line_size},
    {"dcache-associativity", &cpu_cache_info::dcache_associativity},
    {"l1-dcache-associativity", &cpu_cache_info::dcache_associativity},
    {"icache-size", &cpu_cache_info::icache_size},
    {"l1-icache-size", &cpu_cache_info::icache_size},
    {"icache-line-size", &cpu_cache_info::icache_line_size},
    {"l1-icache-line-size", &cpu_cache_info::icache_line_size},
    {"icache-associativity", &cpu_cache_info::icache_associativity},
    {"l1-icache-associativity", &cpu_cache_info::icache_associativity},
};
// Holds the l2cache fields too, although no property fills them, so the test also proves that they
// stay 0.
int cpu_cache_info::*const all_fields[] = {
    &cpu_cache_info::ecache_size,       &cpu_cache_info::ecache_line_size,
    &cpu_cache_info::ecache_associativity, &cpu_cache_info::dcache_size,
    &cpu_cache_info::dcache_line_size,  &cpu_cache_info::dcache_associativity,
    &cpu_cache_info::l2cache_size,      &cpu_cache_info::l2cache_line_size,
    &cpu_cache_info::l2cache_associativity, &cpu_cache_info::icache_size,
    &cpu_cache_info::icache_line_size,  &cpu_cache_info::icache_associativity,
};

TEST_F(Inventory, EachCachePropertyFillsItsField) {
  di_test_begin();
  int id = 0;
  for (const field_case& c : field_cases) {
    // Row i of the table becomes CPU i; the checking loop restarts id at 0 and relies on the same
    // order.
    cpu_node(id++);
    // The four bytes differ, so a value read in the wrong byte order would show up, as 0x56341200.
    di_test_add_int_prop(c.prop, 0x00123456u);
    di_test_add_int_prop("l3-cache-size", 77);  // ignored
  }
  di_test_end();
  load();
  ASSERT_EQ(num_of_cpus, static_cast<int>(std::size(field_cases)));
  id = 0;
  for (const field_case& c : field_cases) {
    cpu_cache_info* r = record(id++);
    ASSERT_NE(r, nullptr) << c.prop;
    for (int cpu_cache_info::*f : all_fields)
      EXPECT_EQ(r->*f, f == c.field ? 0x123456 : 0) << c.prop;
  }
}

// Both names write the same field, and the two CPUs list them in opposite orders: CPU 0 ends with
// 524288 and CPU 1 with 1048576. Taking the larger value, or always preferring one name, would
// fail for one of them.
TEST_F(Inventory, LaterOfEcacheAndL2SizeWins) {
  di_test_begin();
  cpu_node(0);
  di_test_add_int_prop("ecache-size", 1 << 20);
  di_test_add_int_prop("l2-cache-size", 1 << 19);
  cpu_node(1);
  di_test_add_int_prop("l2-cache-size", 1 << 19);
  di_test_add_int_prop("ecache-size", 1 << 20);
  di_test_end();
  load();
  ASSERT_NE(record(0), nullptr);
  ASSERT_NE(record(1), nullptr);
  EXPECT_EQ(record(0)->ecache_size, 1 << 19);
  EXPECT_EQ(record(1)->ecache_size, 1 << 20);
  EXPECT_EQ(record(0)->l2cache_size, 0);  // never filled
}

TEST_F(Inventory, CpuNameFromCompatibleElseName) {
  const char* ab[] = {"A-core", "B-core"};
  std::string long_name(300, 'x');
  // Replaces five characters by five, so the name stays 300 long. The distinct start shows that
  // the cut keeps the beginning.
  long_name.replace(0, 5, "LONG:");
  // No terminating NUL: only the length passed with the property says where the text ends.
  const unsigned char unterminated[] = {'a', 'b', 'c'};
  di_test_begin();
  cpu_node(0);
  di_test_add_strings_prop("compatible", ab, 2);
  di_test_add_node("cpu");  // compatible before name and id
  di_test_add_string_prop("compatible", "first");
  di_test_add_string_prop("name", "cpu");
  di_test_add_int_prop("cpuid", 1);
  cpu_node(2);  // no compatible: the name
  di_test_add_node("cpu");  // neither: empty
  di_test_add_int_prop("cpuid", 3);
  cpu_node(4);
  di_test_add_string_prop("compatible", long_name.c_str());
  cpu_node(5);
  di_test_add_prop("compatible", unterminated, 3);  // bounded by its length
  di_test_end();
  load();
  ASSERT_EQ(num_of_cpus, 6);
  EXPECT_STREQ(record(0)->cpu_name, "A-core");
  EXPECT_STREQ(record(1)->cpu_name, "first");
  EXPECT_STREQ(record(2)->cpu_name, "cpu");
  EXPECT_STREQ(record(3)->cpu_name, "");
  // 255 characters from a name of 300: the copy is cut short and still ends in a NUL, or strlen
  // would run on.
  EXPECT_EQ(std::strlen(record(4)->cpu_name), 255u);
  EXPECT_EQ(std::string(record(4)->cpu_name), long_name.substr(0, 255));
  EXPECT_STREQ(record(5)->cpu_name, "abc");
}

// 67 and 3 both leave 3 when divided by 64, and 64 and 0 both leave 0. New records go to the head
// of the chain, so the id added later comes first.
TEST_F(Inventory, IdsSharingABucketAreChainedNewestFirst) {
  di_test_begin();
  cpu_node(3);
  cpu_node(67);
  cpu_node(0);
  cpu_node(64);
  di_test_end();
  load();
  EXPECT_EQ(num_of_cpus, 4);
  EXPECT_EQ(hash_cpu(67), 3);
  EXPECT_EQ(bucket(3), (std::vector<int>{67, 3}));
  EXPECT_EQ(bucket(0), (std::vector<int>{64, 0}));
  for (int id : {3, 67, 0, 64}) EXPECT_NE(record(id), nullptr) << id;
  // 131 is 2 * 64 + 3, so the lookup walks the chain of 67 and 3 and must compare whole ids, not
  // just the bucket.
  EXPECT_EQ(record(131), nullptr);  // same bucket, not present
  for (int b = 0; b < CPU_HASH_BUCKETS; ++b) {
    if (b != 0 && b != 3) {
      EXPECT_TRUE(bucket(b).empty()) << b;
    }
  }
}

TEST_F(Inventory, OfflineAndUnidentifiedCpusAreLeftOut) {
  offline_ids = {2};
  // Read as a short big-endian number these bytes would be 4, which is why record(4) is checked
  // below.
  const unsigned char two_bytes[2] = {0, 4};
  di_test_begin();
  cpu_node(0);
  cpu_node(1);
  cpu_node(2);
  di_test_add_node("cpu");  // no id at all
  di_test_add_string_prop("name", "cpu");
  di_test_add_node("cpu");  // an id too short to be an integer
  di_test_add_prop("cpuid", two_bytes, 2);
  di_test_add_node("cpu");  // an empty id value is skipped
  di_test_add_int_prop("cpuid", 6);
  // Comes after a good cpuid of 6: an empty value must not overwrite the id already found,
  // although the last id property otherwise wins.
  di_test_add_prop("cpuid", nullptr, 0);
  di_test_add_node("cpu");  // an id that is negative as a signed int
  // As a signed int this is -2147483645, and its low bits are 3. The check of record(3) shows that
  // it is not masked into a valid id.
  di_test_add_int_prop("cpuid", 0x80000003u);
  di_test_end();
  std::string out = load();
  EXPECT_EQ(num_of_cpus, 3);
  EXPECT_NE(record(0), nullptr);
  EXPECT_NE(record(1), nullptr);
  EXPECT_EQ(record(2), nullptr);
  EXPECT_EQ(record(4), nullptr);
  EXPECT_NE(record(6), nullptr);
  EXPECT_EQ(record(3), nullptr);
  EXPECT_EQ(out, "");  // left out silently
}

// 1023 is the last id that fits and 1024 the first that does not. CPU 2000 is both too large and
// offline, and its silence shows that being offline takes precedence over the notice.
TEST_F(Inventory, CpuIdBeyondTheOrdinalTableIsLeftOutWithNotice) {
  offline_ids = {2000};
  di_test_begin();
  cpu_node(1023);
  cpu_node(1024);
  cpu_node(1500);
  cpu_node(2000);  // offline: silently dropped, no notice
  di_test_end();
  std::string out = load();
  EXPECT_EQ(num_of_cpus, 1);
  EXPECT_NE(record(1023), nullptr);
  EXPECT_EQ(record(1024), nullptr);
  EXPECT_EQ(record(1500), nullptr);
  EXPECT_NE(out.find("1024"), std::string::npos) << out;
  EXPECT_NE(out.find("1500"), std::string::npos) << out;
  EXPECT_EQ(out.find("2000"), std::string::npos) << out;
  for (int b = 0; b < CPU_HASH_BUCKETS; ++b)
    for (int id : bucket(b)) EXPECT_LT(id, PROMINFO_MAX_CPUID);
}

TEST_F(Inventory, OnlyCpuNodesAreRead) {
  di_test_begin();
  di_test_add_node("cpus");
  di_test_add_int_prop("cpuid", 40);  // not a CPU node
  // Placed below "cpus", whose own cpuid of 40 must not be taken for this node's.
  di_test_add_child("cpu");           // nested: still found by the walk
  di_test_add_int_prop("cpuid", 41);
  di_test_add_node("QELD,Korvanthex-fixture");  // a name that holds the CPU model
  di_test_add_int_prop("portid", 42);
  // Starts with "cpu" but is another name, so a prefix comparison would wrongly let CPU 43 in.
  di_test_add_node("cpu-map");
  di_test_add_int_prop("cpuid", 43);
  // A node may have no name at all; it must be passed over without reading the null pointer.
  di_test_add_node(nullptr);
  di_test_add_int_prop("cpuid", 44);
  di_test_end();
  load();
  EXPECT_EQ(num_of_cpus, 2);
  EXPECT_NE(record(41), nullptr);
  EXPECT_NE(record(42), nullptr);
  EXPECT_EQ(record(40), nullptr);
  EXPECT_EQ(record(43), nullptr);
  EXPECT_EQ(record(44), nullptr);
}

// The tree itself is good and holds CPU 0, so an empty inventory can only come from the injected
// failure.
TEST_F(Inventory, TreeOrPropertyHandleUnavailable) {
  di_test_begin();
  cpu_node(0);
  di_test_end();
  // Exactly one errno of each row is nonzero, so their sum below is the one whose text the report
  // must carry.
  struct {
    int init_errno, prom_errno;
    const char* op;
  } cases[] = {{ENOMEM, 0, "di_init"}, {0, EACCES, "di_prom_init"}};
  for (auto& c : cases) {
    prominfo_reset();
    di_test_fail_init(c.init_errno, c.prom_errno);
    std::string out = load();  // reported, and the run goes on
    EXPECT_TRUE(test_has_report(out, 8003)) << out;
    EXPECT_NE(out.find(c.op), std::string::npos) << out;
    EXPECT_NE(out.find(perrmsg(c.init_errno + c.prom_errno)), std::string::npos) << out;
    EXPECT_EQ(num_of_cpus, 0);
    // The bucket table exists even when the tree could not be read, which lets the lookup that
    // follows find nothing instead of following a null table.
    ASSERT_NE(glbl_cpu_cache_info, nullptr);
    EXPECT_EQ(record(0), nullptr);
  }
}

// The bucket is the id modulo 64: 1023 is 15 * 64 + 63. Error numbers with no text, negative ones
// included, give one fixed message rather than null.
TEST(Prominfo, HashAndErrorTexts) {
  EXPECT_EQ(hash_cpu(0), 0);
  EXPECT_EQ(hash_cpu(63), 63);
  EXPECT_EQ(hash_cpu(64), 0);
  EXPECT_EQ(hash_cpu(1023), 63);
  EXPECT_STREQ(perrmsg(EINVAL), std::strerror(EINVAL));
  EXPECT_STREQ(perrmsg(99999), "Error: Can not map errnum");
  EXPECT_STREQ(perrmsg(-4), "Error: Can not map errnum");
}

// ---------------------------------------------------------------------------
// my_malloc.

int attempts;
int sleeps;
unsigned slept_seconds;
// Negative means that every attempt fails.
int fail_first;    // attempts that fail
int fail_errno;

// Counts the attempt before deciding: with fail_first 3, attempts 1 to 3 fail and the fourth gets
// memory. errno is set on each failure because my_malloc chooses between retrying and giving up by
// it.
void* short_memory(size_t size) {
  ++attempts;
  if (fail_first < 0 || attempts <= fail_first) {
    errno = fail_errno;
    return nullptr;
  }
  void* p = std::malloc(size);
  std::memset(p, 0xA5, size);  // my_malloc must clear it
  return p;
}

// Returns 0 as sleep() does after a full sleep, and records the request instead of waiting, so the
// ten-second case takes no time.
unsigned count_sleep(unsigned seconds) {
  ++sleeps;
  slept_seconds += seconds;
  return 0;
}

class MyMalloc : public ::testing::Test {
 protected:
  void SetUp() override {
    attempts = sleeps = 0;
    slept_seconds = 0;
    prominfo_set_alloc_hook(short_memory);
    prominfo_set_sleep_hook(count_sleep);
  }
  void TearDown() override {
    prominfo_set_alloc_hook(nullptr);
    prominfo_set_sleep_hook(nullptr);
  }
};

// A lasting EAGAIN gives as many sleeps as attempts, so my_malloc also sleeps after its last
// failure. With nine failures the tenth attempt succeeds and no sleep follows it, hence 10 and 9.
TEST_F(MyMalloc, Outcomes) {
  struct {
    int fail_first, fail_errno;
    bool got;
    int attempts, sleeps;
  } cases[] = {
      {-1, EAGAIN, false, 10, 10},  // lasting EAGAIN: ten attempts, ten seconds
      {-1, ENOMEM, false, 1, 0},    // any other error: at once
      {3, EAGAIN, true, 4, 3},      // short for a while
      {9, EAGAIN, true, 10, 9},     // the tenth attempt still counts
      {0, 0, true, 1, 0},
  };
  for (auto& c : cases) {
    // SetUp runs once for the whole test, not per row, so the counters are cleared here as well.
    attempts = sleeps = 0;
    slept_seconds = 0;
    fail_first = c.fail_first;
    fail_errno = c.fail_errno;
    unsigned char* p = static_cast<unsigned char*>(my_malloc(100));
    EXPECT_EQ(p != nullptr, c.got) << c.fail_first << "/" << c.fail_errno;
    EXPECT_EQ(attempts, c.attempts) << c.fail_first << "/" << c.fail_errno;
    EXPECT_EQ(sleeps, c.sleeps) << c.fail_first << "/" << c.fail_errno;
    // One second per sleep: the total of seconds must equal the number of calls.
    EXPECT_EQ(slept_seconds, static_cast<unsigned>(c.sleeps));
    if (p != nullptr) {
      for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0) << i;
      std::free(p);
    }
  }
}

TEST(MyMallocDeath, RecordAllocationFailureEndsTheRun) {
  // The statement runs in a re-executed child process, so the hooks it sets and the tree it builds
  // never reach the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the harness writes to standard output
        di_test_begin();
        cpu_node(0);
        di_test_end();
        platform_set_p_online_hook(fake_p_online);
        // The table gets its memory, the first record does not.
        static int calls;
        calls = 0;
        prominfo_set_alloc_hook([](size_t size) -> void* {
          // The first call is the table, the second the record. ENOMEM rather than EAGAIN makes
          // my_malloc give up at once, without real sleeps, since no sleep hook is set here.
          if (++calls > 1) {
            errno = ENOMEM;
            return nullptr;
          }
          return std::malloc(size);
        });
        zel_cpu_prominfo_get();
        _exit(0);  // not reached
      },
      ::testing::ExitedWithCode(255), " 8003 .*malloc");
}

// ---------------------------------------------------------------------------
// Real sources.

TEST_F(Inventory, FixtureSysfsTree) {
  // SetUp installed the fake, which would call cpu2 online because offline_ids is empty.
  platform_set_p_online_hook(nullptr);  // the fixture's own processor states
  di_set_sysfs_root(KALTOR_FIXTURES "/sysfs-basic");
  load();
  EXPECT_EQ(num_of_cpus, 2);  // cpu2 is offline
  EXPECT_EQ(record(2), nullptr);
  cpu_cache_info* r0 = record(0);
  cpu_cache_info* r1 = record(1);
  ASSERT_NE(r0, nullptr);
  ASSERT_NE(r1, nullptr);
  // The level 2 cache of a sysfs tree lands in the ecache fields too; l2cache_size stays 0, as
  // checked below.
  EXPECT_EQ(r0->ecache_size, 1024 * 1024);
  EXPECT_EQ(r0->ecache_line_size, 64);
  EXPECT_EQ(r0->ecache_associativity, 8);
  EXPECT_EQ(r0->dcache_size, 48 * 1024);
  EXPECT_EQ(r0->dcache_line_size, 64);
  EXPECT_EQ(r0->dcache_associativity, 12);
  EXPECT_EQ(r0->icache_size, 32 * 1024);
  EXPECT_EQ(r0->icache_line_size, 64);
  EXPECT_EQ(r0->icache_associativity, 8);
  EXPECT_EQ(r0->l2cache_size, 0);
  EXPECT_STREQ(r0->cpu_name, "Fixture CPU Model A @ 3.00GHz");
  // CPU 1 differs from CPU 0 in size, line size and name, so records that were mixed up or shared
  // would be noticed.
  EXPECT_EQ(r1->ecache_size, 2048 * 1024);
  EXPECT_EQ(r1->ecache_line_size, 128);
  EXPECT_STREQ(r1->cpu_name, "Fixture CPU Model B @ 3.10GHz");
}

TEST_F(Inventory, ThisMachine) {
  platform_set_p_online_hook(nullptr);
  load();
  cpu_set_t s;
  CPU_ZERO(&s);
  ASSERT_EQ(sched_getaffinity(0, sizeof s, &s), 0);
  // Every CPU this process may use is online and in the inventory.
  EXPECT_EQ(num_of_cpus, CPU_COUNT(&s));
  // The first CPU of the affinity set serves as the sample, since CPU 0 may be outside it.
  int first = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &s)) continue;
    if (first < 0) first = c;
    EXPECT_NE(record(c), nullptr) << c;
  }
  ASSERT_GE(first, 0);
  std::string dir =
      "/sys/devices/system/cpu/cpu" + std::to_string(first) + "/cache/index2/";
  std::ifstream level(dir + "level"), size(dir + "size");
  int lv = 0;
  std::string sz;
  // index2 need not be the level 2 cache, so its level is read first. Where it is missing or
  // another level, only the cache comparison is skipped; the checks above have already run.
  if (!(level >> lv) || lv != 2 || !(size >> sz))
    GTEST_SKIP() << "no L2 published at " << dir;
  // stoll stops at the suffix: "2048K" gives 2048 * 1024 = 2097152. M multiplies by 1 << 20, and a
  // plain number is taken as bytes.
  long long want = std::stoll(sz) * (sz.back() == 'K' ? 1024 : sz.back() == 'M' ? 1 << 20 : 1);
  EXPECT_EQ(record(first)->ecache_size, want) << "sysfs says " << sz;
  EXPECT_GT(record(first)->ecache_line_size, 0);
  EXPECT_GT(record(first)->dcache_size, 0);
  EXPECT_NE(record(first)->cpu_name[0], '\0');
}

// taskset and cgroup cpusets narrow the inventory: a CPU outside the start
// set is not online for kaltor. threadsafe style re-runs the binary, so the
// child records its start set after the narrowing.
TEST(InventoryDeath, NarrowedAffinityNarrowsTheInventory) {
  cpu_set_t s;
  CPU_ZERO(&s);
  ASSERT_EQ(sched_getaffinity(0, sizeof s, &s), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &s)) cpus.push_back(c);
  // Three are needed so that cpus[1] is neither the first nor the last: from {0, 1, 2, 3} the
  // child keeps 0 and 3, and 1 must be gone from its inventory.
  if (cpus.size() < 3) GTEST_SKIP() << "needs 3 CPUs in the affinity set";
  int a = cpus.front(), b = cpus.back();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status tells the outcomes apart: 3 when the affinity change is refused, 1 when the
  // inventory is wrong, 0 when it holds just the two CPUs. platform_init must come after the
  // narrowing, as it has to see the smaller set.
  EXPECT_EXIT(
      {
        cpu_set_t two;
        CPU_ZERO(&two);
        CPU_SET(a, &two);
        CPU_SET(b, &two);
        if (sched_setaffinity(0, sizeof two, &two) != 0) _exit(3);
        platform_init();
        zel_cpu_prominfo_get();
        cpu_cache_info* r = nullptr;
        bool ok = num_of_cpus == 2 && zel_getcpu_cacheinfo(a, &r) == 0 &&
                  zel_getcpu_cacheinfo(b, &r) == 0 && zel_getcpu_cacheinfo(cpus[1], &r) == -1;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
