// Helpers of the harness tests: a body run in a forked child whose harness
// output goes to a pipe (its status and text read back), the exit hook that
// counts its runs, test_init with the sub-option processor and usage of a
// test program, the output split into lines, and a message line read as JSON.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "harness/zel_harness.h"
#include "test_json.h"
#include "zeltest.h"

// How often what occurs in s.
inline size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// The lines of s; s must end with a newline.
inline std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t p = s.find('\n'); p != std::string::npos; p = s.find('\n', start)) {
    lines.push_back(s.substr(start, p - start));
    start = p + 1;
  }
  EXPECT_EQ(start, s.size()) << "output does not end with a newline";
  return lines;
}

// Endings, run in a child process whose output goes to a pipe.
struct ChildResult {
  int status = -1;  // exit status, or 128 + signal when killed
  std::string out;
};

inline int g_child_out = -1;

template <typename F>
ChildResult run_child(F body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_child_out = fds[1];
    zel_reset_for_test();
    zel_set_output_fd(fds[1]);
    body();
    _exit(99);  // the body must end through the harness
  }
  close(fds[1]);
  ChildResult r;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
    r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

inline std::atomic<int> g_hook_runs{0};
inline void counting_hook() {
  int n = ++g_hook_runs;
  char msg[32];
  int len = snprintf(msg, sizeof(msg), "hook run %d\n", n);
  if (write(g_child_out, msg, static_cast<size_t>(len)) < 0) _exit(98);
}

inline int accept_args(char* s) {
  zel_printf(0, ZEL_INFO, nullptr, "processor got \"%s\"", s);
  return strcmp(s, "REJECT") != 0;
}
inline int usage_op() {
  zel_plain_printf("kaltor, a test program");
  return 0;
}
inline const char* const kUsageText = "dev=...,M=0+1\nsecond usage line";

inline void init_with(std::vector<const char*> args) {
  args.insert(args.begin(), "kaltor");
  args.push_back(nullptr);
  test_init(static_cast<int>(args.size()) - 1, const_cast<char**>(args.data()), accept_args,
            usage_op, kUsageText);
}

// A JSON line of a message: one object whose values are strings, numbers or
// null, each key once, and valid UTF-8.
struct JsonValue {
  enum { STRING, NUMBER, NUL } kind;
  std::string text;
};
using JsonObject = std::map<std::string, JsonValue>;

inline bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t k = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (k == 0 || i + k > s.size()) return false;
    for (size_t j = 1; j < k; ++j) {
      if ((static_cast<unsigned char>(s[i + j]) >> 6) != 2) return false;
    }
    i += k;
  }
  return true;
}

inline bool parse_json_line(const std::string& s, JsonObject& obj) {
  test_json j;
  if (!valid_utf8(s) || !test_json_parse(s, j) || j.kind != test_json::OBJECT) return false;
  for (const auto& f : j.fields) {
    JsonValue v;
    switch (f.second.kind) {
      case test_json::STRING: v.kind = JsonValue::STRING; break;
      case test_json::NUMBER: v.kind = JsonValue::NUMBER; break;
      case test_json::NUL: v.kind = JsonValue::NUL; break;
      default: return false;  // message lines hold no arrays, objects or booleans
    }
    v.text = f.second.text;
    if (obj.count(f.first) != 0) return false;
    obj[f.first] = v;
  }
  return true;
}
