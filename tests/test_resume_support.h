// What the tests of a resumed burn-in share: a directory that goes with the
// test, a fixture of a boot laid out as / is (boot id, btime, pstore
// records) with a stand-in journalctl, an environment variable set for the
// life of an object, and state files written by hand.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// A fresh directory under /tmp, removed with everything in it.
struct resume_temp_dir {
  std::string path;
  resume_temp_dir() {
    char tmpl[] = "/tmp/kaltor_resume_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~resume_temp_dir() {
    if (path.empty()) return;
    nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
};

inline void resume_write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  for (size_t s = path.find('/', 1); s != std::string::npos; s = path.find('/', s + 1))
    mkdir(path.substr(0, s).c_str(), 0755);
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

inline std::string resume_read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A boot below root: its id, btime, the pstore records (name to text) and
// a journalctl in root/bin that prints journal (each line as given) when
// called as kaltor calls it, and exits journal_status; called otherwise it
// says so and exits 64.
inline void resume_boot_fixture(const std::string& root, const std::string& boot_id,
                                const std::map<std::string, std::string>& pstore,
                                const std::vector<std::string>& journal, int journal_status = 0) {
  resume_write(root + "/proc/sys/kernel/random/boot_id", boot_id + "\n");
  resume_write(root + "/proc/stat", "cpu  1 2 3 4 5 6 7 8 0 0\nbtime 1799999999\nprocesses 9\n");
  mkdir((root + "/sys").c_str(), 0755);
  mkdir((root + "/sys/fs").c_str(), 0755);
  mkdir((root + "/sys/fs/pstore").c_str(), 0755);
  for (const auto& r : pstore) resume_write(root + "/sys/fs/pstore/" + r.first, r.second);
  std::string script =
      "#!/bin/sh\n"
      "[ \"$*\" = \"-k -b -1 -p warning --no-pager\" ] || { echo \"called as: $*\"; exit 64; }\n";
  for (const std::string& line : journal) script += "echo '" + line + "'\n";
  script += "exit " + std::to_string(journal_status) + "\n";
  resume_write(root + "/bin/journalctl", script, 0755);
}

// An environment variable set for the life of the object, then as before.
struct resume_env {
  std::string name, before;
  bool had;
  resume_env(const char* n, const std::string& value) : name(n) {
    const char* v = getenv(n);
    had = v != nullptr;
    if (had) before = v;
    setenv(n, value.c_str(), 1);
  }
  ~resume_env() {
    if (had)
      setenv(name.c_str(), before.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

// The first two CPUs as a JSON array and as an M= item.
inline std::string resume_ids_json(const std::vector<int>& ids) {
  std::string a = "[";
  for (size_t i = 0; i < ids.size(); i++) a += (i ? "," : "") + std::to_string(ids[i]);
  return a + "]";
}

// A state record as kaltor writes it, with the parts a test chooses.
struct resume_state {
  std::string run = "testhost-1799990000-4242";
  std::string state = "running";
  long long pid = 4242;
  int pass = 3;
  int try_no = 1;
  int case_in_pass = 2;
  std::string method = "Fake method", tcase;  // tcase empty: no case named
  std::string next_case;                      // between: the next one (empty: none)
  std::string boot_id = "aaaaaaaa-0000-4000-8000-000000000001";
  std::string host;
  int boot = 1;
  std::vector<int> selection;
  std::string suboptions;
  double work_s = 12.5;
  double duration_s = 30;
  std::string text() const {
    std::string s = "{\"run\":\"" + run + "\",\"state\":\"" + state + "\",\"pid\":" +
                    std::to_string(pid) + ",\"run_start\":\"2027-01-04T01:00:00Z\",\"pass\":" +
                    std::to_string(pass);
    if (!tcase.empty())
      s += ",\"try\":" + std::to_string(try_no) + ",\"case_in_pass\":" +
           std::to_string(case_in_pass) + ",\"class\":\"Fake Class\",\"method\":\"" + method +
           "\",\"case\":\"" + tcase + "\",\"cpus\":\"0-1\",\"start\":\"2027-01-04T01:59:00Z\"";
    if (state == "between")
      s += ",\"result\":\"passed\",\"next\":" +
           (next_case.empty() ? std::string("null")
                              : "{\"class\":\"Fake Class\",\"method\":\"" + method +
                                    "\",\"case\":\"" + next_case + "\"}");
    char work[64], dur[64];
    snprintf(work, sizeof work, "%.3f", work_s);
    snprintf(dur, sizeof dur, "%.3f", duration_s);
    s += ",\"seed\":5,\"boot_id\":\"" + boot_id + "\",\"host\":\"" + host +
         "\",\"boot\":" + std::to_string(boot) + ",\"selection\":" + resume_ids_json(selection) +
         ",\"suboptions\":\"" + suboptions + "\",\"progress\":{\"passes_done\":" +
         std::to_string(pass - 1) + ",\"work_s\":" + work + ",\"duration_s\":" + dur +
         ",\"pairs_covered\":0,\"pairs_total\":1,\"pairs\":\"0\"},\"written\":\"2027-01-04T02:00:00+00:00\"}\n";
    return s;
  }
};
