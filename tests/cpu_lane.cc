// Runs a command on one lane of this process's CPU set (see cpu_lane.h):
//
//   kaltor_cpu_lane LANES LANE -- COMMAND [ARGS...]
//
// The command inherits the lane as its own CPU set, and so takes its CPUs
// from it as every test does, and the empty kernel-log fixture.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cpu_lane.h"

int main(int argc, char** argv) {
  int lanes = 0, lane = 0;
  if (argc < 5 || strcmp(argv[3], "--") != 0 ||
      !cpu_lane_parse((std::string(argv[1]) + ":" + argv[2]).c_str(), lanes, lane)) {
    fprintf(stderr, "usage: kaltor_cpu_lane LANES LANE -- COMMAND [ARGS...]\n");
    return 2;
  }
  cpu_lane_quiet_kernel_log();
  std::vector<int> mine = cpu_lane_enter(lanes, lane);
  if (mine.empty()) {
    perror("kaltor_cpu_lane: sched_setaffinity");
    return 2;
  }
  std::string list;
  for (int c : mine) list += (list.empty() ? "" : ",") + std::to_string(c);
  printf("kaltor_cpu_lane: lane %d of %d on CPUs %s\n", lane, lanes, list.c_str());
  fflush(stdout);
  execvp(argv[4], argv + 4);
  fprintf(stderr, "kaltor_cpu_lane: cannot run %s: %s\n", argv[4], strerror(errno));
  return 127;
}
