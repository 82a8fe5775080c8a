// The memory this process may use, from /proc/meminfo and the memory cgroup
// files of sysfs, read below a replaceable root.
#include "platform_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex root_mutex;
std::string memory_root = "/";

std::string root_path(const std::string& relative) {
  std::lock_guard<std::mutex> g(root_mutex);
  std::string r = memory_root;
  if (r.empty() || r.back() != '/') r += '/';
  return r + relative;
}

// The first number of a file ("max" and anything unreadable: -1). v1 shows
// no limit as a number near 2^63; it is kept as it is and loses every
// comparison with a real bound.
int64_t read_number(const std::string& path) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return -1;
  char text[64] = {0};
  const bool ok = fgets(text, sizeof text, f) != nullptr;
  fclose(f);
  if (!ok || text[0] < '0' || text[0] > '9') return -1;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (v > static_cast<unsigned long long>(INT64_MAX)) v = INT64_MAX;
  return static_cast<int64_t>(v);
}

int64_t read_mem_available() {
  FILE* f = fopen(root_path("proc/meminfo").c_str(), "re");
  if (f == nullptr) return -1;
  char line[256];
  int64_t kib = -1;
  while (fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "MemAvailable: %" SCNd64 " kB", &kib) == 1) break;
  fclose(f);
  return kib < 0 ? -1 : kib * 1024;
}

// The cgroup paths of the process: the unified one ("0::/path") and the one
// of the v1 memory controller ("N:...,memory,...:/path"); empty when absent.
void read_cgroup_paths(std::string* unified, std::string* v1_memory) {
  FILE* f = fopen(root_path("proc/self/cgroup").c_str(), "re");
  if (f == nullptr) return;
  char line[4096];
  while (fgets(line, sizeof line, f) != nullptr) {
    line[strcspn(line, "\n")] = 0;
    char* first = strchr(line, ':');
    if (first == nullptr) continue;
    char* second = strchr(first + 1, ':');
    if (second == nullptr) continue;
    std::string controllers(first + 1, second);
    std::string path(second + 1);
    if (controllers.empty() && strncmp(line, "0:", 2) == 0) {
      *unified = path;
      continue;
    }
    size_t pos = 0;
    while (pos <= controllers.size()) {
      size_t comma = controllers.find(',', pos);
      if (comma == std::string::npos) comma = controllers.size();
      if (controllers.compare(pos, comma - pos, "memory") == 0) *v1_memory = path;
      pos = comma + 1;
    }
  }
  fclose(f);
}

// The directory of path and of each of its ancestors, below mount.
std::vector<std::string> levels(const std::string& mount, std::string path) {
  std::vector<std::string> dirs;
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (;;) {
    dirs.push_back(mount + path);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) break;
    path.erase(slash);
  }
  return dirs;
}

// Lowers *headroom to limit - usage of every level that has both files.
void bound_by(const std::vector<std::string>& dirs, const char* limit_file,
              const char* usage_file, int64_t* headroom) {
  for (const std::string& d : dirs) {
    const int64_t limit = read_number(d + "/" + limit_file);
    const int64_t usage = read_number(d + "/" + usage_file);
    if (limit < 0 || usage < 0) continue;
    const int64_t room = limit > usage ? limit - usage : 0;
    if (*headroom < 0 || room < *headroom) *headroom = room;
  }
}

}  // namespace

void platform_set_memory_root(const char* root) {
  std::lock_guard<std::mutex> g(root_mutex);
  memory_root = root != nullptr ? root : "/";
}

platform_memory platform_memory_read() {
  platform_memory m = {read_mem_available(), -1};
  std::string unified, v1;
  read_cgroup_paths(&unified, &v1);
  if (!unified.empty()) {
    for (const char* mount : {"sys/fs/cgroup", "sys/fs/cgroup/unified"})
      bound_by(levels(root_path(mount), unified), "memory.max", "memory.current",
               &m.cgroup_headroom);
  }
  if (!v1.empty())
    bound_by(levels(root_path("sys/fs/cgroup/memory"), v1), "memory.limit_in_bytes",
             "memory.usage_in_bytes", &m.cgroup_headroom);
  return m;
}

int64_t platform_memory_usable() { return platform_memory_usable_of(platform_memory_read()); }

int64_t platform_memory_usable_of(const platform_memory& m) {
  if (m.available < 0) return m.cgroup_headroom;
  if (m.cgroup_headroom < 0) return m.available;
  return m.available < m.cgroup_headroom ? m.available : m.cgroup_headroom;
}

// ---------------------------------------------------------------------------
// Memory in 2 MiB pages.
namespace {

int advise_huge(void* address, size_t length) {
  return madvise(address, length, MADV_HUGEPAGE) == 0 ? 0 : errno;
}

std::atomic<platform_huge_advise_fn> huge_advise{advise_huge};

}  // namespace

void platform_set_huge_advise_hook(platform_huge_advise_fn hook) {
  huge_advise.store(hook != nullptr ? hook : advise_huge);
}

void* platform_map_huge(size_t length, int* advice) {
  if (advice != nullptr) *advice = 0;
  if (length == 0) {
    errno = EINVAL;
    return nullptr;
  }
  // Map a 2 MiB extent more than asked (address space only: nothing is
  // touched), then give back the head below the first 2 MiB boundary and
  // the tail past length.
  const size_t page = static_cast<size_t>(getpagesize());
  const size_t slack = platform_huge_page_size - page;
  void* m = mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const uintptr_t raw = reinterpret_cast<uintptr_t>(m);
  const uintptr_t start = (raw + platform_huge_page_size - 1) & ~(platform_huge_page_size - 1);
  const size_t head = start - raw;
  const size_t tail = slack - head;
  if (head != 0) munmap(m, head);
  if (tail != 0) munmap(reinterpret_cast<void*>(start + length), tail);
  void* a = reinterpret_cast<void*>(start);
  const int e = huge_advise.load()(a, length);
  if (advice != nullptr) *advice = e;
  return a;
}

size_t platform_huge_extent_bytes(const void* address, size_t length) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  const uintptr_t first = (a + platform_huge_page_size - 1) & ~(platform_huge_page_size - 1);
  const uintptr_t end = (a + length) & ~(platform_huge_page_size - 1);
  return end > first ? end - first : 0;
}

int64_t platform_huge_bytes(const void* address, size_t length) {
  FILE* f = fopen(root_path("proc/self/smaps").c_str(), "re");
  if (f == nullptr) return -1;
  const uintptr_t lo = reinterpret_cast<uintptr_t>(address);
  const uintptr_t hi = lo + length;
  char line[512];
  uintptr_t overlap = 0;  // of the mapping whose fields are being read
  int64_t total = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned long start = 0, end = 0;
    char dash = 0;
    // A mapping's first line: "start-end perms offset dev inode path".
    if (sscanf(line, "%lx%c%lx ", &start, &dash, &end) == 3 && dash == '-') {
      const uintptr_t s = start > lo ? start : lo;
      const uintptr_t e = end < hi ? end : hi;
      overlap = e > s ? e - s : 0;
      continue;
    }
    int64_t kib = 0;
    if (overlap != 0 && sscanf(line, "AnonHugePages: %" SCNd64 " kB", &kib) == 1) {
      const int64_t bytes = kib * 1024;
      total += bytes < int64_t(overlap) ? bytes : int64_t(overlap);
    }
  }
  fclose(f);
  return total;
}
