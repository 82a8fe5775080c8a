// The CPU inventory: walks the firmware device tree, reads every CPU node's
// id and cache geometry, and keeps one cache record per online CPU in a
// 64-bucket table keyed by CPU id.
#include "prominfo_util.h"

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zeltest.h"

cpu_cache_node** glbl_cpu_cache_info = nullptr;
int num_of_cpus = 0;
di_prom_handle_t di_prom_handle = DI_PROM_HANDLE_NIL;

namespace {

prominfo_alloc_fn alloc_hook = nullptr;
prominfo_sleep_fn sleep_hook = nullptr;

[[noreturn]] void malloc_failed(int err) {
  zel_message(-1, ZEL_ERROR, nullptr, 8003, "malloc", perrmsg(err));
  test_exit(-1);
}

// A firmware integer: the first four bytes of the value, most significant
// first. A shorter value is not an integer and is not read.
bool prop_int(const unsigned char* data, int length, int* out) {
  if (data == nullptr || length < 4) return false;
  uint32_t v = (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
               (static_cast<uint32_t>(data[2]) << 8) | static_cast<uint32_t>(data[3]);
  *out = static_cast<int>(v);
  return true;
}

// The first string of a text value, bounded by the value's length (a value
// without its terminator ends at its last byte).
struct text_ref {
  const unsigned char* data = nullptr;
  int length = 0;
};

int text_length(const text_ref& t) {
  int n = 0;
  while (n < t.length && t.data[n] != '\0') ++n;
  return n;
}

// Property names and the record field each fills; the "l2-" names fill the
// E-cache fields, as the L2 of a core is what the tests treat as its
// external cache.
struct cache_prop {
  const char* name;
  size_t offset;
};
constexpr cache_prop cache_props[] = {
    {"ecache-size", offsetof(cpu_cache_info, ecache_size)},
    {"l2-cache-size", offsetof(cpu_cache_info, ecache_size)},
    {"ecache-line-size", offsetof(cpu_cache_info, ecache_line_size)},
    {"l2-cache-line-size", offsetof(cpu_cache_info, ecache_line_size)},
    {"ecache-associativity", offsetof(cpu_cache_info, ecache_associativity)},
    {"l2-cache-associativity", offsetof(cpu_cache_info, ecache_associativity)},
    {"dcache-size", offsetof(cpu_cache_info, dcache_size)},
    {"l1-dcache-size", offsetof(cpu_cache_info, dcache_size)},
    {"dcache-line-size", offsetof(cpu_cache_info, dcache_line_size)},
    {"l1-dcache-line-size", offsetof(cpu_cache_info, dcache_line_size)},
    {"dcache-associativity", offsetof(cpu_cache_info, dcache_associativity)},
    {"l1-dcache-associativity", offsetof(cpu_cache_info, dcache_associativity)},
    {"icache-size", offsetof(cpu_cache_info, icache_size)},
    {"l1-icache-size", offsetof(cpu_cache_info, icache_size)},
    {"icache-line-size", offsetof(cpu_cache_info, icache_line_size)},
    {"l1-icache-line-size", offsetof(cpu_cache_info, icache_line_size)},
    {"icache-associativity", offsetof(cpu_cache_info, icache_associativity)},
    {"l1-icache-associativity", offsetof(cpu_cache_info, icache_associativity)},
};

void free_record(cpu_cache_info* rec) {
  if (rec == nullptr) return;
  std::free(rec->cpu_name);
  std::free(rec);
}

}  // namespace

void prominfo_set_alloc_hook(prominfo_alloc_fn alloc) { alloc_hook = alloc; }
void prominfo_set_sleep_hook(prominfo_sleep_fn sleep_fn) { sleep_hook = sleep_fn; }

void* my_malloc(size_t size) {
  for (int attempt = 1; attempt <= 10; ++attempt) {
    void* p = alloc_hook != nullptr ? alloc_hook(size) : std::malloc(size);
    if (p != nullptr) {
      std::memset(p, 0, size);
      return p;
    }
    if (errno != EAGAIN) return nullptr;
    // Memory short for now: wait a second and try again (the tenth failure
    // still waits, then gives up).
    if (sleep_hook != nullptr) {
      sleep_hook(1);
    } else {
      sleep(1);
    }
    errno = EAGAIN;
  }
  return nullptr;
}

const char* perrmsg(int errnum) {
  const char* text = errnum >= 0 ? std::strerror(errnum) : nullptr;
  if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0)
    return "Error: Can not map errnum";
  return text;
}

int hash_cpu(int cpuid) { return cpuid % CPU_HASH_BUCKETS; }

void insert_cpu_cache(int cpuid, cpu_cache_info* rec) {
  cpu_cache_node* node = static_cast<cpu_cache_node*>(my_malloc(sizeof(cpu_cache_node)));
  if (node == nullptr) malloc_failed(errno);
  int bucket = hash_cpu(cpuid);
  node->info = rec;
  node->cpuid = cpuid;
  node->next = glbl_cpu_cache_info[bucket];
  glbl_cpu_cache_info[bucket] = node;
}

int zel_getcpu_cacheinfo(int cpuid, cpu_cache_info** out) {
  if (glbl_cpu_cache_info == nullptr || cpuid < 0) return -1;
  for (cpu_cache_node* n = glbl_cpu_cache_info[hash_cpu(cpuid)]; n != nullptr; n = n->next) {
    if (n->cpuid == cpuid) {
      *out = n->info;
      return 0;
    }
  }
  return -1;
}

void init_cache_info(di_node_t node) {
  int id = -1;
  bool compatible_seen = false;
  text_ref name_text;
  text_ref compatible_text;

  cpu_cache_info* rec = static_cast<cpu_cache_info*>(my_malloc(sizeof(cpu_cache_info)));
  if (rec == nullptr) malloc_failed(errno);
  rec->cpu_name = static_cast<char*>(my_malloc(PROMINFO_NAME_MAX + 1));
  if (rec->cpu_name == nullptr) malloc_failed(errno);

  for (di_prom_prop_t p = di_prom_prop_next(di_prom_handle, node, DI_PROM_PROP_NIL);
       p != DI_PROM_PROP_NIL; p = di_prom_prop_next(di_prom_handle, node, p)) {
    const char* pname = di_prom_prop_name(p);
    unsigned char* data = nullptr;
    int length = di_prom_prop_data(p, &data);
    if (pname == nullptr || length <= 0 || data == nullptr) continue;

    bool matched = false;
    for (const cache_prop& cp : cache_props) {
      if (std::strcmp(pname, cp.name) == 0) {
        int v;
        if (prop_int(data, length, &v))
          std::memcpy(reinterpret_cast<char*>(rec) + cp.offset, &v, sizeof v);
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (std::strcmp(pname, "cpuid") == 0 || std::strcmp(pname, "zib-portid") == 0 ||
        std::strcmp(pname, "portid") == 0) {
      prop_int(data, length, &id);  // the last one in property order wins
    } else if (std::strcmp(pname, "name") == 0) {
      name_text.data = data;
      name_text.length = length;
    } else if (std::strcmp(pname, "compatible") == 0) {
      compatible_text.data = data;
      compatible_text.length = length;
      compatible_seen = true;
    }
  }

  // Cut to what the buffer holds; the record is zero-filled, so the
  // terminator is already there.
  const text_ref& chosen = compatible_seen ? compatible_text : name_text;
  int n = text_length(chosen);
  if (n > PROMINFO_NAME_MAX) n = PROMINFO_NAME_MAX;
  if (n > 0) std::memcpy(rec->cpu_name, chosen.data, static_cast<size_t>(n));
  rec->cpu_name[n] = '\0';

  // A node without an id (or with one that does not fit an id) and a
  // processor that is not online are left out.
  int state = id >= 0 ? p_online(id, P_STATUS) : -1;
  if (state != P_ONLINE && state != P_NOINTR) {
    free_record(rec);
    return;
  }
  if (id >= PROMINFO_MAX_CPUID) {
    zel_printf(0, ZEL_NOTICE, nullptr,
               "CPU id %d is online but beyond the %d CPU ids this test can address; it is left "
               "out of the inventory",
               id, PROMINFO_MAX_CPUID);
    free_record(rec);
    return;
  }
  insert_cpu_cache(id, rec);
  num_of_cpus += 1;
}

int cache_info_walker(di_node_t node, void* arg) {
  (void)arg;
  const char* name = di_node_name(node);
  if (name != nullptr && (std::strcmp(name, "cpu") == 0 || std::strstr(name, "QELD,Korvanthex")))
    init_cache_info(node);
  return DI_WALK_CONTINUE;
}

void zel_cpu_prominfo_get() {
  num_of_cpus = 0;
  glbl_cpu_cache_info =
      static_cast<cpu_cache_node**>(my_malloc(CPU_HASH_BUCKETS * sizeof(cpu_cache_node*)));
  if (glbl_cpu_cache_info == nullptr) malloc_failed(errno);

  di_node_t root = di_init("/", DINFOCPYALL);
  if (root == DI_NODE_NIL) {
    zel_message(-1, ZEL_ERROR, nullptr, 8003, "di_init", perrmsg(errno));
    return;
  }
  di_prom_handle = di_prom_init();
  if (di_prom_handle == DI_PROM_HANDLE_NIL) {
    zel_message(-1, ZEL_ERROR, nullptr, 8003, "di_prom_init", perrmsg(errno));
    di_fini(root);
    return;
  }
  di_walk_node(root, DI_WALK_CLDFIRST, nullptr, cache_info_walker);
  di_prom_fini(di_prom_handle);
  di_prom_handle = DI_PROM_HANDLE_NIL;
  di_fini(root);
}

void prominfo_reset() {
  if (glbl_cpu_cache_info != nullptr) {
    for (int b = 0; b < CPU_HASH_BUCKETS; ++b) {
      cpu_cache_node* n = glbl_cpu_cache_info[b];
      while (n != nullptr) {
        cpu_cache_node* next = n->next;
        free_record(n->info);
        std::free(n);
        n = next;
      }
    }
    std::free(glbl_cpu_cache_info);
  }
  glbl_cpu_cache_info = nullptr;
  num_of_cpus = 0;
}
