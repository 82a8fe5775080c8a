// The platform layer: the System V threads, processor-control, scheduling
// and device-information interfaces the test program is written against,
// provided on Linux. This is the only part of kaltor that calls Linux
// beyond the C library calls the tests name (mmap, shm*, mlock, fork ...).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Start-up. Installs the SIGTRAP handler that lets trap_0x71 return, and
// records the CPU set this process may run on (sched_getaffinity, which
// reflects taskset and cgroup cpusets). Called once by the harness's
// test_init; calling it again does nothing.
void platform_init();

// ---------------------------------------------------------------------------
// Threads. Every Linux thread is its own kernel task, so every thread is
// bound to a lightweight process.
typedef pthread_t thread_t;
constexpr long THR_BOUND = 1;  // accepted; every thread is bound
constexpr long THR_NEW_LWP = 2;

// Create a joinable thread running start(arg); *id receives its id (may be
// null). Returns 0 or an error number (also left in errno).
int thr_create(void* stack_base, size_t stack_size, void* (*start)(void*), void* arg, long flags,
               thread_t* id);
// Join: with wait_for == 0 join any thread that thr_create made and that is
// not joined yet (the layer keeps a registry); returns 0, or ESRCH when none
// is left. With a thread id, join that thread. departed and status may be
// null.
int thr_join(thread_t wait_for, thread_t* departed, void** status);
[[noreturn]] void thr_exit(void* status);
int thr_kill(thread_t id, int sig);
int thr_setconcurrency(int level);  // accepted with no effect
thread_t thr_self();

// Mutexes, statically initialised: mutex_t m = DEFAULTMUTEX;
typedef pthread_mutex_t mutex_t;
#define DEFAULTMUTEX PTHREAD_MUTEX_INITIALIZER
int mutex_lock(mutex_t* m);    // 0 or an error number
int mutex_unlock(mutex_t* m);  // 0 or an error number

// ---------------------------------------------------------------------------
// Processors.
enum { P_OFFLINE = 1, P_ONLINE = 2, P_NOINTR = 4, P_STATUS = 3 };
constexpr int P_LWPID = 1;
constexpr int P_MYID = -1;

// Bind the calling thread to processor cpu (idtype P_LWPID, id P_MYID):
// sched_setaffinity(0, {cpu}). Returns 0, or -1 with errno set.
// cpu may also be PBIND_NONE (undo the binding: back to the CPU set of the
// process at start) or PBIND_QUERY (change nothing). *obind (may be null)
// receives the previous binding: the one CPU the thread was restricted to,
// or PBIND_NONE.
constexpr int PBIND_NONE = -1;
constexpr int PBIND_QUERY = -2;
int processor_bind(int idtype, int id, int cpu, int* obind);
// State of processor cpu (query with P_STATUS): P_ONLINE when sysfs shows
// it online (cpuN/online reads 1, or there is no such file) and it is in the
// CPU set the process may run on at start; P_OFFLINE otherwise; -1 with
// errno EINVAL for an id that does not exist or is negative. Only the
// P_STATUS query is provided (any other flag: -1, ENOTSUP): a test never
// changes the state of a processor. With a fixture sysfs root the state is
// the fixture's alone (the start CPU set belongs to this machine).
int p_online(int cpu, int flag);
// Replace the processor-state query, so that the CPUs of a fake device tree
// can be online or offline independently of this machine; null restores the
// real query. The hook gets p_online's arguments and gives its result.
typedef int (*platform_p_online_fn)(int cpu, int flag);
void platform_set_p_online_hook(platform_p_online_fn hook);
// Whether cpu was in the CPU set this process could run on at start.
bool platform_cpu_in_start_set(int cpu);
// Whether p_online calls cpu offline only because it is outside that CPU
// set (taskset, a cgroup cpuset): sysfs shows it online. False for a CPU
// that is offline or absent, and while a p_online hook or a fixture sysfs
// root stands for another machine.
bool platform_cpu_online_outside_start_set(int cpu);
// Restrict the calling thread to the given CPUs (the selection), for the
// workers that are not bound to one CPU. Returns 0 or -1 with errno.
int platform_set_affinity(const int* cpus, int n);
// The CPU the calling thread runs on now (sched_getcpu).
int platform_current_cpu();
// The CPU a report of the calling thread names: the one it is bound to, or,
// for a thread that may run on several, the one it runs on now.
int platform_reporting_cpu();

// ---------------------------------------------------------------------------
// Scheduling classes (priocntl "RT" and "TS"), for the calling thread; the
// driver is single-threaded when it calls them and children inherit them.
// Returns 0, or -1 with errno (EPERM as an ordinary user).
int priocntl_set_rt(int priority);  // SCHED_FIFO at priority, infinite quantum
int priocntl_set_ts();              // SCHED_OTHER, nice 0

// ---------------------------------------------------------------------------
// Device-information tree: one node per CPU with firmware properties as byte
// strings, in a fixed order. Built from sysfs, or from a source a test
// installs.
struct di_prop {
  const char* name;
  const unsigned char* data;
  int length;
};
struct di_node_rec;
typedef di_node_rec* di_node_t;
typedef di_prop* di_prom_prop_t;
typedef void* di_prom_handle_t;
#define DI_NODE_NIL nullptr
#define DI_PROM_PROP_NIL nullptr
#define DI_PROM_HANDLE_NIL nullptr
constexpr unsigned DINFOCPYALL = 0xff;
constexpr unsigned DI_WALK_CLDFIRST = 0x2;
constexpr int DI_WALK_CONTINUE = 0;
constexpr int DI_WALK_TERMINATE = -3;

di_node_t di_init(const char* path, unsigned flags);  // root, or nil with errno
void di_fini(di_node_t root);
di_prom_handle_t di_prom_init();
void di_prom_fini(di_prom_handle_t handle);
int di_walk_node(di_node_t root, unsigned flags, void* arg, int (*visit)(di_node_t, void*));
const char* di_node_name(di_node_t node);
di_prom_prop_t di_prom_prop_next(di_prom_handle_t handle, di_node_t node, di_prom_prop_t prev);
const char* di_prom_prop_name(di_prom_prop_t prop);
int di_prom_prop_data(di_prom_prop_t prop, unsigned char** data);

// The source of the tree. By default it is read from sysfs at
// /sys/devices/system/cpu (and /proc/cpuinfo for the model name); a test can
// point it at a fixture directory laid out the same way, or replace it with
// a tree of its own.
void di_set_sysfs_root(const char* root);  // null restores the real root
// The sysfs root in use (the real one unless a test set another).
const char* di_sysfs_root();

// A tree of the test's own, replacing sysfs until di_set_sysfs_root is
// called. Between di_test_begin and di_test_end: di_test_add_node adds a
// child of the root (name may be null: a node without a name);
// di_test_add_child adds a child of the node added last; the di_test_add_*_prop
// calls append a property to the node added last, in call order. Integers are
// stored as 4 bytes, most significant first; a string prop stores the text
// and its terminator; di_test_add_strings_prop stores a list of n terminated
// strings one after the other. di_test_end installs the tree: every di_init
// afterwards returns a copy of it.
void di_test_begin();
void di_test_add_node(const char* name);
void di_test_add_child(const char* name);
void di_test_add_prop(const char* name, const void* bytes, int length);
void di_test_add_int_prop(const char* name, uint32_t value);
void di_test_add_string_prop(const char* name, const char* text);
void di_test_add_strings_prop(const char* name, const char* const* texts, int n);
void di_test_end();
// Make the next di_init / di_prom_init calls fail with the given error
// number (0: succeed again).
void di_test_fail_init(int init_errno, int prom_errno);

// ---------------------------------------------------------------------------
// Worker processes.
// Set-up at the start of a worker process (the launcher's children and the
// signal method's):
// restores the default disposition of every signal, empties the signal mask,
// asks the kernel for SIGKILL when the parent ends (PR_SET_PDEATHSIG), and
// ends the process at once with _exit(1) if the parent is no longer parent
// (it ended between the fork and the request, so no signal would come).
void platform_worker_process_init(pid_t parent);
