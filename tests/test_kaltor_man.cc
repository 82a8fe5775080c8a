// The manual page doc/kaltor.1: it renders without a warning, and it names
// every flag the usage shows, every sub-option the option processor knows
// and every exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string kPage = std::string(KALTOR_FIXTURES) + "/../../doc/kaltor.1";

struct shell_result {
  int status = -1;
  std::string out;
};

// Runs a shell command, its stdout and stderr together.
shell_result shell(const std::string& command) {
  shell_result r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool have(const char* tool) {
  return shell(std::string("command -v ") + tool + " >/dev/null").status == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The page as man shows it, or why it cannot be rendered here.
std::string render(std::string* why) {
  if (have("groff")) {
    shell_result r = shell("groff -man -Tutf8 -ww -b -z '" + kPage + "'");
    if (r.status != 0 || !r.out.empty()) {
      *why = "groff warns or fails (status " + std::to_string(r.status) + "):\n" + r.out;
      return "";
    }
    return shell("groff -man -Tutf8 -P-c -P-b -P-u '" + kPage + "'").out;
  }
  if (have("man")) {
    shell_result r = shell("MANWIDTH=80 man --warnings=w -l '" + kPage + "' 2>&1 >/dev/null");
    if (r.status != 0 || !r.out.empty()) {
      *why = "man warns or fails (status " + std::to_string(r.status) + "):\n" + r.out;
      return "";
    }
    return shell("MANWIDTH=80 MAN_KEEP_FORMATTING= man -l '" + kPage + "' | col -b").out;
  }
  *why = "skip";
  return "";
}

TEST(KaltorManPage, RendersWithoutWarnings) {
  ASSERT_EQ(access(kPage.c_str(), R_OK), 0) << kPage;
  std::string why;
  std::string text = render(&why);
  if (why == "skip")
    GTEST_SKIP() << "neither groff nor man is installed (tools/install-deps --tests installs "
                    "groff-base)";
  ASSERT_TRUE(why.empty()) << why;
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SUB-OPTIONS",
                              "OUTPUT", "JSON RECORDS", "EXIT STATUS", "FILES", "EXAMPLES"})
    EXPECT_NE(text.find(std::string("\n") + section + "\n"), std::string::npos) << section;
}

// What the program accepts, read from the program itself, is in the page:
// the flags of the usage (-h), the sub-option names (from the rejection of
// an unknown one), and the exit statuses of the usage.
TEST(KaltorManPage, NamesEveryFlagSubOptionAndExitStatus) {
  const std::string page = read_file(kPage);
  ASSERT_FALSE(page.empty());
  shell_result usage = shell(std::string("'") + KALTOR_BINARY + "' -h");
  ASSERT_EQ(usage.status, 0) << usage.out;
  std::vector<std::string> flags;
  std::vector<std::string> statuses;
  bool in_statuses = false;
  // The usage is plain lines; the synopsis (its first lines) is left out.
  std::istringstream usage_lines(usage.out);
  bool in_synopsis = true;
  for (std::string line; std::getline(usage_lines, line);) {
    if (in_synopsis && (line.rfind("Usage:", 0) == 0 || line.rfind("      ", 0) == 0)) continue;
    in_synopsis = false;
    test_report r;
    r.text = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (r.text == "Exit statuses:") {
      in_statuses = true;
      continue;
    }
    std::istringstream words(r.text);
    std::string first;
    words >> first;
    if (in_statuses) {
      statuses.push_back(first);
    } else if (first.size() >= 2 && first[0] == '-') {
      if (first.back() == ',') first.pop_back();  // "-l, --list"
      flags.push_back(first);
      std::string second;
      if (words >> second && second.rfind("--", 0) == 0) flags.push_back(second);
    }
  }
  EXPECT_GE(flags.size(), 10u) << usage.out;
  for (const std::string& f : flags) {
    std::string roff;  // "-" is written "\-" in the page
    for (char c : f) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(page.find(roff), std::string::npos) << "flag " << f;
  }
  EXPECT_GE(statuses.size(), 8u) << usage.out;
  for (const std::string& s : statuses) {
    const std::string item = s == "128+n" ? ".BR 128 + n\n" : ".B " + s + "\n";
    EXPECT_NE(page.find(item), std::string::npos) << "exit status " << s;
  }
  EXPECT_NE(page.find(".B 4\n"), std::string::npos);

  shell_result bogus = shell(std::string("'") + KALTOR_BINARY + "' -o no_such_item");
  ASSERT_EQ(bogus.status, 2) << bogus.out;
  const std::string text = test_report_text(bogus.out, 8240);
  const std::string head = "the sub-options are: ";
  size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos) << bogus.out;
  std::istringstream names(text.substr(at + head.size()));
  std::string name;
  int n = 0;
  while (std::getline(names, name, ',')) {
    while (!name.empty() && name[0] == ' ') name.erase(0, 1);
    std::string roff;
    for (char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(page.find(roff + "="), std::string::npos) << "sub-option " << name;
    n++;
  }
  EXPECT_GE(n, 12);
  // Every JSON record type of schema 1.
  for (const char* record : {".B run\n", ".B case\n", ".B progress\n", ".B hardware\n",
                             ".B summary\n"})
    EXPECT_NE(page.find(record), std::string::npos) << record;
}

}  // namespace
