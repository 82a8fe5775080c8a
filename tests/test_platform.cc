// The platform layer on this machine: exact-width atomics, the trap, the
// thread registry, processor binding and state, and the scheduling classes,
// with real threads on real CPUs; the host facts of a run record (CPU model,
// host name, kernel release).
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cpuid.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "atomic_ops.h"
#include "platform.h"
#include "platform_sysinfo.h"

namespace {

std::vector<int> affinity_cpus() {
  cpu_set_t s;
  CPU_ZERO(&s);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof s, &s) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &s)) out.push_back(c);
  return out;
}

class Platform : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform_init(); }
};

// ---------------------------------------------------------------------------
// Width isolation: an access of one width on a zeroed 8-byte word touches
// exactly its own bytes, at every aligned offset.

enum class op { store, exchange };

void apply(op o, int width, void* p) {
  switch (width) {
    case 1:
      if (o == op::store) store_8(p, 0xA5); else EXPECT_EQ(exchange_8(p, 0xA5), 0u);
      break;
    case 2:
      if (o == op::store) store_16(p, 0xA5A5); else EXPECT_EQ(exchange_16(p, 0xA5A5), 0u);
      break;
    case 4:
      if (o == op::store) store_32(p, 0xA5A5A5A5u);
      else EXPECT_EQ(exchange_32(p, 0xA5A5A5A5u), 0u);
      break;
    case 8:
      if (o == op::store) store_64(p, 0xA5A5A5A5A5A5A5A5ull);
      else EXPECT_EQ(exchange_64(p, 0xA5A5A5A5A5A5A5A5ull), 0u);
      break;
  }
}

TEST(AtomicWidth, StoreAndExchangeChangeOnlyTheirOwnBytes) {
  for (op o : {op::store, op::exchange}) {
    for (int width : {1, 2, 4, 8}) {
      for (int off = 0; off < 8; off += width) {
        alignas(8) unsigned char word[8] = {0};
        apply(o, width, word + off);
        for (int b = 0; b < 8; ++b) {
          bool own = b >= off && b < off + width;
          EXPECT_EQ(word[b], own ? 0xA5 : 0x00)
              << (o == op::store ? "store" : "exchange") << " width " << width << " offset "
              << off << " byte " << b;
        }
      }
    }
  }
}

TEST(AtomicWidth, LoadsReadOnlyTheirOwnBytes) {
  alignas(8) unsigned char word[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  uint64_t whole;
  std::memcpy(&whole, word, 8);
  for (int width : {1, 2, 4, 8}) {
    for (int off = 0; off < 8; off += width) {
      uint64_t expect = 0;
      std::memcpy(&expect, word + off, static_cast<size_t>(width));
      uint64_t got = 0;
      switch (width) {
        case 1: got = load_8(word + off); break;
        case 2: got = load_16(word + off, acquire); break;
        case 4: got = load_32(word + off); break;
        case 8: got = load_64(word + off, acquire); break;
      }
      EXPECT_EQ(got, expect) << "width " << width << " offset " << off;
    }
  }
  EXPECT_EQ(load_64(word), whole);
}

TEST(AtomicWidth, LdstubReturnsOldByteAndLeavesFF) {
  alignas(8) unsigned char word[8] = {0x11, 0x22, 0x33, 0x5A, 0x44, 0x55, 0x66, 0x77};
  EXPECT_EQ(ldstub(word + 3), 0x5A);
  EXPECT_EQ(word[3], 0xFF);
  EXPECT_EQ(ldstub(word + 3), 0xFF);  // already set: a lock that is held
  const unsigned char rest[8] = {0x11, 0x22, 0x33, 0xFF, 0x44, 0x55, 0x66, 0x77};
  EXPECT_EQ(std::memcmp(word, rest, 8), 0);
}

TEST(AtomicWidth, Swap32ReturnsOldWordAndChangesOnlyIt) {
  alignas(8) uint32_t w[2] = {0xDEADBEEFu, 0x01234567u};
  EXPECT_EQ(swap_32(&w[0], 0xCAFEF00Du), 0xDEADBEEFu);
  EXPECT_EQ(w[0], 0xCAFEF00Du);
  EXPECT_EQ(w[1], 0x01234567u);
  EXPECT_EQ(fetch_add_32(&w[1], 1), 0x01234567u);
  EXPECT_EQ(w[1], 0x01234568u);
}

// The write-intent prefetch is prefetchw exactly where the processor has
// it: the flag set at start agrees with CPUID read here and with the
// kernel's own reading of it (/proc/cpuinfo: "3dnowprefetch" is PRFCHW,
// "3dnow" the older extension that brought prefetchw). Both forms execute
// on any address the tests use.
bool cpuinfo_has_flag(const std::string& flag) {
  FILE* f = fopen("/proc/cpuinfo", "re");
  if (f == nullptr) return false;
  char line[8192];
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "flags", 5) != 0) continue;
    std::string text = std::string(" ") + (strchr(line, ':') ? strchr(line, ':') + 1 : line);
    for (char& c : text)
      if (c == '\n' || c == '\t') c = ' ';
    found = text.find(" " + flag + " ") != std::string::npos;
    break;  // the first processor's flags
  }
  fclose(f);
  return found;
}

TEST(Prefetch, WriteIntentIsPrefetchwWhereCpuidSaysSo) {
  unsigned max = 0, a = 0, b = 0, c = 0, d = 0;
  __cpuid(0x80000000u, max, b, c, d);
  bool cpuid = false;
  if (max >= 0x80000001u) {
    __cpuid(0x80000001u, a, b, c, d);
    cpuid = (c & (1u << 8)) != 0 || (d & (1u << 31)) != 0;
  }
  EXPECT_EQ(platform_cpuid_prefetchw(), cpuid);
  EXPECT_EQ(platform_prefetchw, cpuid) << "the flag is set once at start from CPUID";
  EXPECT_EQ(cpuid, cpuinfo_has_flag("3dnowprefetch") || cpuinfo_has_flag("3dnow"));

  alignas(64) static uint8_t line[128];
  const bool saved = platform_prefetchw;
  for (bool w : {false, saved}) {
    platform_prefetchw = w;
    prefetch_write(line);
    prefetch_write_as<false>(line + 64);
    if (w) prefetch_write_as<true>(line + 64);
    prefetch_read(line);
  }
  platform_prefetchw = saved;
}

// The exchange really is atomic across CPUs: an ldstub spin lock keeps a
// plain counter exact under contention from threads on different CPUs.
struct ldstub_lock_arg {
  unsigned char* lock;
  long* counter;
  int cpu;
  int iterations;
};

void* ldstub_worker(void* p) {
  ldstub_lock_arg* a = static_cast<ldstub_lock_arg*>(p);
  processor_bind(P_LWPID, P_MYID, a->cpu, nullptr);
  for (int i = 0; i < a->iterations; ++i) {
    while (ldstub(a->lock) != 0)
      while (load_8(a->lock) != 0) cpu_relax();
    // Inside the lock: a read-modify-write that would lose updates if two
    // CPUs held it at once.
    long v = *a->counter;
    keep_value(v);
    *a->counter = v + 1;
    store_8(a->lock, 0, release);
  }
  return nullptr;
}

TEST_F(Platform, LdstubLockKeepsCounterExactAcrossCpus) {
  std::vector<int> cpus = affinity_cpus();
  ASSERT_GE(cpus.size(), 1u);
  int n = static_cast<int>(std::min<size_t>(cpus.size(), 4));
  if (n < 2) n = 2;  // two threads on one CPU still contend through preemption
  alignas(64) unsigned char lock[64] = {0};
  long counter = 0;
  std::vector<ldstub_lock_arg> args(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    args[static_cast<size_t>(i)] = {lock, &counter, cpus[static_cast<size_t>(i) % cpus.size()],
                                    200000};
    ASSERT_EQ(thr_create(nullptr, 0, ldstub_worker, &args[static_cast<size_t>(i)], THR_BOUND,
                         nullptr),
              0);
  }
  while (thr_join(0, nullptr, nullptr) == 0) {
  }
  EXPECT_EQ(counter, 200000L * n);
}

// ---------------------------------------------------------------------------

TEST_F(Platform, Trap0x71ReturnsAfterInit) {
  platform_init();  // a second call does nothing
  trap_0x71();
  trap_0x71();
  SUCCEED();
}

// Shows that the handler is what keeps the process alive: the trap raises
// SIGTRAP, whose default action ends the process. The child takes the trap
// in a one-shot handler (SA_RESETHAND) that then raises SIGTRAP again under
// the default action: a trap with no handler at all would also make the
// kernel log "traps: ... trap int3" in the machine's kernel log
// (debug.exception-trace), and the suite leaves that log alone.
void die_of_the_trap(int) { raise(SIGTRAP); }

TEST(PlatformDeath, Trap0x71WithoutHandlerKillsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct sigaction sa {};
        sa.sa_handler = die_of_the_trap;
        sa.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(SIGTRAP, &sa, nullptr);
        trap_0x71();
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTRAP), "");
}

// ---------------------------------------------------------------------------
// Threads.

std::atomic<int> started{0};

void* return_arg(void* p) {
  started.fetch_add(1);
  return p;
}

void* exit_with_arg(void* p) {
  started.fetch_add(1);
  thr_exit(p);
}

TEST_F(Platform, JoinAnyJoinsEveryThreadThenEsrch) {
  constexpr int kThreads = 12;
  started = 0;
  std::set<pthread_t> made;
  for (intptr_t i = 0; i < kThreads; ++i) {
    thread_t id;
    ASSERT_EQ(thr_create(nullptr, 0, (i % 2) ? exit_with_arg : return_arg,
                         reinterpret_cast<void*>(i + 100), THR_BOUND | THR_NEW_LWP, &id),
              0);
    made.insert(id);
  }
  std::set<pthread_t> departed_ids;
  std::set<intptr_t> statuses;
  thread_t dep;
  void* status;
  int rc;
  while ((rc = thr_join(0, &dep, &status)) == 0) {
    departed_ids.insert(dep);
    statuses.insert(reinterpret_cast<intptr_t>(status));
  }
  EXPECT_EQ(rc, ESRCH);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(started.load(), kThreads);
  EXPECT_EQ(departed_ids, made);
  ASSERT_EQ(statuses.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(*statuses.begin(), 100);
  EXPECT_EQ(*statuses.rbegin(), 100 + kThreads - 1);
  EXPECT_EQ(thr_join(0, nullptr, nullptr), ESRCH);  // nothing left
}

TEST_F(Platform, JoinByIdAndNoSecondJoin) {
  thread_t a, b;
  ASSERT_EQ(thr_create(nullptr, 0, return_arg, reinterpret_cast<void*>(7), 0, &a), 0);
  ASSERT_EQ(thr_create(nullptr, 64 * 1024, return_arg, reinterpret_cast<void*>(8), 0, &b), 0);
  void* status = nullptr;
  EXPECT_EQ(thr_join(b, nullptr, &status), 0);
  EXPECT_EQ(status, reinterpret_cast<void*>(8));
  EXPECT_EQ(thr_join(b, nullptr, nullptr), ESRCH);  // already joined
  thread_t dep;
  EXPECT_EQ(thr_join(0, &dep, &status), 0);        // only a is left
  EXPECT_TRUE(pthread_equal(dep, a));
  EXPECT_EQ(thr_join(0, nullptr, nullptr), ESRCH);
}

// Several joiners draining the registry at once join every thread exactly
// once between them.
struct drain_arg {
  std::atomic<int>* joined;
};
void* drain(void* p) {
  drain_arg* a = static_cast<drain_arg*>(p);
  while (thr_join(0, nullptr, nullptr) == 0) a->joined->fetch_add(1);
  return nullptr;
}
void* short_sleep(void*) {
  usleep(2000);
  return nullptr;
}

TEST_F(Platform, ConcurrentJoinersJoinEachThreadOnce) {
  constexpr int kWorkers = 40;
  for (int i = 0; i < kWorkers; ++i)
    ASSERT_EQ(thr_create(nullptr, 0, short_sleep, nullptr, 0, nullptr), 0);
  std::atomic<int> joined{0};
  drain_arg arg{&joined};
  pthread_t joiners[3];
  for (pthread_t& j : joiners) ASSERT_EQ(pthread_create(&j, nullptr, drain, &arg), 0);
  for (pthread_t& j : joiners) pthread_join(j, nullptr);
  EXPECT_EQ(joined.load(), kWorkers);
  EXPECT_EQ(thr_join(0, nullptr, nullptr), ESRCH);
}

void* join_alone(void* p) {
  // The only registered thread is this one: it must not try to join itself.
  *static_cast<int*>(p) = thr_join(0, nullptr, nullptr);
  return nullptr;
}

TEST_F(Platform, ThreadDoesNotJoinItself) {
  int rc = -1;
  thread_t id;
  ASSERT_EQ(thr_create(nullptr, 0, join_alone, &rc, 0, &id), 0);
  EXPECT_EQ(thr_join(id, nullptr, nullptr), 0);
  EXPECT_EQ(rc, ESRCH);
}

TEST_F(Platform, ThrSelfKillAndConcurrency) {
  EXPECT_TRUE(pthread_equal(thr_self(), pthread_self()));
  EXPECT_EQ(thr_kill(thr_self(), 0), 0);  // signal 0: the thread exists
  EXPECT_EQ(thr_setconcurrency(16), 0);
}

struct mutex_arg {
  mutex_t* m;
  long* counter;
};
void* mutex_worker(void* p) {
  mutex_arg* a = static_cast<mutex_arg*>(p);
  for (int i = 0; i < 100000; ++i) {
    mutex_lock(a->m);
    long v = *a->counter;
    keep_value(v);
    *a->counter = v + 1;
    mutex_unlock(a->m);
  }
  return nullptr;
}

TEST_F(Platform, MutexKeepsCounterExact) {
  static mutex_t m = DEFAULTMUTEX;
  long counter = 0;
  mutex_arg a{&m, &counter};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(thr_create(nullptr, 0, mutex_worker, &a, 0, nullptr), 0);
  while (thr_join(0, nullptr, nullptr) == 0) {
  }
  EXPECT_EQ(counter, 400000);
}

// ---------------------------------------------------------------------------
// Processors.

struct bind_arg {
  int cpu;
  int bind_rc;
  int bind_errno;
  int samples_on_cpu;
  int samples;
  int obind;
};

void* bind_and_sample(void* p) {
  bind_arg* a = static_cast<bind_arg*>(p);
  a->bind_rc = processor_bind(P_LWPID, P_MYID, a->cpu, nullptr);
  a->bind_errno = errno;
  a->samples = 2000;
  a->samples_on_cpu = 0;
  for (int i = 0; i < a->samples; ++i) {
    if (platform_current_cpu() == a->cpu) ++a->samples_on_cpu;
    if (i % 100 == 0) sched_yield();
  }
  processor_bind(P_LWPID, P_MYID, PBIND_QUERY, &a->obind);
  return nullptr;
}

TEST_F(Platform, ProcessorBindMovesTheThreadToEachCpu) {
  std::vector<int> cpus = affinity_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs 2 CPUs in the affinity set";
  std::vector<int> before = affinity_cpus();
  // The first and the last CPU the process may use: on a big machine they
  // are far apart, on a 2-CPU runner they are the two CPUs.
  for (int cpu : {cpus.front(), cpus.back()}) {
    bind_arg a{cpu, -1, 0, 0, 0, -5};
    ASSERT_EQ(thr_create(nullptr, 0, bind_and_sample, &a, THR_BOUND, nullptr), 0);
    ASSERT_EQ(thr_join(0, nullptr, nullptr), 0);
    EXPECT_EQ(a.bind_rc, 0) << "cpu " << cpu << ": " << std::strerror(a.bind_errno);
    EXPECT_EQ(a.samples_on_cpu, a.samples) << "thread bound to cpu " << cpu << " ran elsewhere";
    EXPECT_EQ(a.obind, cpu);
  }
  // The binding is the calling thread's alone.
  EXPECT_EQ(affinity_cpus(), before);
}

void* bind_then_unbind(void* p) {
  bind_arg* a = static_cast<bind_arg*>(p);
  int prev = -5;
  a->bind_rc = processor_bind(P_LWPID, P_MYID, a->cpu, &prev);
  a->obind = prev;  // not bound before: PBIND_NONE
  a->samples = processor_bind(P_LWPID, P_MYID, PBIND_NONE, &prev);
  a->samples_on_cpu = prev;  // the binding just undone
  return nullptr;
}

TEST_F(Platform, ProcessorBindReportsAndUndoesTheBinding) {
  std::vector<int> cpus = affinity_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs 2 CPUs in the affinity set";
  bind_arg a{cpus[1], -1, 0, 0, 0, 0};
  ASSERT_EQ(thr_create(nullptr, 0, bind_then_unbind, &a, 0, nullptr), 0);
  ASSERT_EQ(thr_join(0, nullptr, nullptr), 0);
  EXPECT_EQ(a.bind_rc, 0);
  EXPECT_EQ(a.obind, PBIND_NONE);
  EXPECT_EQ(a.samples, 0);
  EXPECT_EQ(a.samples_on_cpu, cpus[1]);
}

TEST_F(Platform, ProcessorBindRefusesBadRequests) {
  struct {
    int idtype, id, cpu, want_errno;
  } cases[] = {
      {P_LWPID, P_MYID, 1 << 20, EINVAL},  // no such CPU
      {P_LWPID, P_MYID, -7, EINVAL},       // not a CPU, not a binding request
      {0, P_MYID, 0, EINVAL},              // id types other than the LWP
      {P_LWPID, 12345, 0, EINVAL},         // another LWP
  };
  std::vector<int> before = affinity_cpus();
  for (auto& c : cases) {
    errno = 0;
    EXPECT_EQ(processor_bind(c.idtype, c.id, c.cpu, nullptr), -1) << c.cpu;
    EXPECT_EQ(errno, c.want_errno) << c.cpu;
  }
  EXPECT_EQ(affinity_cpus(), before);
}

TEST_F(Platform, POnlineOfEveryUsableCpuAndOfBogusIds) {
  for (int cpu : affinity_cpus()) EXPECT_EQ(p_online(cpu, P_STATUS), P_ONLINE) << cpu;
  for (int bogus : {-1, -1000, 1 << 20, 99999}) {
    errno = 0;
    EXPECT_EQ(p_online(bogus, P_STATUS), -1) << bogus;
    EXPECT_EQ(errno, EINVAL) << bogus;
  }
  errno = 0;
  EXPECT_EQ(p_online(affinity_cpus().front(), P_OFFLINE), -1);  // never changes a state
  EXPECT_EQ(errno, ENOTSUP);
}

TEST(PlatformDeath, POnlineHonoursTheStartAffinity) {
  std::vector<int> cpus = affinity_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs 2 CPUs in the affinity set";
  // threadsafe style re-runs the binary, so the child records its start set
  // afresh after taskset-like narrowing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int keep = cpus[0], other = cpus[1];
  EXPECT_EXIT(
      {
        cpu_set_t s;
        CPU_ZERO(&s);
        CPU_SET(keep, &s);
        if (sched_setaffinity(0, sizeof s, &s) != 0) _exit(3);
        platform_init();
        bool ok = p_online(keep, P_STATUS) == P_ONLINE && p_online(other, P_STATUS) == P_OFFLINE &&
                  platform_cpu_in_start_set(keep) && !platform_cpu_in_start_set(other);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

int fake_state(int cpu, int) { return cpu == 5 ? P_OFFLINE : P_ONLINE; }

TEST_F(Platform, POnlineHookReplacesTheQuery) {
  platform_set_p_online_hook(fake_state);
  EXPECT_EQ(p_online(5, P_STATUS), P_OFFLINE);
  EXPECT_EQ(p_online(4000, P_STATUS), P_ONLINE);
  platform_set_p_online_hook(nullptr);
  EXPECT_EQ(p_online(4000, P_STATUS), -1);
}

struct affinity_arg {
  std::vector<int> want;
  std::vector<int> got;
  int rc;
};
void* set_affinity_worker(void* p) {
  affinity_arg* a = static_cast<affinity_arg*>(p);
  a->rc = platform_set_affinity(a->want.data(), static_cast<int>(a->want.size()));
  a->got = affinity_cpus();
  return nullptr;
}

TEST_F(Platform, SetAffinityRestrictsTheCallingThreadToTheSelection) {
  std::vector<int> cpus = affinity_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs 2 CPUs in the affinity set";
  affinity_arg a{{cpus.front(), cpus.back()}, {}, -1};
  ASSERT_EQ(thr_create(nullptr, 0, set_affinity_worker, &a, 0, nullptr), 0);
  ASSERT_EQ(thr_join(0, nullptr, nullptr), 0);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.got, a.want);
  EXPECT_EQ(affinity_cpus(), cpus);
  errno = 0;
  EXPECT_EQ(platform_set_affinity(cpus.data(), 0), -1);
  EXPECT_EQ(errno, EINVAL);
  int bad[] = {cpus.front(), -3};
  EXPECT_EQ(platform_set_affinity(bad, 2), -1);
  EXPECT_EQ(affinity_cpus(), cpus);
}

// ---------------------------------------------------------------------------
// Scheduling classes, in a thread of their own so that the test process
// itself never runs real-time.

struct sched_arg {
  int rt_rc, rt_errno, policy_rt, prio_rt, child_policy;
  int ts_rc, policy_ts, nice_ts;
};
void* report_policy(void* p) {
  *static_cast<int*>(p) = sched_getscheduler(0);
  return nullptr;
}
void* rt_then_ts(void* p) {
  sched_arg* a = static_cast<sched_arg*>(p);
  setpriority(PRIO_PROCESS, 0, 5);  // a nice value that TS must undo
  a->rt_rc = priocntl_set_rt(50);
  a->rt_errno = errno;
  a->policy_rt = sched_getscheduler(0);
  struct sched_param sp;
  sched_getparam(0, &sp);
  a->prio_rt = sp.sched_priority;
  pthread_t child;
  a->child_policy = -1;
  if (pthread_create(&child, nullptr, report_policy, &a->child_policy) == 0)
    pthread_join(child, nullptr);
  a->ts_rc = priocntl_set_ts();
  a->policy_ts = sched_getscheduler(0);
  errno = 0;
  a->nice_ts = getpriority(PRIO_PROCESS, 0);
  return nullptr;
}

TEST_F(Platform, PriocntlRtThenTs) {
  sched_arg a{};
  ASSERT_EQ(thr_create(nullptr, 0, rt_then_ts, &a, 0, nullptr), 0);
  ASSERT_EQ(thr_join(0, nullptr, nullptr), 0);
  if (a.rt_rc != 0) {
    EXPECT_EQ(a.rt_errno, EPERM);
    GTEST_SKIP() << "real-time scheduling not permitted here (EPERM)";
  }
  EXPECT_EQ(a.policy_rt, SCHED_FIFO);
  EXPECT_EQ(a.prio_rt, 50);
  EXPECT_EQ(a.child_policy, SCHED_FIFO);  // threads made afterwards inherit it
  EXPECT_EQ(a.ts_rc, 0);
  EXPECT_EQ(a.policy_ts, SCHED_OTHER);
  EXPECT_EQ(a.nice_ts, 0);
}

// The CPU model of the run record: the first processor's "model name",
// without its blanks; false without one.
TEST(ResultsPlatform, CpuModelFromCpuinfo) {
  struct Case {
    const char* cpuinfo;
    bool found;
    const char* model;
  };
  const Case cases[] = {
      {"processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13 64-Core  \n"
       "processor\t: 1\nmodel name\t: other\n",
       true, "AMD EPYC 7B13 64-Core"},
      {"processor\t: 0\nmodel\t\t: 1\n", false, ""},
      {"model name\t:\n", false, ""},
  };
  for (const Case& c : cases) {
    char path[] = "/tmp/kaltor_results_cpuinfoXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.cpuinfo, strlen(c.cpuinfo)), static_cast<ssize_t>(strlen(c.cpuinfo)));
    close(fd);
    char model[64];
    EXPECT_EQ(platform_cpu_model(model, sizeof model, path), c.found) << c.cpuinfo;
    EXPECT_STREQ(model, c.model);
    unlink(path);
  }
  char model[8];
  EXPECT_FALSE(platform_cpu_model(model, sizeof model, "/nonexistent-kaltor/cpuinfo"));
  char host[256], kernel[256];
  EXPECT_TRUE(platform_host_name(host, sizeof host));
  EXPECT_TRUE(platform_kernel_release(kernel, sizeof kernel));
}

}  // namespace
