// What the machine left about its previous boot (lastboot.h).
#include "run/machine/lastboot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform_boot.h"
#include "platform_hwerr.h"

namespace {

// The journal is read for at most this long, and at most this much of it.
constexpr double kJournalTimeoutS = 10.0;
constexpr size_t kJournalMaxBytes = 4u << 20;
// pstore: records named, and the bytes read of each.
constexpr int kPstoreMax = 64;
constexpr size_t kPstoreBytes = 1u << 20;

std::string lowered(const std::string& s) {
  std::string l = s;
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return l;
}

// A line as it is quoted: no priority prefix ("<4>"), no control
// characters, no blanks around it, at most KALTOR_LASTBOOT_LINE_MAX bytes.
std::string quoted(const std::string& line) {
  size_t a = 0;
  if (line.size() > 2 && line[0] == '<') {
    const size_t close = line.find('>');
    if (close != std::string::npos && close <= 4 &&
        line.find_first_not_of("0123456789", 1) == close)
      a = close + 1;
  }
  std::string q;
  for (size_t i = a; i < line.size() && q.size() < KALTOR_LASTBOOT_LINE_MAX; i++) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    q += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
  }
  while (!q.empty() && q.back() == ' ') q.pop_back();
  const size_t lead = q.find_first_not_of(' ');
  return lead == std::string::npos ? "" : q.substr(lead);
}

// The line pstore puts before the kernel's lines of a record ("Panic#1
// Part1", "Oops#2 Part1"): the record's own label, not a line of the log.
bool pstore_header(const std::string& line) {
  const size_t hash = line.find('#');
  if (hash == std::string::npos || hash == 0) return false;
  for (size_t i = 0; i < hash; i++)
    if (!((line[i] >= 'A' && line[i] <= 'Z') || (line[i] >= 'a' && line[i] <= 'z'))) return false;
  size_t i = hash + 1;
  const size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') i++;
  if (i == digits || line.compare(i, 5, " Part") != 0) return false;
  i += 5;
  const size_t part = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') i++;
  return i > part && line.find_first_not_of(" \r", i) == std::string::npos;
}

// Each evidence line of text, as "label: line".
void scan(const std::string& text, const std::string& label, kaltor_lastboot* out) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (!kaltor_lastboot_evidence_line(line) || pstore_header(line)) continue;
    const std::string q = quoted(line);
    if (q.empty()) continue;
    if (static_cast<int>(out->evidence.size()) < KALTOR_LASTBOOT_EVIDENCE_MAX)
      out->evidence.push_back(label + ": " + q);
    else
      out->evidence_more++;
  }
}

void read_pstore(kaltor_lastboot* out) {
  std::vector<platform_pstore_record> recs;
  bool more = false;
  const int e = platform_pstore_read(&recs, kPstoreMax, kPstoreBytes, &more);
  if (e == ENOENT) {
    out->notes.push_back("no pstore (/sys/fs/pstore is not there)");
    return;
  }
  if (e != 0) {
    out->notes.push_back(std::string("pstore could not be read: ") + strerror(e));
    return;
  }
  for (const platform_pstore_record& r : recs) {
    out->pstore.push_back(r.name);
    scan(r.text, "pstore " + r.name, out);
  }
  if (more) out->notes.push_back("pstore holds more than " + std::to_string(kPstoreMax) +
                                 " records: the later ones are not named");
}

void read_journal(kaltor_lastboot* out) {
  const platform_journal_output j =
      platform_journal_previous_boot_kernel(kJournalTimeoutS, kJournalMaxBytes);
  if (j.error == ENOENT) {
    out->notes.push_back("no journal read (no journalctl on PATH)");
    return;
  }
  if (j.error != 0) {
    out->notes.push_back(std::string("the journal could not be read: ") + strerror(j.error));
    return;
  }
  scan(j.text, "journal", out);
  if (j.timed_out)
    out->notes.push_back(j.path + " did not end within " +
                         std::to_string(static_cast<int>(kJournalTimeoutS)) +
                         " s: what it printed before is read");
  else if (j.cut)
    out->notes.push_back(j.path + " printed more than " +
                         std::to_string(kJournalMaxBytes >> 20) + " MiB: the rest is not read");
  else if (j.status != 0)
    out->notes.push_back("the journal keeps no kernel log of the previous boot (" + j.path +
                         " -k -b -1: exit status " + std::to_string(j.status) + ")");
}

}  // namespace

void kaltor_lastboot_init() {
  // The test suite points the boot files at a fixture, so that no test
  // reads the machine's boot id or pstore.
  if (const char* root = getenv("KALTOR_TEST_BOOT_ROOT"); root != nullptr && root[0] != 0)
    platform_boot_set_root(root);
}

bool kaltor_lastboot_evidence_line(const std::string& line) {
  static const char* const kinds[] = {
      "machine check", "mce:", "[hardware error]",  // machine checks
      "edac",                                       // memory controllers
      "panic",                                      // "Kernel panic - not syncing"
      "watchdog",                                   // soft and hard lockups, NMI, hardware watchdogs
      "hung task", "blocked for more than",         // hung tasks
      "soft lockup",
  };
  const std::string l = lowered(line);
  for (const char* k : kinds)
    if (l.find(k) != std::string::npos) return true;
  return false;
}

void kaltor_lastboot_read(kaltor_lastboot* out) {
  *out = kaltor_lastboot{};
  read_pstore(out);
  read_journal(out);
}

std::string kaltor_lastboot_oom_line(int pid, int* error) {
  *error = 0;
  platform_kmsg k;
  *error = platform_kmsg_open_from_start(&k);
  if (*error != 0) return "";
  std::vector<platform_kmsg_record> recs;
  bool more = false;
  long lost = 0;
  *error = platform_kmsg_read_new(&k, &recs, 200000, &more, &lost);
  platform_kmsg_close(&k);
  // "Out of memory: Killed process 1980 (kaltor) ..." (also of a memory
  // cgroup), and "oom-kill:...,task=kaltor,pid=1980,uid=0".
  const std::string killed = "Killed process " + std::to_string(pid) + " (";
  const std::string field = ",pid=" + std::to_string(pid) + ",";
  std::string found;
  for (const platform_kmsg_record& r : recs) {
    if (r.text.find(killed) != std::string::npos) return quoted(r.text);
    if (found.empty() && r.text.find("oom-kill:") != std::string::npos &&
        r.text.find(field) != std::string::npos)
      found = quoted(r.text);
  }
  return found;
}
