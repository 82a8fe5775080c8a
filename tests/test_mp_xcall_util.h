// Helpers of the cross-call tests: CPUs to run on, a selection of them in
// the system data, and a child process whose harness output (at debug
// level) and result the test reads back with a time bound.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "run/kaltor.h"
#include "harness/zel_harness.h"
#include "test_kaltor_util.h"

// The first k CPUs this process may run on (fewer if it has fewer).
inline std::vector<int> xcall_test_cpus(int k) { return test_usable_cpus(k); }

// The sub-option item that selects the first two usable CPUs.
inline std::string xcall_test_two_cpus_item() { return test_two_cpus_item(); }

// Make cpus the selection of the system data, ordinals in list order.
inline void xcall_test_select(const std::vector<int>& cpus) {
  static int ids[1024];
  mp_glbldatap = &mp_glbldata;
  for (size_t i = 0; i < cpus.size(); ++i) {
    ids[i] = cpus[i];
    mp_glbldata.cpu_ord[cpus[i]] = static_cast<uint16_t>(i);
  }
  mp_glbldata.selected_ids = ids;
  mp_glbldata.num_selected = static_cast<int>(cpus.size());
  if (mp_glbldata.page_size == 0) mp_glbldata.page_size = static_cast<int>(sysconf(_SC_PAGESIZE));
}

// Give up root in a child: the ordinary user "nobody". A no-op for an
// ordinary user.
inline void xcall_test_drop_privileges() {
  if (geteuid() != 0) return;
  setgroups(0, nullptr);
  if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
}

struct xcall_child_result {
  bool exited = false;     // ended by _exit
  int status = -1;         // its exit status
  int signal = 0;          // or the signal that ended it
  bool timed_out = false;  // killed by the test after the bound
  std::string output;      // the harness output, debug level
  pid_t pid = -1;
};

inline double xcall_test_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Run body in a child process with the harness output on a pipe at debug
// level. body gets a descriptor to write a result record to; what it writes
// (up to size bytes) lands in result. Its return value is the exit status.
// while_running, if set, is called in the parent with the child's pid every
// 100 ms until it returns false. After timeout seconds the child is killed.
inline xcall_child_result xcall_run_child(const std::function<int(int)>& body, int timeout,
                                          void* result, size_t size,
                                          const std::function<bool(pid_t)>& while_running = {}) {
  xcall_child_result out;
  int out_pipe[2], res_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(res_pipe) != 0) return out;
  pid_t pid = fork();
  if (pid == 0) {
    close(out_pipe[0]);
    close(res_pipe[0]);
    setpgid(0, 0);  // its own group, so the test can end every descendant
    dup2(out_pipe[1], 1);
    dup2(out_pipe[1], 2);
    zel_reset_for_test();
    zel_set_output_fd(1);
    zel_set_level(ZEL_LEVEL_DEBUG);
    int rc = body(res_pipe[1]);
    _exit(rc);
  }
  out.pid = pid;
  close(out_pipe[1]);
  close(res_pipe[1]);
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(res_pipe[0], F_SETFL, O_NONBLOCK);
  std::string res_bytes;
  double deadline = xcall_test_now() + timeout;
  bool watching = static_cast<bool>(while_running);
  bool out_open = true, res_open = true;
  int wstatus = 0;
  bool reaped = false;
  while (out_open || res_open || !reaped) {
    if (xcall_test_now() > deadline && !out.timed_out) {
      out.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {res_open ? res_pipe[0] : -1, POLLIN, 0}};
    poll(fds, 2, 100);
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      bool& open = i == 0 ? out_open : res_open;
      if (!open) continue;
      for (;;) {
        ssize_t r = read(i == 0 ? out_pipe[0] : res_pipe[0], buf, sizeof buf);
        if (r > 0) {
          (i == 0 ? out.output : res_bytes).append(buf, r);
          continue;
        }
        if (r == 0) open = false;
        break;
      }
    }
    if (!reaped && waitpid(pid, &wstatus, WNOHANG) == pid) reaped = true;
    if (watching && !reaped) watching = while_running(pid);
    // Descendants that keep the pipe open after the child ended: end them.
    if (reaped && (out_open || res_open) && xcall_test_now() > deadline) break;
  }
  close(out_pipe[0]);
  close(res_pipe[0]);
  if (WIFEXITED(wstatus)) {
    out.exited = !out.timed_out;
    out.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    out.signal = WTERMSIG(wstatus);
  }
  if (result != nullptr) std::memcpy(result, res_bytes.data(), std::min(size, res_bytes.size()));
  return out;
}

// Processes whose parent is pid (from /proc/*/stat).
inline std::vector<pid_t> xcall_test_children_of(pid_t pid) {
  std::vector<pid_t> kids;
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return kids;
  int k;
  while (fscanf(f, "%d", &k) == 1) kids.push_back(k);
  fclose(f);
  return kids;
}
