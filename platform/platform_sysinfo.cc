// Host name, kernel release and CPU model for the run record.
#include "platform_sysinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

bool platform_host_name(char* out, size_t size) {
  if (size == 0) return false;
  out[0] = 0;
  if (gethostname(out, size) != 0) {
    out[0] = 0;
    return false;
  }
  // A name longer than the buffer may be cut without a terminator, so the last byte is forced to
  // zero.
  out[size - 1] = 0;
  return out[0] != 0;
}

bool platform_kernel_release(char* out, size_t size) {
  if (size == 0) return false;
  out[0] = 0;
  utsname u;
  if (uname(&u) != 0) return false;
  snprintf(out, size, "%s", u.release);
  return out[0] != 0;
}

bool platform_cpu_model(char* out, size_t size, const char* cpuinfo_path) {
  if (size == 0) return false;
  out[0] = 0;
  FILE* f = fopen(cpuinfo_path != nullptr ? cpuinfo_path : "/proc/cpuinfo", "re");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  // The loop ends at the first model name that is not blank; an empty one leaves found false and
  // the next processor's line is tried.
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "model name", 10) != 0) continue;
    const char* colon = strchr(line, ':');
    if (colon == nullptr) continue;
    const char* v = colon + 1;
    while (*v == ' ' || *v == '\t') v++;
    size_t len = strlen(v);
    while (len > 0 && (v[len - 1] == '\n' || v[len - 1] == ' ' || v[len - 1] == '\t')) len--;
    // The precision stops the copy before the trailing blanks and newline, which are still in
    // line. A value longer than out is cut to size - 1 characters and still counts as found.
    snprintf(out, size, "%.*s", static_cast<int>(len), v);
    found = out[0] != 0;
  }
  fclose(f);
  return found;
}
