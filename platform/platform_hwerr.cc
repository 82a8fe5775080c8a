// The machine's own error counters and log, read from sysfs, procfs and
// /dev/kmsg (platform_hwerr.h).
#include "platform_hwerr.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform_files.h"

namespace {

// Prefix for the paths that under_root builds. Changing it redirects later opens only: a kernel
// log descriptor that is already open stays on the file it was opened on.
std::string hw_root = "/";

// Expects path without a leading slash. The separator is added only when the root lacks one, so
// "/fix" and "/fix/" both give "/fix/proc/interrupts", and an empty root acts as "/".
std::string under_root(const char* path) {
  std::string p = hw_root;
  if (p.empty() || p.back() != '/') p += '/';
  return p + path;
}


// A counter file: its leading decimal number. False when it is missing or
// holds none.
bool read_count(const std::string& path, uint64_t* value) {
  std::string s;
  if (!platform_read_file(path, &s)) return false;
  const char* p = s.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  // Checked before converting, because strtoull would take a sign and would return 0 for text
  // without digits. On false *value is left untouched, so callers keep the 0 they start with.
  if (*p < '0' || *p > '9') return false;
  *value = strtoull(p, nullptr, 10);
  return true;
}

// A missing file and a blank one both give "", which csrow_label takes as a sign to try the next
// channel.
std::string read_label(const std::string& path) {
  std::string s;
  if (!platform_read_file(path, &s)) return "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The entries prefixN of dir, by N.
std::vector<int> numbered(const std::string& dir, const char* prefix, int* error) {
  std::vector<int> ids;
  DIR* d = opendir(dir.c_str());
  // With a null error the caller cannot tell a directory that failed to open from one without
  // matches; both give an empty list.
  if (d == nullptr) {
    if (error != nullptr) *error = errno;
    return ids;
  }
  const size_t n = strlen(prefix);
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, prefix, n) != 0) continue;
    const char* digits = e->d_name + n;
    // Takes only names that are the prefix plus digits: with "mc", "mc0" passes while "mc" and
    // "mc0x" are dropped.
    if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits)) continue;
    ids.push_back(atoi(digits));
  }
  closedir(d);
  // readdir promises no order. Sorting the numbers rather than the names puts mc2 before mc10.
  std::sort(ids.begin(), ids.end());
  if (error != nullptr) *error = 0;
  return ids;
}

// The label of a chip-select row: its first non-empty ch*_dimm_label.
std::string csrow_label(const std::string& dir) {
  for (int ch = 0; ch < 16; ++ch) {
    std::string l = read_label(dir + "/ch" + std::to_string(ch) + "_dimm_label");
    if (!l.empty()) return l;
  }
  return "";
}

}  // namespace

void platform_hwerr_set_root(const char* root) { hw_root = root != nullptr ? root : "/"; }
const char* platform_hwerr_root() { return hw_root.c_str(); }

// Walks the controllers in numeric order and appends each total ahead of its breakdown, taken from
// DIMM or rank entries if they yield counts, else from chip-select rows.
platform_edac_state platform_edac_read() {
  platform_edac_state s;
  s.error = 0;
  const std::string mc_dir = under_root("sys/devices/system/edac/mc");
  int err = 0;
  std::vector<int> mcs = numbered(mc_dir, "mc", &err);
  if (err != 0) {
    s.error = err;
    return s;
  }
  for (int mc : mcs) {
    const std::string name = "mc" + std::to_string(mc);
    const std::string dir = mc_dir + "/" + name;
    platform_edac_counter c{name, "", true, 0, 0};
    bool have = read_count(dir + "/ce_count", &c.ce);
    // The read stands left of || so that it runs even when the first one succeeded; the other way
    // round ue would stay 0. One readable file is enough, and the missing count is reported as 0.
    have = read_count(dir + "/ue_count", &c.ue) || have;
    if (!have) continue;  // a controller without counters tells nothing
    s.counters.push_back(c);
    // Per DIMM (dimmN, or rankN on drivers that count by rank); per
    // chip-select row only where neither exists, as the same errors.
    bool below = false;
    for (const char* kind : {"dimm", "rank"}) {
      for (int i : numbered(dir, kind, nullptr)) {
        const std::string sub = std::string(kind) + std::to_string(i);
        const std::string d = dir + "/" + sub;
        platform_edac_counter e{name + "/" + sub, read_label(d + "/dimm_label"), false, 0, 0};
        bool ok = read_count(d + "/dimm_ce_count", &e.ce);
        ok = read_count(d + "/dimm_ue_count", &e.ue) || ok;
        if (!ok) continue;
        s.counters.push_back(e);
        // Set only once an entry gave a count, so dimm or rank directories without counter files
        // still let the chip-select rows be used.
        below = true;
      }
    }
    if (below) continue;
    for (int i : numbered(dir, "csrow", nullptr)) {
      const std::string sub = "csrow" + std::to_string(i);
      const std::string d = dir + "/" + sub;
      platform_edac_counter e{name + "/" + sub, csrow_label(d), false, 0, 0};
      bool ok = read_count(d + "/ce_count", &e.ce);
      ok = read_count(d + "/ue_count", &e.ue) || ok;
      if (ok) s.counters.push_back(e);
    }
  }
  return s;
}

platform_irq_state platform_irq_read() {
  static const char* const kWanted[] = {"MCE", "DFR", "THR", "MCP", "TRM"};
  return platform_irq_read_lines(kWanted, static_cast<int>(std::size(kWanted)));
}

// Matches columns by CPU id, not by position: with header CPUs 0 and 2 and counts 5 and 7, asking
// for id 2 gives 7. An id listed twice in ids is added twice.
long long platform_irq_sum(const platform_irq_state& s, const char* name, const int* ids, int n) {
  const platform_irq_line* l = platform_irq_find(s, name);
  if (l == nullptr) return -1;
  long long sum = 0;
  for (size_t c = 0; c < s.cpu_ids.size() && c < l->per_cpu.size(); ++c)
    for (int i = 0; i < n; ++i)
      if (ids[i] == s.cpu_ids[c]) sum += static_cast<long long>(l->per_cpu[c]);
  return sum;
}

platform_irq_state platform_irq_read_lines(const char* const* names, int nnames) {
  platform_irq_state s;
  s.error = 0;
  std::string text;
  if (!platform_read_file(under_root("proc/interrupts"), &text)) {
    s.error = errno;
    return s;
  }
  size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const char* p = line.c_str();
    if (header) {
      // "           CPU0       CPU1 ...": the CPUs online, in column order.
      header = false;
      while (*p != '\0') {
        while (*p == ' ' || *p == '\t') ++p;
        // Anything other than a CPU name ends the header. The ids are stored as printed, so gaps
        // left by offline CPUs survive.
        if (strncmp(p, "CPU", 3) != 0) break;
        p += 3;
        char* after = nullptr;
        long id = strtol(p, &after, 10);
        if (after == p) break;
        s.cpu_ids.push_back(static_cast<int>(id));
        p = after;
      }
      continue;
    }
    while (*p == ' ') ++p;
    const char* colon = strchr(p, ':');
    if (colon == nullptr) continue;
    const std::string name(p, static_cast<size_t>(colon - p));
    if (std::find_if(names, names + nnames, [&](const char* w) { return name == w; }) ==
        names + nnames)
      continue;
    platform_irq_line l;
    l.name = name;
    const char* q = colon + 1;
    for (size_t i = 0; i < s.cpu_ids.size(); ++i) {
      while (*q == ' ' || *q == '\t') ++q;
      // Stops at the description that follows the counts, or at the end of a line with fewer
      // counts than CPUs.
      if (*q < '0' || *q > '9') break;
      char* after = nullptr;
      l.per_cpu.push_back(strtoull(q, &after, 10));
      q = after;
    }
    // Pads a short line with zeros so that per_cpu[i] belongs to cpu_ids[i] for every column.
    l.per_cpu.resize(s.cpu_ids.size(), 0);
    s.lines.push_back(l);
  }
  return s;
}

// The pointer refers into s.lines, so it holds only while s lives and its lines are not changed.
const platform_irq_line* platform_irq_find(const platform_irq_state& s, const char* name) {
  for (const platform_irq_line& l : s.lines)
    if (l.name == name) return &l;
  return nullptr;
}

// Empty means no replacement. It is kept but ignored while the root is not "/".
std::string kmsg_source_override;

void platform_kmsg_set_source(const char* path) {
  kmsg_source_override = path != nullptr ? path : "";
}

bool platform_kmsg_replaced() { return hw_root == "/" && !kmsg_source_override.empty(); }

std::string platform_kmsg_source() {
  if (hw_root == "/" && !kmsg_source_override.empty()) return kmsg_source_override;
  return under_root("dev/kmsg");
}

int platform_kmsg_open_at_end(platform_kmsg* k) {
  // Without O_NONBLOCK, a read of /dev/kmsg past the newest record would wait for the next one
  // instead of returning EAGAIN, which ends the loop in platform_kmsg_read_new.
  k->fd = open(platform_kmsg_source().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (k->fd < 0) return errno;
  // On /dev/kmsg this skips every record logged so far; on a file, its
  // present contents.
  if (lseek(k->fd, 0, SEEK_END) < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    close(k->fd);
    k->fd = -1;
    return e;
  }
  return 0;
}

int platform_kmsg_open_from_start(platform_kmsg* k) {
  k->fd = open(platform_kmsg_source().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return k->fd < 0 ? errno : 0;
}

// Appends to *out, and entries already there count towards max_records. *more is reset here, but
// *lost is only added to, so the caller must initialise it.
int platform_kmsg_read_new(platform_kmsg* k, std::vector<platform_kmsg_record>* out,
                           int max_records, bool* more, long* lost) {
  *more = false;
  if (k->fd < 0) return EBADF;
  // /dev/kmsg gives one record a read (a record and its continuation lines
  // " KEY=value"); a file gives whatever is there. Both are split into
  // lines; continuation lines are left out.
  std::string pending;
  char buf[8192];
  int result = 0;
  // A log that fills faster than it is read cannot keep this loop going:
  // at most this many reads.
  for (int reads = 0; reads < 1000000; ++reads) {
    ssize_t r = read(k->fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {  // overwritten before read: the next read goes on
        ++*lost;
        continue;
      }
      // EAGAIN means the log has been read to its end, so it leaves the result at 0; a regular
      // file ends with a read of 0 bytes instead.
      if (errno != EAGAIN) result = errno;
      break;
    }
    if (r == 0) break;
    pending.append(buf, static_cast<size_t>(r));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl == start || pending[start] == ' ') continue;
      // Past the limit the lines are dropped but reading goes on, which moves the descriptor to
      // the end and keeps counting overwritten records.
      if (static_cast<int>(out->size()) >= max_records) {
        *more = true;
        continue;
      }
      const std::string line = pending.substr(start, nl - start);
      platform_kmsg_record rec{-1, line};
      // "priority,sequence,microseconds,flags[,...];message"
      const size_t semi = line.find(';');
      const size_t comma = line.find(',');
      // The first comma must precede the semicolon and follow digits only. "4,12,900,-;cpu hot"
      // has them at 1 and 10, giving priority 4 and text "cpu hot"; a line that fails the test is
      // kept whole with priority -1.
      if (semi != std::string::npos && comma != std::string::npos && comma < semi &&
          comma > 0 && strspn(line.c_str(), "0123456789") == comma) {
        rec.priority = atoi(line.c_str());
        rec.text = line.substr(semi + 1);
      }
      out->push_back(rec);
    }
    // Keeps the unfinished last line, since a read from a file may stop mid-line; the next read
    // completes it.
    pending.erase(0, start);
  }
  if (!pending.empty() && pending[0] != ' ' && static_cast<int>(out->size()) < max_records)
    out->push_back({-1, pending});
  return result;
}

// May be called again or after a failed open, as fd is then -1. A later platform_kmsg_read_new
// returns EBADF.
void platform_kmsg_close(platform_kmsg* k) {
  if (k->fd >= 0) close(k->fd);
  k->fd = -1;
}
