// Linux support for the cross-call methods: worker process set-up, the
// scheduling classes, and the TLB shootdown count from /proc/interrupts.
#include "xcall_support.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void xcall_worker_process_init(pid_t parent) {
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

int xcall_sched_class_exists(bool rt) {
  int policy = rt ? SCHED_FIFO : SCHED_OTHER;
  if (sched_get_priority_max(policy) < 0) return 0;
  return 1;
}

long long xcall_tlb_shootdowns(const char* path) {
  FILE* f = std::fopen(path ? path : "/proc/interrupts", "re");
  if (f == nullptr) return -1;
  // The line is "TLB:", one count per CPU, then the description.
  char* line = nullptr;
  size_t cap = 0;
  long long total = -1;
  while (getline(&line, &cap, f) > 0) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (std::strncmp(p, "TLB:", 4) != 0) continue;
    p += 4;
    total = 0;
    for (;;) {
      while (*p == ' ' || *p == '\t') ++p;
      if (!std::isdigit(static_cast<unsigned char>(*p))) break;
      char* end = nullptr;
      total += std::strtoll(p, &end, 10);
      p = end;
    }
    break;
  }
  std::free(line);
  std::fclose(f);
  return total;
}

double xcall_monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
