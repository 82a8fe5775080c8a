// Threads, processor binding and state, and scheduling classes on Linux:
// the System V calls the test program is written against, each mapped onto
// pthreads, sched_setaffinity, sysfs and sched_setscheduler.
#include "platform.h"
#include "platform_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// CPU sets sized for the machine: a fixed cpu_set_t stops at 1024 CPUs and
// sched_getaffinity refuses a set smaller than the kernel's.
struct cpu_mask {
  cpu_set_t* set = nullptr;
  size_t bytes = 0;
  int ncpus = 0;
  explicit cpu_mask(int n) : ncpus(n) {
    set = CPU_ALLOC(n);
    bytes = CPU_ALLOC_SIZE(n);
    if (set != nullptr) CPU_ZERO_S(bytes, set);
  }
  ~cpu_mask() {
    if (set != nullptr) CPU_FREE(set);
  }
  cpu_mask(const cpu_mask&) = delete;
  cpu_mask& operator=(const cpu_mask&) = delete;
};

int mask_cpus() {
  long conf = sysconf(_SC_NPROCESSORS_CONF);
  int n = 1024;
  while (conf > 0 && n < conf) n *= 2;
  return n;
}

// The CPU set this process could run on at start: written once under
// start_once, read-only afterwards.
std::once_flag start_once;
std::vector<int> start_cpus;  // ascending
int start_mask_cpus = 1024;

void record_start_set() {
  for (int n = mask_cpus(); n <= (1 << 20); n *= 2) {
    cpu_mask m(n);
    if (m.set == nullptr) return;
    if (sched_getaffinity(0, m.bytes, m.set) == 0) {
      start_mask_cpus = n;
      for (int c = 0; c < n; ++c)
        if (CPU_ISSET_S(c, m.bytes, m.set)) start_cpus.push_back(c);
      return;
    }
    if (errno != EINVAL) return;
  }
}

void ensure_start_set() { std::call_once(start_once, record_start_set); }

// int3 raises SIGTRAP with the instruction pointer already past the trap, so
// an empty handler lets the code after it (the failure report) go on. A
// debugger that is attached sees the signal first and stops there.
void trap_handler(int) {}

std::once_flag init_once;

void do_platform_init() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = trap_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTRAP, &sa, nullptr);
  ensure_start_set();
}

// ---------------------------------------------------------------------------
// Registry of the joinable threads thr_create made and nobody has joined or
// claimed for joining yet. Any thread may create or join; registry_lock
// guards the vector. A joiner removes the entry before it blocks in
// pthread_join, so no thread is ever joined twice.
pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<pthread_t>* registry = nullptr;  // never destroyed: threads may outlive statics

std::vector<pthread_t>& registry_vec() {
  if (registry == nullptr) registry = new std::vector<pthread_t>;
  return *registry;
}

// After fork only the calling thread exists in the child: the parent's
// threads cannot be joined there, and the lock may have been held by one of
// them at the moment of the fork.
void registry_prepare() { pthread_mutex_lock(&registry_lock); }
void registry_parent() { pthread_mutex_unlock(&registry_lock); }
void registry_child() {
  pthread_mutex_init(&registry_lock, nullptr);
  if (registry != nullptr) registry->clear();
}
std::once_flag atfork_once;
void install_atfork() { pthread_atfork(registry_prepare, registry_parent, registry_child); }

// ---------------------------------------------------------------------------
std::atomic<platform_p_online_fn> p_online_hook{nullptr};

bool read_sysfs_online(const std::string& path, int* value) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16] = {0};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  *value = std::atoi(buf);
  return true;
}

bool dir_exists(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return false;
  closedir(d);
  return true;
}

}  // namespace

void platform_init() {
  std::call_once(init_once, do_platform_init);
}

bool platform_cpu_in_start_set(int cpu) {
  ensure_start_set();
  return std::binary_search(start_cpus.begin(), start_cpus.end(), cpu);
}

// ---------------------------------------------------------------------------
// Threads.

int thr_create(void* stack_base, size_t stack_size, void* (*start)(void*), void* arg, long flags,
               thread_t* id) {
  (void)flags;  // every Linux thread is its own schedulable task
  std::call_once(atfork_once, install_atfork);
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    errno = rc;
    return rc;
  }
  if (stack_base != nullptr && stack_size >= static_cast<size_t>(PTHREAD_STACK_MIN)) {
    rc = pthread_attr_setstack(&attr, stack_base, stack_size);
  } else if (stack_size != 0) {
    rc = pthread_attr_setstacksize(&attr, std::max<size_t>(stack_size, static_cast<size_t>(PTHREAD_STACK_MIN)));
  }
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    errno = rc;
    return rc;
  }
  pthread_t t;
  // The registry entry must exist before any thr_join(0) can run after this
  // call returns, so it is added under the lock held across the create.
  pthread_mutex_lock(&registry_lock);
  rc = pthread_create(&t, &attr, start, arg);
  if (rc == 0) registry_vec().push_back(t);
  pthread_mutex_unlock(&registry_lock);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return rc;
  }
  if (id != nullptr) *id = t;
  return 0;
}

int thr_join(thread_t wait_for, thread_t* departed, void** status) {
  pthread_t target;
  pthread_mutex_lock(&registry_lock);
  std::vector<pthread_t>& reg = registry_vec();
  if (wait_for == 0) {
    // A thread cannot join itself: it is not a candidate for its own join.
    pthread_t self = pthread_self();
    auto it = std::find_if(reg.begin(), reg.end(),
                           [&](pthread_t t) { return !pthread_equal(t, self); });
    if (it == reg.end()) {
      pthread_mutex_unlock(&registry_lock);
      errno = ESRCH;
      return ESRCH;
    }
    target = *it;
    reg.erase(it);
  } else {
    auto it = std::find_if(reg.begin(), reg.end(),
                           [&](pthread_t t) { return pthread_equal(t, wait_for); });
    if (it == reg.end()) {
      // Not made here, or already joined (or being joined) by someone else:
      // joining it again would be undefined.
      pthread_mutex_unlock(&registry_lock);
      errno = ESRCH;
      return ESRCH;
    }
    target = *it;
    reg.erase(it);
  }
  pthread_mutex_unlock(&registry_lock);
  void* result = nullptr;
  int rc = pthread_join(target, &result);
  if (rc != 0) {
    errno = rc;
    return rc;
  }
  if (departed != nullptr) *departed = target;
  if (status != nullptr) *status = result;
  return 0;
}

void thr_exit(void* status) { pthread_exit(status); }

int thr_kill(thread_t id, int sig) {
  int rc = pthread_kill(id, sig);
  if (rc != 0) errno = rc;
  return rc;
}

int thr_setconcurrency(int level) {
  if (level < 0) {
    errno = EINVAL;
    return EINVAL;
  }
  return 0;
}

thread_t thr_self() { return pthread_self(); }

int mutex_lock(mutex_t* m) { return pthread_mutex_lock(m); }
int mutex_unlock(mutex_t* m) { return pthread_mutex_unlock(m); }

// ---------------------------------------------------------------------------
// Processors.

int processor_bind(int idtype, int id, int cpu, int* obind) {
  if (idtype != P_LWPID || id != P_MYID || cpu < PBIND_QUERY) {
    errno = EINVAL;
    return -1;
  }
  ensure_start_set();
  int n = start_mask_cpus;
  while (cpu >= n) n *= 2;
  if (obind != nullptr) {
    cpu_mask cur(n);
    if (cur.set == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    if (sched_getaffinity(0, cur.bytes, cur.set) != 0) return -1;
    *obind = PBIND_NONE;
    if (CPU_COUNT_S(cur.bytes, cur.set) == 1) {
      for (int c = 0; c < n; ++c)
        if (CPU_ISSET_S(c, cur.bytes, cur.set)) *obind = c;
    }
  }
  if (cpu == PBIND_QUERY) return 0;
  cpu_mask m(n);
  if (m.set == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  if (cpu == PBIND_NONE) {
    for (int c : start_cpus) CPU_SET_S(c, m.bytes, m.set);
  } else {
    CPU_SET_S(cpu, m.bytes, m.set);
  }
  // pid 0 is the calling thread alone: the other threads keep their sets.
  if (sched_setaffinity(0, m.bytes, m.set) != 0) return -1;
  return 0;
}

void platform_set_p_online_hook(platform_p_online_fn hook) { p_online_hook.store(hook); }

int p_online(int cpu, int flag) {
  platform_p_online_fn hook = p_online_hook.load();
  if (hook != nullptr) return hook(cpu, flag);
  if (flag != P_STATUS) {
    errno = ENOTSUP;
    return -1;
  }
  if (cpu < 0) {
    errno = EINVAL;
    return -1;
  }
  std::string root = di_sysfs_root();
  std::string dir = root + "/cpu" + std::to_string(cpu);
  if (!dir_exists(dir)) {
    errno = EINVAL;
    return -1;
  }
  int online = 1;
  if (read_sysfs_online(dir + "/online", &online) && online != 1) return P_OFFLINE;
  // The start CPU set describes this machine; a fixture tree is another one.
  bool real_root = root == "/sys/devices/system/cpu";
  if (real_root && !platform_cpu_in_start_set(cpu)) return P_OFFLINE;
  return P_ONLINE;
}

bool platform_cpu_online_outside_start_set(int cpu) {
  if (p_online_hook.load() != nullptr || cpu < 0) return false;
  std::string root = di_sysfs_root();
  if (root != "/sys/devices/system/cpu") return false;
  std::string dir = root + "/cpu" + std::to_string(cpu);
  if (!dir_exists(dir)) return false;
  int online = 1;
  if (read_sysfs_online(dir + "/online", &online) && online != 1) return false;
  return !platform_cpu_in_start_set(cpu);
}

int platform_set_affinity(const int* cpus, int n) {
  if (cpus == nullptr || n <= 0) {
    errno = EINVAL;
    return -1;
  }
  ensure_start_set();
  int size = start_mask_cpus;
  for (int i = 0; i < n; ++i) {
    if (cpus[i] < 0) {
      errno = EINVAL;
      return -1;
    }
    while (cpus[i] >= size) size *= 2;
  }
  cpu_mask m(size);
  if (m.set == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  for (int i = 0; i < n; ++i) CPU_SET_S(cpus[i], m.bytes, m.set);
  if (sched_setaffinity(0, m.bytes, m.set) != 0) return -1;
  return 0;
}

int platform_current_cpu() { return sched_getcpu(); }

int platform_reporting_cpu() {
  int bound = PBIND_NONE;
  if (processor_bind(P_LWPID, P_MYID, PBIND_QUERY, &bound) == 0 && bound >= 0) return bound;
  return sched_getcpu();
}

// ---------------------------------------------------------------------------
// Scheduling classes. On Linux sched_setscheduler(0) and setpriority
// (PRIO_PROCESS, 0) act on the calling thread only; threads and processes
// created afterwards inherit the policy.

int priocntl_set_rt(int priority) {
  struct sched_param p;
  std::memset(&p, 0, sizeof p);
  p.sched_priority = priority;
  if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) return -1;
  return 0;
}

int priocntl_set_ts() {
  struct sched_param p;
  std::memset(&p, 0, sizeof p);
  if (sched_setscheduler(0, SCHED_OTHER, &p) != 0) return -1;
  if (setpriority(PRIO_PROCESS, 0, 0) != 0) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Worker processes.

void platform_worker_process_init(pid_t parent) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sigaction(sig, &dfl, nullptr);  // fails harmlessly for the numbers glibc keeps
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the request: the child was then
  // reparented already and no signal will ever come.
  if (getppid() != parent) _exit(1);
}

// ---------------------------------------------------------------------------
// Small files.

bool platform_read_file(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    if (r == 0) break;
    out->append(buf, static_cast<size_t>(r));
  }
  close(fd);
  return true;
}
