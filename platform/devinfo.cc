// The device-information tree: a small in-memory tree with one node named
// "cpu" per processor, whose firmware properties (name, compatible, cpuid
// and the cache geometry) are byte strings in a fixed order. It is built
// from sysfs (cpuN/cache/index*/) and /proc/cpuinfo, from sysconf when a
// virtual machine publishes no cache directories, or from a tree that a test
// installs.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform.h"
#include "platform_files.h"

// Serves snapshots of a device tree whose nodes and properties callers walk. Each di_init returns
// a separate tree, either a deep copy of the installed test tree or one read from sysfs, and
// di_fini frees it. Names and bytes are collected first; finish_node then builds props, whose
// pointers refer into those vectors and last only as long as the snapshot. source_lock guards the
// choice of source and the tree under construction, not the snapshots handed out. A test tree
// needs di_test_begin, then the add calls, then di_test_end.
struct di_node_rec {
  bool has_name = false;
  std::string name;
  // Property names and values are built first; props points into them once
  // the node is complete (finish_node), so the pointers never move.
  std::vector<std::string> prop_names;
  // Parallel to prop_names: entry i of both vectors belongs to the same property.
  std::vector<std::vector<unsigned char>> prop_data;
  // Stays empty until finish_node runs, so a node still being built shows no properties.
  std::vector<di_prop> props;
  std::vector<di_node_rec*> children;  // owned
};

namespace {

constexpr const char* kRealRoot = "/sys/devices/system/cpu";

// The source of the tree: set by tests from one thread, read by di_init.
std::mutex source_lock;
std::string sysfs_root = kRealRoot;
// While set, it takes precedence over sysfs. Callers get copies of it, so replacing it leaves
// earlier snapshots valid.
di_node_rec* test_tree = nullptr;     // installed by di_test_end
di_node_rec* build_tree = nullptr;    // between di_test_begin and di_test_end
// Points into build_tree and owns nothing; it is null exactly when build_tree is.
di_node_rec* build_last = nullptr;    // node the next property goes to
// While nonzero, di_init fails with this errno before it looks at either source.
int fail_init_errno = 0;
int fail_prom_errno = 0;

// The handle carries no state: the properties live in the snapshot.
int prom_handle_tag;

// Frees the node and everything below it. Null is accepted, so the callers can pass a tree that
// was never set.
void free_tree(di_node_rec* n) {
  if (n == nullptr) return;
  for (di_node_rec* c : n->children) free_tree(c);
  delete n;
}

// Must run after the last property is added: growing prop_names or prop_data moves the strings and
// vectors that props points at. Clearing first makes a second run rebuild the list instead of
// doubling it.
void finish_node(di_node_rec* n) {
  n->props.clear();
  for (size_t i = 0; i < n->prop_names.size(); ++i) {
    di_prop p;
    p.name = n->prop_names[i].c_str();
    p.data = n->prop_data[i].empty() ? nullptr : n->prop_data[i].data();
    p.length = static_cast<int>(n->prop_data[i].size());
    n->props.push_back(p);
  }
  for (di_node_rec* c : n->children) finish_node(c);
}

// Leaves props of the copy empty, because the source's pointers would refer to the source's
// storage. The caller must run finish_node on the finished copy.
di_node_rec* copy_tree(const di_node_rec* n) {
  di_node_rec* c = new di_node_rec;
  c->has_name = n->has_name;
  c->name = n->name;
  c->prop_names = n->prop_names;
  c->prop_data = n->prop_data;
  for (const di_node_rec* k : n->children) c->children.push_back(copy_tree(k));
  return c;
}

void add_bytes(di_node_rec* n, const char* name, const void* bytes, size_t length) {
  n->prop_names.emplace_back(name != nullptr ? name : "");
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  // Null bytes give an empty value whatever the length says, and the name is still recorded, which
  // keeps both vectors in step.
  n->prop_data.emplace_back(b, b + (b != nullptr ? length : 0));
}

void add_int(di_node_rec* n, const char* name, uint32_t v) {
  // The device tree's integer encoding: four bytes, most significant first.
  unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  // For example, 32768 (0x8000) is stored as the bytes 00 00 80 00.
  add_bytes(n, name, b, 4);
}

void add_text(di_node_rec* n, const char* name, const std::string& text) {
  // The text "cpu" thus becomes a property of length 4.
  add_bytes(n, name, text.c_str(), text.size() + 1);  // with its terminator
}

// ---------------------------------------------------------------------------
// sysfs.


std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool read_trimmed(const std::string& path, std::string* out) {
  if (!platform_read_file(path, out)) return false;
  *out = trim(*out);
  return true;
}

// "48K", "2048K", "32M", "64": bytes, or -1 when it is not a size that fits
// a 32-bit signed property.
long long parse_size(const std::string& s) {
  // strtoull would accept leading blanks and a minus sign, and turn "-1" into a huge value, so the
  // first character must be a digit.
  if (s.empty() || s[0] < '0' || s[0] > '9') return -1;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0) return -1;
  std::string unit = trim(end);
  unsigned long long mult = 1;
  if (unit == "K" || unit == "k") {
    mult = 1024;
  } else if (unit == "M") {
    mult = 1024ull * 1024;
  } else if (unit == "G") {
    mult = 1024ull * 1024 * 1024;
  } else if (!unit.empty()) {
    return -1;
  }
  // Dividing the limit avoids overflow in the product. With K the limit is 2147483647 / 1024 =
  // 2097151, so "2097151K" passes and "2097152K" gives -1.
  if (v > static_cast<unsigned long long>(INT_MAX) / mult) return -1;
  return static_cast<long long>(v * mult);
}

long long read_size(const std::string& path) {
  std::string s;
  // An unreadable file gives the same -1 as a malformed size, and add_cache_props drops both.
  if (!read_trimmed(path, &s)) return -1;
  return parse_size(s);
}

// Names "<prefix><digits>" in a directory, as their numbers, ascending.
std::vector<int> numbered_entries(const std::string& dir, const char* prefix, bool* opened) {
  std::vector<int> out;
  DIR* d = opendir(dir.c_str());
  // Lets a caller tell a directory that cannot be opened from one without matching names; both
  // return an empty list.
  if (opened != nullptr) *opened = d != nullptr;
  if (d == nullptr) return out;
  size_t plen = std::strlen(prefix);
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (std::strncmp(n, prefix, plen) != 0) continue;
    const char* digits = n + plen;
    // Seven digits at most keep the number well inside the range of int for atoi.
    if (*digits == '\0' || std::strlen(digits) > 7) continue;
    bool ok = true;
    // Rejects names that merely share the prefix, such as "cpufreq" beside "cpu0".
    for (const char* p = digits; *p != '\0'; ++p) ok = ok && *p >= '0' && *p <= '9';
    if (ok) out.push_back(std::atoi(digits));
  }
  closedir(d);
  // readdir promises no order. Sorting the numbers rather than the names puts 2 before 10.
  std::sort(out.begin(), out.end());
  return out;
}

// Model names from a cpuinfo text, by processor number; fallback is the
// first model name of the file (for processors it does not list).
struct cpuinfo_models {
  std::map<int, std::string> by_cpu;
  std::string first;
  bool any = false;
};

// Reads "key : value" lines and remembers the current processor number, so a model name is filed
// under the processor line above it in the same block.
cpuinfo_models parse_cpuinfo(const std::string& text) {
  cpuinfo_models m;
  int cpu = -1;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line may lack a newline. Then pos becomes size + 1 below, which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // Only the first colon separates key from value, so a value may contain further colons.
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      if (trim(line).empty()) cpu = -1;  // a blank line ends a processor's block
      continue;
    }
    std::string key = trim(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    if (key == "processor") {
      cpu = std::atoi(value.c_str());
    } else if (key == "model name") {
      if (!m.any) {
        m.first = value;
        m.any = true;
      }
      // A model name seen with no processor number before it in the block can still serve as the
      // fallback, but belongs to no CPU.
      if (cpu >= 0) m.by_cpu[cpu] = value;
    }
  }
  return m;
}

void add_cache_props(di_node_rec* n, const char* prefix, long long size, long long line,
                     long long assoc, bool skip_nonpositive) {
  const long long v[3] = {size, line, assoc};
  const char* suffix[3] = {"size", "line-size", "associativity"};
  for (int i = 0; i < 3; ++i) {
    // A negative value means unknown and yields no property. Zero is dropped only when the caller
    // asks, so a zero read from sysfs is still published.
    if (v[i] < 0 || (skip_nonpositive && v[i] == 0) || v[i] > INT_MAX) continue;
    std::string name = std::string(prefix) + suffix[i];
    add_int(n, name.c_str(), static_cast<uint32_t>(v[i]));
  }
}

// Geometry from the processor itself (glibc reads cpuid), for machines that
// publish no cache directories.
void add_sysconf_caches(di_node_rec* n) {
  // sysconf may report 0 or -1 for a value it does not know, so both are skipped here.
  add_cache_props(n, "l1-dcache-", sysconf(_SC_LEVEL1_DCACHE_SIZE),
                  sysconf(_SC_LEVEL1_DCACHE_LINESIZE), sysconf(_SC_LEVEL1_DCACHE_ASSOC), true);
  add_cache_props(n, "l1-icache-", sysconf(_SC_LEVEL1_ICACHE_SIZE),
                  sysconf(_SC_LEVEL1_ICACHE_LINESIZE), sysconf(_SC_LEVEL1_ICACHE_ASSOC), true);
  add_cache_props(n, "l2-cache-", sysconf(_SC_LEVEL2_CACHE_SIZE),
                  sysconf(_SC_LEVEL2_CACHE_LINESIZE), sysconf(_SC_LEVEL2_CACHE_ASSOC), true);
}

// Turns each index directory with a recognized level and type into up to three properties. A value
// that cannot be read is left out without affecting the others.
void add_sysfs_caches(di_node_rec* n, const std::string& cpudir) {
  std::string cachedir = cpudir + "/cache";
  std::vector<int> idx = numbered_entries(cachedir, "index", nullptr);
  int added = 0;
  for (int i : idx) {
    std::string d = cachedir + "/index" + std::to_string(i);
    std::string level_text, type;
    // Without a level the directory cannot be given a prefix, so it is passed over.
    if (!read_trimmed(d + "/level", &level_text)) continue;
    // The result is not checked: if the file cannot be opened, type stays empty, which rules out
    // the level 1 prefixes but not levels 2 and 3.
    read_trimmed(d + "/type", &type);
    int level = std::atoi(level_text.c_str());
    const char* prefix = nullptr;
    if (level == 1 && type == "Data") {
      prefix = "l1-dcache-";
    } else if (level == 1 && type == "Instruction") {
      prefix = "l1-icache-";
    } else if (level == 2) {
      prefix = "l2-cache-";
    } else if (level == 3) {
      prefix = "l3-cache-";
    }
    // Drops a level 1 cache of another type and levels outside 1 to 3.
    if (prefix == nullptr) continue;
    add_cache_props(n, prefix, read_size(d + "/size"), read_size(d + "/coherency_line_size"),
                    read_size(d + "/ways_of_associativity"), false);
    ++added;
  }
  // The count is of recognized directories, not of properties. The sysconf fallback runs only when
  // there were none, so the two sources never mix on one node.
  if (added == 0) add_sysconf_caches(n);
}

di_node_rec* build_from_sysfs(const std::string& root) {
  bool opened = false;
  std::vector<int> cpus = numbered_entries(root, "cpu", &opened);
  if (!opened) return nullptr;  // errno from opendir
  // Another root brings its own cpuinfo file, so a fixture tree does not pick up the model names
  // of the real machine.
  std::string cpuinfo_path = root == kRealRoot ? "/proc/cpuinfo" : root + "/cpuinfo";
  std::string cpuinfo;
  cpuinfo_models models;
  // Without a readable cpuinfo, models stays empty and the nodes simply get no "compatible"
  // property.
  if (platform_read_file(cpuinfo_path, &cpuinfo)) models = parse_cpuinfo(cpuinfo);

  di_node_rec* top = new di_node_rec;
  top->has_name = true;
  top->name = "root";
  for (int cpu : cpus) {
    di_node_rec* n = new di_node_rec;
    n->has_name = true;
    n->name = "cpu";
    // Properties are handed out in the order they are added: name, compatible, cpuid, then the
    // caches.
    add_text(n, "name", "cpu");
    auto it = models.by_cpu.find(cpu);
    if (it != models.by_cpu.end()) {
      add_text(n, "compatible", it->second);
    } else if (models.any) {
      add_text(n, "compatible", models.first);
    }
    add_int(n, "cpuid", static_cast<uint32_t>(cpu));
    add_sysfs_caches(n, root + "/cpu" + std::to_string(cpu));
    top->children.push_back(n);
  }
  // Runs once, after the last node and property are in place, and covers the whole tree by
  // recursion.
  finish_node(top);
  return top;
}

// Visits a node before its children, and each subtree before the next sibling. A terminate answer
// is passed up through every level, so no further node is visited.
int walk(di_node_rec* n, void* arg, int (*visit)(di_node_t, void*)) {
  if (visit(n, arg) == DI_WALK_TERMINATE) return DI_WALK_TERMINATE;
  for (di_node_rec* c : n->children)
    if (walk(c, arg, visit) == DI_WALK_TERMINATE) return DI_WALK_TERMINATE;
  return DI_WALK_CONTINUE;
}

}  // namespace

// ---------------------------------------------------------------------------

di_node_t di_init(const char* path, unsigned flags) {
  (void)flags;  // every snapshot holds all node data
  // Only the whole tree can be requested; another path, or null, fails with EINVAL.
  if (path == nullptr || std::strcmp(path, "/") != 0) {
    errno = EINVAL;
    return DI_NODE_NIL;
  }
  std::string root;
  {
    std::lock_guard<std::mutex> g(source_lock);
    if (fail_init_errno != 0) {
      errno = fail_init_errno;
      return DI_NODE_NIL;
    }
    if (test_tree != nullptr) {
      // The copy is made while the lock is held, since a setter could otherwise free test_tree in
      // the middle of it.
      di_node_rec* c = copy_tree(test_tree);
      finish_node(c);
      return c;
    }
    // Taking a copy of the path lets the slow sysfs reads run after the lock is released.
    root = sysfs_root;
  }
  return build_from_sysfs(root);
}

// Ends the life of every node, property, name and data pointer obtained from this snapshot.
// Expects the root that di_init returned, because freeing a child would leave its parent pointing
// at it.
void di_fini(di_node_t root) { free_tree(root); }

di_prom_handle_t di_prom_init() {
  std::lock_guard<std::mutex> g(source_lock);
  if (fail_prom_errno != 0) {
    errno = fail_prom_errno;
    return DI_PROM_HANDLE_NIL;
  }
  // Only the address matters: it is a non-null token that every caller shares, so di_prom_fini has
  // nothing to release.
  return &prom_handle_tag;
}

void di_prom_fini(di_prom_handle_t handle) { (void)handle; }

int di_walk_node(di_node_t root, unsigned flags, void* arg, int (*visit)(di_node_t, void*)) {
  (void)flags;  // children before siblings is the only order provided
  if (root == DI_NODE_NIL || visit == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The walk's own result is dropped: a visitor that stops early is a success too, and -1 is kept
  // for bad arguments.
  walk(root, arg, visit);
  return 0;
}

const char* di_node_name(di_node_t node) {
  if (node == DI_NODE_NIL || !node->has_name) return nullptr;
  return node->name.c_str();
}

// Steps through a node's properties: a nil prev gives the first, and each result is passed back as
// the next prev. The end also returns nil but leaves errno alone, unlike the error cases.
di_prom_prop_t di_prom_prop_next(di_prom_handle_t handle, di_node_t node, di_prom_prop_t prev) {
  if (handle == DI_PROM_HANDLE_NIL || node == DI_NODE_NIL) {
    errno = EINVAL;
    return DI_PROM_PROP_NIL;
  }
  std::vector<di_prop>& props = node->props;
  if (prev == DI_PROM_PROP_NIL) return props.empty() ? DI_PROM_PROP_NIL : &props[0];
  // prev must point into this node's own props, as the index below is computed from its distance
  // to the start.
  if (props.empty() || prev < props.data() || prev >= props.data() + props.size()) {
    errno = EINVAL;  // not a property of this node
    return DI_PROM_PROP_NIL;
  }
  size_t next = static_cast<size_t>(prev - props.data()) + 1;
  return next < props.size() ? &props[next] : DI_PROM_PROP_NIL;
}

const char* di_prom_prop_name(di_prom_prop_t prop) {
  return prop == DI_PROM_PROP_NIL ? nullptr : prop->name;
}

int di_prom_prop_data(di_prom_prop_t prop, unsigned char** data) {
  if (prop == DI_PROM_PROP_NIL) {
    if (data != nullptr) *data = nullptr;
    return -1;
  }
  // The bytes still belong to the snapshot. An empty property gives a null pointer and length 0,
  // distinct from the -1 for a nil property.
  if (data != nullptr) *data = const_cast<unsigned char*>(prop->data);
  return prop->length;
}

// ---------------------------------------------------------------------------
// Choosing the source.

void di_set_sysfs_root(const char* root) {
  std::lock_guard<std::mutex> g(source_lock);
  sysfs_root = root != nullptr ? root : kRealRoot;
  while (sysfs_root.size() > 1 && sysfs_root.back() == '/') sysfs_root.pop_back();
  // An installed test tree would win over the new root in di_init, so choosing a root discards it.
  free_tree(test_tree);
  test_tree = nullptr;
}

const char* di_sysfs_root() {
  std::lock_guard<std::mutex> g(source_lock);
  // The pointer refers to sysfs_root itself, so it holds only until the next di_set_sysfs_root;
  // p_online copies it into a string at once.
  return sysfs_root.c_str();
}

void di_test_begin() {
  std::lock_guard<std::mutex> g(source_lock);
  // Drops a tree that was begun but not ended. The installed test_tree stays in use until
  // di_test_end.
  free_tree(build_tree);
  build_tree = new di_node_rec;
  build_tree->has_name = true;
  build_tree->name = "root";
  // Properties added before the first node go to the root.
  build_last = build_tree;
}

void di_test_add_node(const char* name) {
  std::lock_guard<std::mutex> g(source_lock);
  if (build_tree == nullptr) return;
  di_node_rec* n = new di_node_rec;
  n->has_name = name != nullptr;
  if (name != nullptr) n->name = name;
  // Attaches to the root, whatever depth the previous call reached.
  build_tree->children.push_back(n);
  build_last = n;
}

void di_test_add_child(const char* name) {
  std::lock_guard<std::mutex> g(source_lock);
  if (build_tree == nullptr) return;
  di_node_rec* n = new di_node_rec;
  n->has_name = name != nullptr;
  if (name != nullptr) n->name = name;
  // Attaches below the latest node, which then becomes the latest itself, so two calls in a row
  // nest: the second node is a child of the first, not its sibling.
  build_last->children.push_back(n);
  build_last = n;
}

void di_test_add_prop(const char* name, const void* bytes, int length) {
  std::lock_guard<std::mutex> g(source_lock);
  if (build_last == nullptr) return;
  // A zero or negative length records an empty property.
  add_bytes(build_last, name, bytes, length > 0 ? static_cast<size_t>(length) : 0);
}

void di_test_add_int_prop(const char* name, uint32_t value) {
  std::lock_guard<std::mutex> g(source_lock);
  if (build_last == nullptr) return;
  add_int(build_last, name, value);
}

void di_test_add_string_prop(const char* name, const char* text) {
  std::lock_guard<std::mutex> g(source_lock);
  if (build_last == nullptr) return;
  add_text(build_last, name, text != nullptr ? text : "");
}

void di_test_add_strings_prop(const char* name, const char* const* texts, int n) {
  std::lock_guard<std::mutex> g(source_lock);
  if (build_last == nullptr) return;
  std::string all;
  for (int i = 0; i < n; ++i) {
    all += texts[i];
    // Each text keeps its own terminator: "a" and "bc" become five bytes, a 0 b c 0.
    all.push_back('\0');
  }
  add_bytes(build_last, name, all.data(), all.size());
}

void di_test_end() {
  std::lock_guard<std::mutex> g(source_lock);
  if (build_tree == nullptr) return;
  free_tree(test_tree);
  // Ownership moves to test_tree without finish_node, since di_init finishes each copy it makes.
  // With build_tree cleared, later add calls do nothing until the next di_test_begin.
  test_tree = build_tree;
  build_tree = nullptr;
  build_last = nullptr;
}

// The settings persist across calls until changed; passing 0 lets the corresponding call succeed
// again.
void di_test_fail_init(int init_errno, int prom_errno) {
  std::lock_guard<std::mutex> g(source_lock);
  fail_init_errno = init_errno;
  fail_prom_errno = prom_errno;
}
