// A burn-in that outlives the machine, in the process: the state file read
// back (what the writer writes, and every cut or garbled form refused), the
// pairs it carries, what the machine left of its previous boot (pstore and
// journal fixtures, a stand-in journalctl, one that hangs), the kernel
// log's OOM line of a killed run, and where a resumed pass goes on over a
// fake matrix.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness/zel_internal.h"
#include "kaltor_case.h"
#include "kaltor_msg.h"
#include "platform_boot.h"
#include "platform_hwerr.h"
#include "run/kaltor.h"
#include "run/longrun/longrun.h"
#include "run/machine/lastboot.h"
#include "run/records/results.h"
#include "run/records/state.h"
#include "test_kaltor_util.h"
#include "test_resume_support.h"

namespace {

// ---------------------------------------------------------------------------
// Reading the state file back.

// A case record of two CPUs, as a case begins.
kaltor_case_record fake_case(const char* tcase, int pass) {
  // Value-initialised, so members not set here are zero. The passed result and duration are filled
  // in even where the record is formatted as a running case, since one record serves the running,
  // between and ended forms in the tests below.
  kaltor_case_record c{};
  c.cls = "SharedMemory";
  c.method = "MP Shared Memory Test Method";
  c.tcase = tcase;
  c.pass = pass;
  c.try_no = 2;
  c.cpus[0] = 0x6;  // CPUs 1 and 2
  c.start_wall = 1799990000;
  c.result = KALTOR_CASE_PASSED;
  c.duration_s = 1.5;
  return c;
}

// Deliberately not in ascending order: the parsed selection is compared as {2, 1}, so a writer or
// reader that sorted the ids would be caught.
const int kSel[2] = {2, 1};

// Puts the state module into a known condition for the formatters. The settings stay behind in
// globals, so each caller ends with kaltor_state_reset_for_test().
void open_state_for_format() {
  kaltor_state_reset_for_test();
  kaltor_results_reset_for_test();
  const kaltor_state_run run = {"rack1-n7-1799990000-77", "2027-01-04T01:00:00Z",
                                "aaaaaaaa-0000-4000-8000-000000000001", "rack1-n7", 2, 600,
                                kSel, 2, "M=2+1,method=SharedMemory"};
  // No path is given: these tests format records into their own buffers and need no file on disk.
  kaltor_state_open(nullptr, run);
  // Four passes done, 321.25 s of work and one covered pair. Two selected CPUs form a single pair,
  // hence bit 0 and the hex string "1".
  kaltor_state_set_progress(4, 321.25, 1, "1");
}

// Takes one record through the three forms a state file can have, running, between and ended, and
// parses each into the same kaltor_state_saved, so a later parse must replace the state left by
// the one before.
TEST(StateRead, WhatTheWriterWritesReadsBack) {
  open_state_for_format();
  const kaltor_case_record c = fake_case("MP Shared Memory Test Case", 5);
  char buf[65536];
  kaltor_state_format(buf, sizeof buf, &c, nullptr);
  kaltor_state_saved s;
  std::string why;
  ASSERT_EQ(kaltor_state_parse(buf, &s, &why), 0) << why << " in " << buf;
  EXPECT_EQ(s.run_id, "rack1-n7-1799990000-77");
  EXPECT_EQ(s.state, "running");
  // The pass comes from the case record and is the one under way, 5, while passes_done below comes
  // from the progress and counts the finished ones, 4.
  EXPECT_EQ(s.pass, 5);
  EXPECT_EQ(s.try_no, 2);
  EXPECT_TRUE(s.has_case);
  EXPECT_EQ(s.tcase, "MP Shared Memory Test Case");
  EXPECT_EQ(s.method, "MP Shared Memory Test Method");
  // The mask 0x6 has bits 1 and 2 set, which is written as a range.
  EXPECT_EQ(s.cpus, "1-2");
  EXPECT_EQ(s.boot_id, "aaaaaaaa-0000-4000-8000-000000000001");
  EXPECT_EQ(s.host, "rack1-n7");
  EXPECT_EQ(s.boot, 2);
  EXPECT_EQ(s.selection, (std::vector<int>{2, 1}));
  EXPECT_EQ(s.suboptions, "M=2+1,method=SharedMemory");
  EXPECT_TRUE(s.has_progress);
  EXPECT_EQ(s.passes_done, 4);
  // The tolerance leaves room for a work time kept to a tenth of a second: 321.2 and 321.3 both
  // lie 0.05 from 321.25.
  EXPECT_NEAR(s.work_s, 321.25, 0.06);
  EXPECT_NEAR(s.duration_s, 600, 1e-9);
  EXPECT_EQ(s.pairs, "1");
  EXPECT_EQ(s.pairs_covered, 1);
  // The time of writing comes from the clock, so only its shape can be checked: 25 characters,
  // with a numeric offset at the end.
  EXPECT_EQ(s.written.size(), strlen("2027-01-04T02:00:00+00:00")) << s.written;

  // Between cases: the one that ended and the next; at the end, how.
  kaltor_state_format_between(buf, sizeof buf, &c, "SharedMemory", "M2", "next case");
  ASSERT_EQ(kaltor_state_parse(buf, &s, &why), 0) << why;
  EXPECT_EQ(s.state, "between");
  EXPECT_TRUE(s.has_next);
  EXPECT_EQ(s.next_case, "next case");
  EXPECT_EQ(s.result, "passed");
  // A non-null last argument is what turns the record into an ended one; with nullptr, as above,
  // the same record reads as running.
  kaltor_state_format(buf, sizeof buf, &c, "interrupted");
  ASSERT_EQ(kaltor_state_parse(buf, &s, &why), 0) << why;
  EXPECT_EQ(s.state, "ended");
  EXPECT_EQ(s.how, "interrupted");
  kaltor_state_reset_for_test();
}

// Formats one full record and feeds the parser its prefixes, from the empty string upwards. Each
// must give EINVAL and a reason.
TEST(StateRead, EveryCutOfARecordIsRefused) {
  open_state_for_format();
  const kaltor_case_record c = fake_case("MP Shared Memory Test Case", 5);
  char buf[65536];
  // The formatter returns the length it wrote. Both arguments are evaluated before the string
  // constructor copies, so buf is already filled when it is read.
  const std::string whole(buf, static_cast<size_t>(kaltor_state_format(buf, sizeof buf, &c, nullptr)));
  kaltor_state_reset_for_test();
  // The loop below relies on this newline. Its longest prefix has size() - 2 characters and so
  // lacks both the closing brace and the newline. The prefix that lacks the newline alone is not
  // tried, as it holds the whole object: for "{}\n" the loop tries "" and "{", not "{}".
  ASSERT_EQ(whole.back(), '\n');
  // A reset can cut the file anywhere (a disk that lost the end of the
  // write): no length short of the whole object reads as a record.
  for (size_t k = 0; k + 1 < whole.size(); k++) {
    kaltor_state_saved s;
    std::string why;
    ASSERT_EQ(kaltor_state_parse(whole.substr(0, k), &s, &why), EINVAL) << k << ": " << whole.substr(0, k);
    EXPECT_FALSE(why.empty()) << k;
  }
}

// Each row breaks one rule of the format and must be refused with EINVAL and a reason; the
// accepted record after the loop is the counterpart that shows the common head is not what gets
// the rows refused.
TEST(StateRead, GarbledFilesAreNoStateFile) {
  // An object left open, with run, state, pid and pass in place. Rows add their faulty member and
  // the closing brace themselves.
  const std::string head = "{\"run\":\"r\",\"state\":\"running\",\"pid\":7,\"pass\":1";
  const struct {
    const char* what;
    // A std::string and not a C string, because the binary row begins with a NUL byte and needs
    // its length of 4 given. The control character row splits its literal after \x01, since the b
    // that follows would otherwise be read as another hex digit.
    std::string text;
  } rows[] = {
      {"empty", ""},
      {"text", "Kernel panic - not syncing\n"},
      {"binary", std::string("\0\xff{\x01", 4)},
      {"trailing bytes", head + "}\nxx"},
      {"two records", head + "}\n" + head + "}\n"},
      {"pid is text", "{\"run\":\"r\",\"state\":\"running\",\"pid\":\"7\",\"pass\":1}"},
      {"no pid", "{\"run\":\"r\",\"state\":\"running\",\"pass\":1}"},
      {"negative pass", "{\"run\":\"r\",\"state\":\"running\",\"pid\":7,\"pass\":-1}"},
      {"fractional pass", "{\"run\":\"r\",\"state\":\"running\",\"pid\":7,\"pass\":1.5}"},
      {"unknown state", "{\"run\":\"r\",\"state\":\"paused\",\"pid\":7,\"pass\":1}"},
      {"case of a number", head + ",\"class\":\"c\",\"method\":\"m\",\"case\":5}"},
      {"case without method", head + ",\"class\":\"c\",\"case\":\"x\"}"},
      {"next a list", head + ",\"next\":[]}"},
      {"CPU id out of range", head + ",\"selection\":[0,2000]}"},
      {"negative work", head + ",\"progress\":{\"passes_done\":0,\"work_s\":-1}}"},
      {"progress without work", head + ",\"progress\":{\"passes_done\":0}}"},
      {"nested too deep", head + ",\"x\":[[[[[[1]]]]]]}"},
      {"control character", head + ",\"host\":\"a\x01" "b\"}"},
      {"bad escape", head + ",\"host\":\"a\\qb\"}"},
      {"too long", head + ",\"x\":\"" + std::string(KALTOR_STATE_MAX_BYTES, 'a') + "\"}"},
  };
  for (const auto& r : rows) {
    kaltor_state_saved s;
    std::string why;
    EXPECT_EQ(kaltor_state_parse(r.text, &s, &why), EINVAL) << r.what;
    EXPECT_FALSE(why.empty()) << r.what;
  }
  kaltor_state_saved s;
  std::string why;
  // Unknown members are passed over, so a record with extra fields still reads. The nesting here
  // is three levels deep with the outer object, against seven in the refused row, and the trailing
  // newline is allowed where "\nxx" was not.
  EXPECT_EQ(kaltor_state_parse(head + ",\"unknown\":{\"a\":[1,true,null]}}\n", &s, &why), 0) << why;
  // A missing file has its own code, ENOENT, so a caller can tell it from a file that is there but
  // unusable, EINVAL.
  EXPECT_EQ(kaltor_state_read("/nonexistent-dir/kaltor/state", &s, &why), ENOENT);
  // A FIFO named as the state file is refused, not read (it would block).
  resume_temp_dir d;
  const std::string fifo = d.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(kaltor_state_read(fifo.c_str(), &s, &why), EINVAL);
  EXPECT_EQ(why, "it is not a regular file");
}

// The pairs the state file carries: the summary's pairs of an earlier boot
// count again, in this run's pair accounting.
TEST(StatePairs, HexOfTheSelectionsPairsRoundTrips) {
  // The pairs are kept in process-wide results, so the test clears them before and after; a pair
  // left by another test would change the strings and the counts.
  kaltor_results_reset_for_test();
  const int ids[3] = {3, 5, 9};  // pairs: (5,3) bit 0, (9,3) bit 1, (9,5) bit 2
  // Starts at -1 so that the 0 expected below must have been stored by the call.
  long long count = -1;
  EXPECT_EQ(kaltor_results_pairs_hex(ids, 3, &count), "0");
  EXPECT_EQ(count, 0);
  // "5" is binary 101: bits 0 and 2, the pairs (5,3) and (9,5). The return value is the number of
  // pairs read, 2.
  EXPECT_EQ(kaltor_results_add_pairs_hex(ids, 3, "5"), 2);
  EXPECT_EQ(kaltor_results_pairs_hex(ids, 3, &count), "5");
  EXPECT_EQ(count, 2);
  // Read back over a wider selection, the same CPU pairs keep their bits.
  const int wider[4] = {1, 3, 5, 9};  // (5,3) is bit 2, (9,5) bit 5
  // The digits run from the lowest up: bit 2 makes the first digit 4, and bit 5 is bit 1 of the
  // second digit, 2, so the string is "42" and not "24". What stays the same is the pair of CPU
  // ids; its bit depends on the places of the two ids in the selection.
  EXPECT_EQ(kaltor_results_pairs_hex(wider, 4, &count), "42");
  // Three pairs fit in one digit. Refused are no digit, a digit too many, a character that is no
  // hex digit, and "F", whose bit 3 would stand for a fourth pair.
  for (const char* bad : {"", "50", "x", "F"}) EXPECT_EQ(kaltor_results_add_pairs_hex(ids, 3, bad), -1) << bad;
  kaltor_results_reset_for_test();
}

// ---------------------------------------------------------------------------
// What the machine left of its previous boot.

struct boot_seams {
  // Points the boot readers at a fixture directory for one scope. The destructor goes back to the
  // root named in the environment, not to the one set before, so these scopes are not meant to be
  // nested.
  explicit boot_seams(const std::string& root) { platform_boot_set_root(root.c_str()); }
  ~boot_seams() { platform_boot_set_root(getenv("KALTOR_TEST_BOOT_ROOT")); }
};

// Checks which lines are quoted, their order and their form. The pstore records come by name,
// console before dmesg although the fixture lists them the other way round, then the journal. The
// <0> level prefix is dropped, and the pmsg record is left out even though its text names a panic.
TEST(LastBoot, PstoreAndJournalLinesThatNameTheEndAreQuoted) {
  resume_temp_dir d;
  resume_boot_fixture(d.path, "bbbbbbbb-0000-4000-8000-000000000002",
                      {{"dmesg-efi-179999", "Panic#1 Part1\n<6>[  0.9] eth0: link up\n"
                                            "<0>[  1.0] Kernel panic - not syncing: Fatal machine check\n"},
                       {"console-ramoops-0", "[  2.0] watchdog: BUG: soft lockup - CPU#3 stuck for 23s!\n"},
                       {"pmsg-ramoops-0", "Kernel panic in a record that is not named\n"}},
                      {"Jan 04 05:12:01 n7 kernel: EDAC MC0: 1 CE memory read error on DIMM_A1",
                       "Jan 04 05:12:02 n7 kernel: INFO: task kworker/3:1:77 blocked for more than 120 seconds.",
                       "Jan 04 05:12:03 n7 kernel: usb 1-1: device descriptor read error"});
  boot_seams seams(d.path);
  resume_env path("PATH", d.path + "/bin");
  kaltor_lastboot last;
  kaltor_lastboot_read(&last);
  EXPECT_EQ(last.pstore, (std::vector<std::string>{"console-ramoops-0", "dmesg-efi-179999"}));
  const std::vector<std::string> want = {
      "pstore console-ramoops-0: [  2.0] watchdog: BUG: soft lockup - CPU#3 stuck for 23s!",
      "pstore dmesg-efi-179999: [  1.0] Kernel panic - not syncing: Fatal machine check",
      "journal: Jan 04 05:12:01 n7 kernel: EDAC MC0: 1 CE memory read error on DIMM_A1",
      "journal: Jan 04 05:12:02 n7 kernel: INFO: task kworker/3:1:77 blocked for more than 120 seconds.",
  };
  EXPECT_EQ(last.evidence, want);
  EXPECT_EQ(last.evidence_more, 0);
  // notes[0] is evaluated only when the expectation fails, which means the vector has an element;
  // on success the streamed part is not run.
  EXPECT_TRUE(last.notes.empty()) << last.notes[0];
  std::string id;
  ASSERT_TRUE(platform_boot_id(&id));
  EXPECT_EQ(id, "bbbbbbbb-0000-4000-8000-000000000002");
  EXPECT_EQ(platform_boot_time(), 1799999999);
}

// Each row takes one source away or overfills it. A source that cannot be read must leave a note
// and no evidence, while a long journal is cut at the limit and the rest only counted.
TEST(LastBoot, WhatCouldNotBeReadIsSaidAndLongJournalsAreCapped) {
  resume_temp_dir d;
  std::vector<std::string> many;
  // 100 matching lines against an expected rest of 68, so 32 are quoted.
  for (int i = 0; i < 100; i++) many.push_back("kernel: mce: [Hardware Error]: event " + std::to_string(i));
  const struct {
    const char* what;
    std::vector<std::string> journal;
    int status;
    bool journalctl, pstore;
    const char* note;  // a note that contains this
    size_t evidence;
    int more;
  } rows[] = {
      {"a journal that keeps no earlier boot", {}, 1, true, true, "keeps no kernel log", 0, 0},
      {"no journalctl on PATH", {}, 0, false, true, "no journalctl", 0, 0},
      {"no pstore", {}, 0, true, false, "no pstore", 0, 0},
      {"a journal of many such lines", many, 0, true, true, nullptr, KALTOR_LASTBOOT_EVIDENCE_MAX, 68},
  };
  for (const auto& r : rows) {
    // The loop variable is a reference into rows, so the subtraction gives the row's index and
    // each row gets a fixture directory of its own.
    const std::string root = d.path + "/" + std::to_string(&r - rows);
    resume_boot_fixture(root, "cccccccc-0000-4000-8000-000000000003", {}, r.journal, r.status);
    // The fixture creates both sources; what the row lacks is removed afterwards. With PATH set to
    // this bin directory alone, no other journalctl can be found in its place.
    if (!r.journalctl) unlink((root + "/bin/journalctl").c_str());
    if (!r.pstore) rmdir((root + "/sys/fs/pstore").c_str());
    boot_seams seams(root);
    resume_env path("PATH", root + "/bin");
    kaltor_lastboot last;
    kaltor_lastboot_read(&last);
    std::string notes;
    for (const std::string& n : last.notes) notes += n + "; ";
    if (r.note != nullptr) {
      EXPECT_NE(notes.find(r.note), std::string::npos) << r.what << ": " << notes;
    } else {
      EXPECT_TRUE(last.notes.empty()) << r.what << ": " << notes;
    }
    EXPECT_EQ(last.evidence.size(), r.evidence) << r.what;
    EXPECT_EQ(last.evidence_more, r.more) << r.what;
  }
}

// The refused rows share words with real evidence, such as "error" and "read", or report a process
// killed for memory, which the machine survives.
TEST(LastBoot, EvidenceIsWhatNamesTheEndOfABoot) {
  const struct {
    const char* line;
    bool evidence;
  } rows[] = {
      {"mce: [Hardware Error]: Machine check events logged", true},
      {"[Hardware Error]: CPU 2: Machine Check Exception: 5 Bank 4: b200000000070f0f", true},
      {"EDAC sbridge MC1: HANDLING MCE MEMORY ERROR", true},
      {"Kernel panic - not syncing: Hard LOCKUP", true},
      {"NMI watchdog: Watchdog detected hard LOCKUP on cpu 5", true},
      {"watchdog: BUG: soft lockup - CPU#0 stuck for 22s! [kaltor:1980]", true},
      {"INFO: task jbd2/sda1-8:312 blocked for more than 120 seconds.", true},
      {"hung_task: hung task detection", true},
      {"ACPI Warning: SystemIO range conflicts with OpRegion", false},
      {"usb 1-1: device descriptor read/64, error -71", false},
      {"Out of memory: Killed process 1980 (kaltor)", false},
  };
  for (const auto& r : rows) EXPECT_EQ(kaltor_lastboot_evidence_line(r.line), r.evidence) << r.line;
}

// Covers the two limits of the journal reader, time and bytes, and then its search of PATH.
TEST(PlatformJournal, AHungOrEndlessJournalctlIsCutOff) {
  resume_temp_dir d;
  // exec: the process kaltor started is the one that hangs or floods.
  resume_write(d.path + "/hang/journalctl", "#!/bin/sh\nexec /bin/sleep 30\n", 0755);
  resume_write(d.path + "/flood/journalctl", "#!/bin/sh\nexec /usr/bin/yes 'mce: [Hardware Error]: flood'\n", 0755);
  {
    resume_env path("PATH", d.path + "/hang");
    const auto t0 = std::chrono::steady_clock::now();
    const platform_journal_output j = platform_journal_previous_boot_kernel(0.5, 1 << 20);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(j.error, 0);
    EXPECT_TRUE(j.timed_out);
    // A death by signal is given the way a shell does it: 128 + 9 = 137.
    EXPECT_EQ(j.status, 128 + SIGKILL);
    // Well above the 0.5 s limit to allow for a slow machine, and well below the 30 s of the
    // sleep, so a reader that waited for the child would fail here.
    EXPECT_LT(took, 5.0);
  }
  {
    resume_env path("PATH", d.path + "/flood");
    // Here the byte limit has to come first: the flood fills 65536 bytes long before 10 s pass, so
    // the output is cut at exactly that size and does not count as timed out.
    const platform_journal_output j = platform_journal_previous_boot_kernel(10, 65536);
    EXPECT_TRUE(j.cut);
    EXPECT_FALSE(j.timed_out);
    EXPECT_EQ(j.text.size(), 65536u);
    EXPECT_EQ(j.path, d.path + "/flood/journalctl");
  }
  {
    // Relative entries of PATH are not searched.
    resume_env path("PATH", "flood:" + d.path + "/none");
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    EXPECT_EQ(platform_journal_previous_boot_kernel(1, 1024).error, ENOENT);
    // The working directory belongs to the whole process, so it is moved out of the temporary
    // directory before later tests run.
    ASSERT_EQ(chdir("/"), 0);
  }
}

// The log holds three wordings of a kill, each with another pid, and each must be found by its own
// pid alone.
TEST(LastBoot, TheOomLineNamesThatProcessOnly) {
  resume_temp_dir d;
  const std::string log = d.path + "/kmsg";
  resume_write(log,
               "6,1,100,-;Out of memory: Killed process 12345 (kaltor) total-vm:1024kB, anon-rss:512kB\n"
               "6,2,101,-;oom-kill:constraint=CONSTRAINT_NONE,nodemask=(null),task=kaltor,pid=777,uid=0\n"
               "6,3,102,-;Memory cgroup out of memory: Killed process 4242 (kaltor) total-vm:1kB\n");
  platform_kmsg_set_source(log.c_str());
  int e = -1;
  // 1234 is the beginning of 12345, so a plain text search would match the first line. No match in
  // a readable log is an empty string with error 0; an unreadable log, further down, is an empty
  // string with its errno.
  EXPECT_EQ(kaltor_lastboot_oom_line(1234, &e), "");
  EXPECT_EQ(e, 0);
  EXPECT_NE(kaltor_lastboot_oom_line(12345, &e).find("Killed process 12345 (kaltor)"), std::string::npos);
  EXPECT_NE(kaltor_lastboot_oom_line(777, &e).find("pid=777,"), std::string::npos);
  EXPECT_NE(kaltor_lastboot_oom_line(4242, &e).find("Memory cgroup out of memory"), std::string::npos);
  platform_kmsg_set_source((d.path + "/none").c_str());
  EXPECT_EQ(kaltor_lastboot_oom_line(12345, &e), "");
  EXPECT_EQ(e, ENOENT);
  platform_kmsg_set_source(getenv("KALTOR_TEST_KMSG"));
}

// ---------------------------------------------------------------------------
// Where a resumed pass goes on: a fake class of one method with cases A, B
// and C, each 5 ms, g_fail failing (in a retest child too).

const char* const kMethod = "Fake method";
// The order matters: it is the order within a pass, and the expected lists of the resume test are
// built on it.
const char* const kCases[3] = {"A", "B", "C"};
const char* g_fail = nullptr;
std::vector<std::string> g_begun;  // "pass:case:try" of every case begun here
std::string g_state_path;
std::string g_state_before_c;  // the state file as C begins: what B's end wrote

// Keeps only the first sight of the state file at a C. Later ones in the same row find the string
// filled, and reset() empties it for the next row.
void note_begin(const kaltor_case_record* c) {
  g_begun.push_back(std::to_string(c->pass) + ":" + c->tcase + ":" + std::to_string(c->try_no));
  if (strcmp(c->tcase, "C") == 0 && g_state_before_c.empty()) g_state_before_c = resume_read(g_state_path);
}
const kaltor_case_observer kBegunObserver = {note_begin, nullptr, nullptr};

// Stands in for a real test method. It asks kaltor_case_selected() before each case, which is how
// a resumed pass can run just part of the method, and returns 1 if a case failed.
int fake_method_run(unsigned char, int, int) {
  const std::vector<int> u = test_usable_cpus(2);
  // On a machine with one usable CPU both entries name the same one.
  const int cpus[2] = {u[0], u[u.size() > 1 ? 1 : 0]};
  int r = 0;
  for (const char* c : kCases) {
    if (!kaltor_case_selected(kMethod, c)) continue;
    kaltor_case_begin("Fake Class", kMethod, c, cpus, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool fails = g_fail != nullptr && strcmp(g_fail, c) == 0;
    kaltor_case_end(fails ? KALTOR_CASE_FAILED : KALTOR_CASE_PASSED, fails ? "test seam" : nullptr);
    if (fails) r = 1;
  }
  return r;
}
int fake_cleanup(int) { return 0; }
// Uses the program's own class walk over the fake node, so selection and order within the class
// are the real ones; only the method at the bottom is fake.
int fake_class_run(unsigned char* enable, int count, int coverage) {
  return mp_class_run_walk("fake_class_run", &mp_classes[0], enable, count, coverage, nullptr);
}
int empty_class_run(unsigned char*, int, int) { return 0; }
const mp_tcase kCaseTable[3] = {{kCases[0], nullptr, nullptr, nullptr},
                                {kCases[1], nullptr, nullptr, nullptr},
                                {kCases[2], nullptr, nullptr, nullptr}};

// Replaces the five entries of the global mp_classes with one fake class and four empty ones.
// mp_classes[0] points at method_, a member of the fixture, so TearDown() must put the saved
// entries back before the fixture goes away.
class ResumeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved here and not in reset(), which runs again for each row: a second save would store the
    // fakes over the real entries.
    memcpy(saved_, mp_classes, sizeof saved_);
    reset();
  }
  void reset() {
    zel_reset_for_test();
    kaltor_case_reset_for_test();
    kaltor_longrun_reset_for_test();
    kaltor_results_reset_for_test();
    test_select_cpus(2);
    method_ = mp_node{};
    method_.name = kMethod;
    method_.run.method = fake_method_run;
    method_.cleanup = fake_cleanup;
    method_.children.cases = kCaseTable;
    method_.nchildren = 3;
    for (int k = 0; k < 5; k++) {
      mp_classes[k] = mp_node{};
      mp_classes[k].name = k == 0 ? "Fake Class" : "Empty Class";
      mp_classes[k].run.cls = k == 0 ? fake_class_run : empty_class_run;
      mp_classes[k].cleanup = fake_cleanup;
      if (k == 0) {
        mp_classes[k].children.nodes = &method_;
        mp_classes[k].nchildren = 1;
      }
      // Only the fake method is enabled. Each class has a single enable byte, and enables_ holds
      // the pointers to them that the runner takes.
      enable_[k][0] = k == 0 ? 1 : 0;
      enables_[k] = enable_[k];
    }
    g_fail = nullptr;
    g_begun.clear();
    g_state_before_c.clear();
  }
  void TearDown() override {
    memcpy(mp_classes, saved_, sizeof saved_);
    kaltor_case_reset_for_test();
    kaltor_longrun_reset_for_test();
    kaltor_results_reset_for_test();
    zel_reset_for_test();
    platform_boot_set_root(getenv("KALTOR_TEST_BOOT_ROOT"));
  }
  // The state file of an earlier boot of this machine, as s says.
  resume_state earlier() const {
    // The saved host and selection are those of this machine and of this run, so that the state
    // file describes the same burn-in.
    resume_state s;
    char host[256] = "";
    // One byte less than the buffer, which is zeroed, so a long host name still ends in a NUL.
    gethostname(host, sizeof host - 1);
    s.host = host;
    const std::vector<int> u = test_usable_cpus(2);
    s.selection = {u[0], u[u.size() > 1 ? 1 : 0]};
    return s;
  }
  mp_node saved_[5];
  mp_node method_;
  unsigned char enable_[5][1];
  unsigned char* enables_[5];
};

// Each row writes the state file of an earlier boot, resumes from it and compares the cases begun
// with the expected ones. A first try of B goes on to C, whereas a try 2 of B ends the pass, so C
// is not expected there.
TEST_F(ResumeRun, APassGoesOnWhereTheMachineWentAway) {
  if (test_usable_cpus(2).size() < 2) GTEST_SKIP() << "needs two CPUs";
  resume_temp_dir d;
  resume_boot_fixture(d.path, "bbbbbbbb-0000-4000-8000-000000000002", {}, {});
  const struct {
    const char* what;
    std::string state;
    int pass;
    std::string tcase, next;
    int try_no;
    // 100 leaves nothing but the rest of the interrupted pass. 99.999 leaves 1 ms, less than one 5
    // ms case, so a single whole pass is enough to reach the duration.
    double work_s;  // of a duration of 100 s
    const char* fail;
    int retest;
    std::vector<std::string> begun;
  } rows[] = {
      // The work is done: only the rest of the pass it stopped in.
      {"running B", "running", 3, "B", "", 1, 100, nullptr, 0, {"3:B:1", "3:C:1"}},
      {"between A and B", "between", 3, "A", "B", 1, 100, nullptr, 0, {"3:B:1", "3:C:1"}},
      {"in a retest of B", "running", 3, "B", "", 2, 100, nullptr, 0, {"3:B:1"}},
      {"after the last case", "between", 3, "C", "", 1, 100, nullptr, 0, {}},
      {"a case the run lacks", "running", 3, "Z", "", 1, 100, nullptr, 0, {"3:A:1", "3:B:1", "3:C:1"}},
      // Work left: the pass whole, then the duration is reached.
      {"as pass 3 began", "running", 3, "", "", 1, 99.999, nullptr, 0, {"3:A:1", "3:B:1", "3:C:1"}},
      {"after the last case, work left", "between", 3, "C", "", 1, 99.999, nullptr, 0,
       {"4:A:1", "4:B:1", "4:C:1"}},
      // The running case fails again: its retest right after it, and the
      // pass ends there as a failed pass does.
      {"running B that fails", "running", 3, "B", "", 1, 100, "B", 1, {"3:B:1", "3:B:2"}},
  };
  for (const auto& r : rows) {
    reset();
    g_fail = r.fail;
    kaltor_case_observe(&kBegunObserver);
    resume_state s = earlier();
    s.state = r.state;
    s.pass = r.pass;
    s.tcase = r.tcase;
    s.next_case = r.next;
    s.try_no = r.try_no;
    // The earlier boot stood at the second case of its pass; the count goes on from there, which
    // makes C the third in the check at the end of the loop.
    s.case_in_pass = 2;
    s.work_s = r.work_s;
    s.duration_s = 100;
    const std::string path = d.path + "/state";
    g_state_path = path;
    resume_write(path, s.text());
    platform_boot_set_root(d.path.c_str());
    kaltor_longrun_opts.duration_s = 100;
    kaltor_longrun_opts.state_file = path.c_str();
    kaltor_longrun_opts.resume = true;
    kaltor_longrun_opts.retest = r.retest;
    // Set up before the prepare step, so that reports made while reading the state and while
    // running both land in the captured text.
    test_capture cap(ZEL_LEVEL_DEFAULT);
    kaltor_longrun_prepare();
    // The burn-in keeps its identity: the run id is the saved one, while the boot number moves on
    // to 2.
    EXPECT_STREQ(kaltor_longrun_run_id(), s.run.c_str()) << r.what;
    EXPECT_EQ(kaltor_longrun_boot(), 2) << r.what;
    const kaltor_pass_runner runner = {kaltor_run, nullptr};
    kaltor_longrun_run(runner, enables_, 5, 10);
    kaltor_longrun_finish(0);
    EXPECT_EQ(g_begun, r.begun) << r.what << "\n" << cap.text();
    // A saved case that the run does not have gives no place to go on from, so the pass is run
    // whole and this is reported.
    if (r.tcase == "Z") {
      EXPECT_TRUE(test_has_report(cap.text(), MSG_RESUME_CASE_GONE)) << cap.text();
    }
    // The state file goes on with the burn-in: its id, the next boot, the
    // work of both boots.
    kaltor_state_saved after;
    std::string why;
    ASSERT_EQ(kaltor_state_read(path.c_str(), &after, &why), 0) << why;
    EXPECT_EQ(after.run_id, s.run) << r.what;
    EXPECT_EQ(after.boot, 2) << r.what;
    EXPECT_EQ(after.boot_id, "bbbbbbbb-0000-4000-8000-000000000002") << r.what;
    // The saved work must be carried over, not started again from zero. The small allowance covers
    // rounding in the file.
    EXPECT_GE(after.work_s, r.work_s - 0.05) << r.what;
    // Converting one side to std::string compares the text; two const char pointers would compare
    // addresses.
    if (r.what == std::string("running B")) {
      EXPECT_EQ(after.case_in_pass, 3) << "C is the third case";
      // B ran alone, and its end still named the case after it.
      EXPECT_NE(g_state_before_c.find("\"next\":{\"class\":\"CPUXCall\",\"method\":\"Fake method\",\"case\":\"C\"}"),
                std::string::npos)
          << g_state_before_c;
    }
  }
}

}  // namespace
