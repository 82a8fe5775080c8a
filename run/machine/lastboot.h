// What the machine left about its previous boot, for a run whose state
// file names a run that ended with the machine: the names of the records
// under /sys/fs/pstore (dmesg-*, console-*: the kernel's last lines before
// a panic, kept by the firmware or in reserved memory) and the kernel's
// warnings of the previous boot as the journal keeps them (journalctl -k
// -b -1 -p warning). The lines of either that name a machine check, EDAC, a
// panic, a watchdog, a hung task or a soft lockup are quoted as evidence.
// And, for a previous run killed in this boot, the kernel log's line of
// the OOM killer that ended it.
//
// The boot files are read below the root KALTOR_TEST_BOOT_ROOT names when
// it is set (the test suite's fixtures), journalctl is the one on PATH,
// the kernel log the one the hardware check reads (KALTOR_TEST_KMSG).
#pragma once

#include <string>
#include <vector>

// Sets the fixture seam of the boot files from KALTOR_TEST_BOOT_ROOT
// (before test_init).
void kaltor_lastboot_init();

struct kaltor_lastboot {
  std::vector<std::string> pstore;    // names of the records under /sys/fs/pstore
  std::vector<std::string> evidence;  // "pstore NAME: line", "journal: line"
  int evidence_more;                  // lines of those kinds beyond the ones kept
  std::vector<std::string> notes;     // what could not be read or said nothing, and why
};
// Evidence lines kept, and the bytes kept of each.
constexpr int KALTOR_LASTBOOT_EVIDENCE_MAX = 32;
constexpr int KALTOR_LASTBOOT_LINE_MAX = 400;
void kaltor_lastboot_read(kaltor_lastboot* out);

// Whether a kernel line names a machine check, EDAC, a panic, a watchdog,
// a hung task or a soft lockup.
bool kaltor_lastboot_evidence_line(const std::string& line);

// The kernel log's line saying that the OOM killer ended process pid, ""
// when the log holds none; *error is the errno of reading the log (0: read).
std::string kaltor_lastboot_oom_line(int pid, int* error);
