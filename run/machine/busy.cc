// The busy-CPU check: each selected CPU's busy share over half a second,
// from the platform's CPU load reading.
#include "run/machine/busy.h"

#include <cstdio>
#include <string>
#include <vector>

#include "kaltor_msg.h"
#include "platform_cpuload.h"
#include "zeltest.h"

int kaltor_busy_check(const int* ids, int n) {
  if (n <= 0) return 0;
  std::vector<double> busy(n);
  int running = -1;
  if (platform_cpu_busy(ids, n, 500, busy.data(), &running) != 0) return 0;
  std::string list, shares;
  int k = 0;
  for (int i = 0; i < n; i++) {
    if (busy[i] <= KALTOR_BUSY_SHARE) continue;
    char b[48];
    snprintf(b, sizeof b, "%s%d", k ? "," : "", ids[i]);
    list += b;
    snprintf(b, sizeof b, "%sCPU %d %.0f %%", k ? ", " : "", ids[i], busy[i] * 100);
    shares += b;
    k++;
  }
  if (k > 0) zel_message(0, ZEL_NOTICE, test_name, MSG_BUSY_CPUS, list.c_str(), shares.c_str(), running);
  return k;
}
