// The boots of the machine: the id and the start of this boot, the records
// a crash of an earlier boot left in pstore, the kernel log of the
// previous boot as the journal keeps it, and whether a process is there.
// The files are read below a root that tests point at a fixture directory
// laid out as / is (proc/sys/kernel/random/boot_id, proc/stat,
// sys/fs/pstore/); the journal is read by running the journalctl found on
// PATH, which tests replace with a stand-in.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The root the files are read under; null or "" restores "/".
void platform_boot_set_root(const char* root);
const std::string& platform_boot_root();
// Whether the root is a fixture rather than the machine's own "/".
bool platform_boot_replaced();

// The id the kernel gave this boot (a UUID text, without its newline);
// false when it cannot be read.
bool platform_boot_id(std::string* out);
// When this boot began: btime of /proc/stat, seconds since the epoch; -1
// when it cannot be read.
long long platform_boot_time();

// A record under /sys/fs/pstore whose name starts with dmesg- or console-:
// the kernel's last lines of a boot that ended in a panic or an oops,
// saved by the firmware (efi, erst) or in reserved memory (ramoops). Its
// text is read up to max_bytes (cut set when there was more).
struct platform_pstore_record {
  std::string name;
  std::string text;
  bool cut;
};
// The records, by name, at most max_records of them (*more set when there
// were more). Returns 0, ENOENT when there is no pstore directory (the
// file system is not mounted, or the kernel has none), or errno.
int platform_pstore_read(std::vector<platform_pstore_record>* out, int max_records,
                         size_t max_bytes, bool* more);

// What `journalctl -k -b -1 -p warning --no-pager` printed: the kernel
// lines of warning priority and worse of the previous boot. journalctl is
// the first executable of that name in an absolute directory of PATH, run
// without a shell, its input /dev/null and its errors dropped; it is killed
// when it has not ended within timeout_s, and at most max_bytes of its
// output are kept (the rest ends it).
struct platform_journal_output {
  int error;          // 0: it ran; ENOENT: no journalctl on PATH; else why it could not run
  std::string path;   // the journalctl that ran
  int status;         // its exit status (128 + signal when a signal ended it)
  bool timed_out;     // killed at the time-out
  bool cut;           // more than max_bytes: the rest was not read
  std::string text;   // what it printed
};
platform_journal_output platform_journal_previous_boot_kernel(double timeout_s, size_t max_bytes);

// Whether a process with this id exists now (it may belong to another user).
bool platform_process_exists(int pid);
// The command name of a process (/proc/PID/comm, without its newline;
// pid 0: this process); false when there is no such process.
bool platform_process_name(int pid, std::string* out);
