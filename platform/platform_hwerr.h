// What the machine itself says about hardware errors: the EDAC counters of
// the memory controllers, the machine-check and thermal lines of
// /proc/interrupts, and the kernel log (/dev/kmsg). Each is read below a
// root that tests point at a fixture directory laid out as / is
// (sys/devices/system/edac/mc/..., proc/interrupts, dev/kmsg as a file).
//
// Nothing here keeps a thread or polls: a reading is a few file reads, made
// by the driver before and after the methods run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The root the files are read under; null restores "/".
void platform_hwerr_set_root(const char* root);
const char* platform_hwerr_root();

// ---------------------------------------------------------------------------
// EDAC. Every memory controller mcN has ce_count and ue_count: all the
// corrected and uncorrected errors it logged, whatever row or DIMM they were
// found on (those the driver could not place included). Below it, where the
// driver provides them, per DIMM (dimmN/ or rankN/: dimm_ce_count,
// dimm_ue_count, dimm_label) or per chip-select row (csrowN/: ce_count,
// ue_count, and ch*_dimm_label): a breakdown of the same errors, never to be
// added to the controller's totals.
struct platform_edac_counter {
  std::string where;  // "mc0" for a controller, "mc0/dimm3", "mc0/csrow1" below it
  std::string label;  // the DIMM's label where the driver gives one, else ""
  bool controller;    // a controller total (else a breakdown entry)
  uint64_t ce;        // corrected errors so far
  uint64_t ue;        // uncorrected errors so far
};
struct platform_edac_state {
  int error;  // 0: read; ENOENT: no EDAC memory-controller directory; else errno
  std::vector<platform_edac_counter> counters;  // controllers first, each before its entries
};
platform_edac_state platform_edac_read();

// ---------------------------------------------------------------------------
// /proc/interrupts: the per-CPU counts of the lines the x86 kernel keeps for
// machine checks and thermal events. What each means:
//   MCE  machine-check exceptions taken: each one is a hardware error the
//        processor signalled (uncorrected, or corrected but fatal to report)
//   DFR  deferred-error interrupts (AMD): uncorrected errors the hardware
//        deferred instead of signalling at once
//   THR  threshold interrupts: Intel's corrected machine-check interrupt
//        (CMCI) and AMD's error-threshold interrupt, raised when corrected
//        errors were logged in a bank
//   MCP  machine-check polls: runs of the kernel's periodic bank scan. A
//        poll is not an error; whatever it finds is logged in the kernel log
//   TRM  thermal event interrupts: a CPU crossed a temperature threshold
// A line the kernel does not print (a virtual machine often has none) is
// absent from the reading.
struct platform_irq_line {
  std::string name;                // "MCE", "DFR", "THR", "MCP", "TRM"
  std::vector<uint64_t> per_cpu;   // one count per entry of cpu_ids
};
struct platform_irq_state {
  int error;                      // 0, or errno of opening or reading the file
  std::vector<int> cpu_ids;       // the header's CPUs, in column order
  std::vector<platform_irq_line> lines;
};
platform_irq_state platform_irq_read();
// The same reading for the lines named (names[0 .. n - 1], as the file
// names them: "TLB" the TLB shootdowns, "RES" the rescheduling interrupts).
platform_irq_state platform_irq_read_lines(const char* const* names, int n);
// The sum of a line's counts over the CPUs ids[0 .. n - 1] (CPUs the
// header does not name add nothing); -1 when the reading has no such line.
long long platform_irq_sum(const platform_irq_state& s, const char* name, const int* ids, int n);
// The line of that name in a reading, or null.
const platform_irq_line* platform_irq_find(const platform_irq_state& s, const char* name);

// ---------------------------------------------------------------------------
// The kernel log. Opened at the start of a run at its end (what was logged
// before is not read), kept open, and read once at the end: every record
// written in between. Reading the real /dev/kmsg needs the right to read the
// kernel log (root, or kernel.dmesg_restrict = 0).
struct platform_kmsg {
  int fd = -1;
};
// 0, or the errno of the open (EACCES, EPERM: not allowed; ENOENT: no such
// device, as in some containers).
int platform_kmsg_open_at_end(platform_kmsg* k);
// The same, from the oldest record the log still holds (the kernel's ring
// of this boot, as far back as it reaches): what it said before the run.
int platform_kmsg_open_from_start(platform_kmsg* k);
// A file read in place of the machine's /dev/kmsg while the root is "/"
// (null or empty: /dev/kmsg itself), in the same record format: what the
// suite runs kaltor with, so that no test reads, or fails on, lines other
// programs write into the machine's log. A fixture root keeps its own
// dev/kmsg.
void platform_kmsg_set_source(const char* path);
// The file the kernel log is read from now, and whether it stands in for
// the machine's /dev/kmsg.
std::string platform_kmsg_source();
bool platform_kmsg_replaced();
// One record: its priority (facility * 8 + level, -1 when the line carries
// none) and its message text (the kernel's escapes \xNN kept as they are).
struct platform_kmsg_record {
  int priority;
  std::string text;
};
// Every record since the open (at most max_records; *more is set when there
// were more). *lost counts records the kernel overwrote before they were
// read (the log ring is shared with the whole machine). Returns 0 or errno.
int platform_kmsg_read_new(platform_kmsg* k, std::vector<platform_kmsg_record>* out,
                           int max_records, bool* more, long* lost);
void platform_kmsg_close(platform_kmsg* k);
