// The exit statuses of a run, for every part of the run layer that decides
// or reports one. Constants only: this header includes nothing.
#pragma once

// Exit statuses of a run, as the final line shows them:
//   0        every selected method passed and every cleanup succeeded
//   1        a method failed, or a report ended the run with code 1
//   2        the command line or the sub-option string was rejected
//   3        fewer than two CPUs to test (none or one): refused before any
//            class ran (KALTOR_STATUS_FEW_CPUS)
//   4        every method passed, but the machine reported hardware errors
//            during the run: EDAC counters, machine checks, the kernel log
//            (KALTOR_STATUS_HW_ERRORS; a failed method keeps its own status)
//   124      the -t time limit passed (no other ending gives 124)
//   128 + n  ended by signal n
//   other    the low 8 bits of the code of a report after which the run
//            ends: 255 (-1), 247 (-9), 236 (-20), 200, 158 (-98)
//   5        every method passed, but a report file that was asked for
//            (--junit, --state-file, --metrics-file) could not be written
//            (KALTOR_STATUS_REPORT_FILE; a failed run keeps its own status)
//   6        the previous run of the state file (--state-file) ended with
//            the machine: it never ended and the machine has booted since
//            (a panic, a reset, a power loss), and nothing worse happened
//            in this run (KALTOR_STATUS_PREVIOUS_RUN; a failed run, hardware
//            errors or an ending by signal keep their own status)
// No report code gives 3, 4, 5 or 6, so the status tells a machine that
// could not be tested from one that failed.
constexpr int KALTOR_STATUS_FEW_CPUS = 3;
constexpr int KALTOR_STATUS_HW_ERRORS = 4;
constexpr int KALTOR_STATUS_REPORT_FILE = 5;
constexpr int KALTOR_STATUS_PREVIOUS_RUN = 6;
