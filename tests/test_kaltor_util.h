// Helpers shared by the driver's tests: capture of the harness output and a
// fake device tree of CPUs whose online state the test chooses.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "kaltor.h"
#include "platform.h"
#include "prominfo_util.h"
#include "harness/zel_harness.h"

// Sends the harness output to an unlinked temporary file for the life of the
// object, at the given level, and gives it back as text.
struct driver_capture {
  int fd = -1;
  int prev_fd = 1;
  zel_level prev_level;
  explicit driver_capture(zel_level level = ZEL_LEVEL_DEBUG) {
    char path[] = "/tmp/kaltor_driver_capXXXXXX";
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
  ~driver_capture() {
    zel_set_output_fd(prev_fd);
    zel_set_level(prev_level);
    close(fd);
  }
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

inline int driver_count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}
