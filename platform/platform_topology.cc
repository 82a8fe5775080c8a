// The CPU topology of sysfs: physical_package_id and thread_siblings_list
// under cpuN/topology/, and the shared_cpu_list of each cache index under
// cpuN/cache/. Read once, when the hand-off map starts.
#include "platform_topology.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"
#include "platform_files.h"

namespace {

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool read_text(const std::string& path, std::string* out) {
  if (!platform_read_file(path, out)) return false;
  *out = trimmed(*out);
  return true;
}

// A whole decimal number (a leading '-' allowed), or false.
bool whole_number(const std::string& s, long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  *v = strtol(s.c_str(), &end, 10);
  // Something must have been parsed and nothing may follow it: "12" passes, "12x" leaves end at
  // the x and is refused.
  return end != s.c_str() && *end == '\0';
}

// The lowest CPU of the shared_cpu_list of the cache of this level under
// cpu_dir/cache (an instruction cache never counts), -1 when there is none.
int cache_domain(const std::string& cpu_dir, int level) {
  const std::string cache = cpu_dir + "/cache";
  DIR* d = opendir(cache.c_str());
  if (d == nullptr) return -1;
  int key = -1;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, "index", 5) != 0) continue;
    const std::string dir = cache + "/" + e->d_name;
    std::string text, type, list;
    long lv = 0;
    // The level is read from each index directory because the number in its name does not tell it,
    // and readdir gives no fixed order.
    if (!read_text(dir + "/level", &text) || !whole_number(text, &lv) || lv != level) continue;
    if (read_text(dir + "/type", &type) && type == "Instruction") continue;
    if (!read_text(dir + "/shared_cpu_list", &list)) continue;
    // The first match decides: if its list does not parse, the key is -1 and no other index is
    // tried.
    key = platform_cpu_list_lowest(list.c_str());
    break;
  }
  closedir(d);
  return key;
}

}  // namespace

int platform_cpu_list_lowest(const char* text) {
  if (text == nullptr) return -1;
  long lowest = -1;
  const char* p = text;
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '\0') return -1;
  // Each pass takes one number or range. "8,0-3" sets lowest to 8, then to 0, and returns 0. A
  // trailing comma fails, because the next pass needs a digit. One malformed item discards the
  // whole list, including a lowest already found.
  for (;;) {
    if (*p < '0' || *p > '9') return -1;
    char* end = nullptr;
    const long a = strtol(p, &end, 10);
    long b = a;
    if (*end == '-') {
      const char* q = end + 1;
      if (*q < '0' || *q > '9') return -1;
      // The upper end is only checked for order, so "3-1" is refused; the lower end alone can be
      // the lowest id.
      b = strtol(q, &end, 10);
      if (b < a) return -1;
    }
    // This bound keeps the result within int. A number too large for long is also caught, since
    // strtol then returns LONG_MAX.
    if (a > 1L << 20) return -1;
    if (lowest < 0 || a < lowest) lowest = a;
    p = end;
    if (*p == ',') {
      p++;
      continue;
    }
    while (*p == ' ' || *p == '\t' || *p == '\n') p++;
    return *p == '\0' ? static_cast<int>(lowest) : -1;
  }
}

int platform_cpu_places(const char* root, const int* cpus, int n, platform_cpu_place* out) {
  const std::string base = root != nullptr ? root : di_sysfs_root();
  int found = 0;
  for (int i = 0; i < n; i++) {
    platform_cpu_place& p = out[i];
    // The entry is reset before any file is read, so each failed read below leaves its -1 in
    // place. out must have room for n entries.
    p = platform_cpu_place{cpus[i], -1, -1, -1, -1};
    const std::string dir = base + "/cpu" + std::to_string(cpus[i]);
    std::string text;
    long v = 0;
    bool any = false;
    // A negative package id in the file stays -1 and does not count as something found.
    if (read_text(dir + "/topology/physical_package_id", &text) && whole_number(text, &v) &&
        v >= 0 && v < 1L << 20) {
      p.package = static_cast<int>(v);
      any = true;
    }
    if (read_text(dir + "/topology/thread_siblings_list", &text)) {
      p.core = platform_cpu_list_lowest(text.c_str());
      any = any || p.core >= 0;
    }
    p.l2 = cache_domain(dir, 2);
    p.l3 = cache_domain(dir, 3);
    // A CPU counts once however many of its domains are known; cache information alone is enough.
    if (any || p.l2 >= 0 || p.l3 >= 0) found++;
  }
  return found;
}
