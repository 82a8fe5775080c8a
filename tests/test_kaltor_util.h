// Helpers shared by the driver's and the methods' tests: capture of the
// harness output, a selection of this machine's CPUs in the system data, and
// a fake device tree of CPUs whose online state the test chooses.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "run/kaltor.h"
#include "kaltor_case.h"
#include "platform.h"
#include "prominfo_util.h"
#include "harness/zel_harness.h"
#include "test_support.h"

// Sends the harness output to an unlinked temporary file for the life of the
// object, at the given level, and gives it back as text.
struct test_capture {
  int fd = -1;
  int prev_fd = 1;
  zel_level prev_level;
  explicit test_capture(zel_level level = ZEL_LEVEL_DEBUG) {
    char path[] = "/tmp/kaltor_test_capXXXXXX";
    fd = mkstemp(path);
    unlink(path);
    prev_fd = zel_set_output_fd(fd);
    prev_level = zel_get_level();
    zel_set_level(level);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t r;
    while ((r = pread(fd, buf, sizeof buf, off)) > 0) {
      out.append(buf, r);
      off += r;
    }
    return out;
  }
  ~test_capture() {
    zel_set_output_fd(prev_fd);
    zel_set_level(prev_level);
    close(fd);
  }
};

// How often what stands in text (a phrase, never a report number: those are
// counted by test_count_reports).
inline int test_count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// Selects the first n usable CPUs of this machine (at most all of them) as
// ordinals 0..n-1, setting up the system data on first use; returns how many.
inline int test_select_cpus(int n) {
  static bool inited = false;
  if (!inited) {
    kaltor_glbldata_init();
    test_name = "kaltor";
    inited = true;
  }
  mp_glbldata_t* g = mp_glbldatap;
  n = std::min(n, g->num_cpus);
  for (int i = 0; i < n; ++i) {
    g->selected_ids[i] = g->cpu_ids[i];
    g->cpu_ord[g->cpu_ids[i]] = static_cast<uint16_t>(i);
  }
  g->num_selected = n;
  return n;
}

// The case records that end while it lives (it observes the case record;
// every observer goes when it does).
struct test_case_log {
  static std::vector<kaltor_case_record>& ended() {
    static std::vector<kaltor_case_record> e;
    return e;
  }
  static void on_end(const kaltor_case_record* c) { ended().push_back(*c); }
  test_case_log() {
    ended().clear();
    static const kaltor_case_observer o = {nullptr, on_end};
    kaltor_case_observe(&o);
  }
  ~test_case_log() { kaltor_case_clear_observers(); }
  const kaltor_case_record& operator[](size_t i) const { return ended().at(i); }
  size_t size() const { return ended().size(); }
};

// Every case repeats its work for seconds while it lives.
struct test_case_time {
  explicit test_case_time(double seconds) { mp_set_case_time(seconds); }
  ~test_case_time() { mp_set_case_time(0); }
};

inline std::set<int>& driver_fake_online() {
  static std::set<int> online;
  return online;
}
inline int driver_fake_p_online(int cpu, int) {
  return driver_fake_online().count(cpu) != 0 ? P_ONLINE : P_OFFLINE;
}

// A device tree with one "cpu" node per id, in the order given, each with a
// small cache geometry; only the ids in online are online.
inline void driver_install_tree(const std::vector<int>& ids, const std::set<int>& online) {
  di_test_begin();
  for (int id : ids) {
    di_test_add_node("cpu");
    di_test_add_string_prop("name", "cpu");
    di_test_add_string_prop("compatible", "FakeCPU");
    di_test_add_int_prop("cpuid", static_cast<uint32_t>(id));
    di_test_add_int_prop("l1-dcache-size", 32768);
    di_test_add_int_prop("l1-dcache-line-size", 64);
    di_test_add_int_prop("l1-dcache-associativity", 8);
    di_test_add_int_prop("l1-icache-size", 65536);
    di_test_add_int_prop("l1-icache-line-size", 64);
    di_test_add_int_prop("l1-icache-associativity", 4);
    di_test_add_int_prop("l2-cache-size", 1048576);
    di_test_add_int_prop("l2-cache-line-size", 64);
    di_test_add_int_prop("l2-cache-associativity", 16);
  }
  di_test_end();
  driver_fake_online() = online;
  platform_set_p_online_hook(driver_fake_p_online);
  prominfo_reset();
  kaltor_reset_options_for_test();
}

// Back to this machine's own inventory.
inline void driver_use_real_tree() {
  di_set_sysfs_root(nullptr);
  platform_set_p_online_hook(nullptr);
  prominfo_reset();
  kaltor_reset_options_for_test();
}

