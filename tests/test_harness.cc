// The harness: catalogue formatting, output records (plain and JSON), output
// levels, lines of concurrent threads, the command line, the endings
// (test_exit, signals, the time limit) and the utility calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/zel_catalogue.h"
#include "harness/zel_harness.h"
#include "kaltor_msg.h"
#include "test_json.h"
#include "zeltest.h"

namespace {

// ---------------------------------------------------------------------------
// Catalogue.

// One representative value per kind, and how it must show in the text.
template <char K>
auto sample() {
  if constexpr (K == 'd') {
    return -12345;
  } else if constexpr (K == 'x') {
    return 0xbeefu;
  } else if constexpr (K == 'a') {
    return 0x7ffd12345678UL;
  } else if constexpr (K == 's') {
    return "<text>";
  } else {
    return 2.5;
  }
}
const char* sample_shown(char kind) {
  switch (kind) {
    case 'd': return "-12345";
    case 's': return "<text>";
    case 'g':
    case 'f': return "2.5";
    default: return nullptr;  // 'x' and 'a': in hex or in decimal
  }
}

// Format catalogue entry I with one value of each declared kind, so that
// every entry is called exactly as its senders call it.
template <size_t I, size_t... J>
size_t format_entry_impl(char* buf, size_t n, std::index_sequence<J...>) {
  constexpr const char* k = zel_catalogue[I].kinds;
  return zel_format_text_n(buf, n, zel_catalogue[I].number, sample<k[J]>()...);
}
template <size_t I>
size_t format_entry(char* buf, size_t n) {
  constexpr size_t len = std::char_traits<char>::length(zel_catalogue[I].kinds);
  return format_entry_impl<I>(buf, n, std::make_index_sequence<len>{});
}
using format_fn = size_t (*)(char*, size_t);
template <size_t... I>
constexpr std::array<format_fn, sizeof...(I)> make_formatters(std::index_sequence<I...>) {
  return {&format_entry<I>...};
}
constexpr auto kFormatters = make_formatters(std::make_index_sequence<zel_catalogue_size>{});

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(HarnessCatalogue, EveryEntryShowsEveryValueItIsGiven) {
  for (size_t i = 0; i < zel_catalogue_size; ++i) {
    const zel_catalogue_entry& e = zel_catalogue[i];
    char buf[1024];
    size_t n = kFormatters[i](buf, sizeof(buf));
    std::string text(buf, n);
    SCOPED_TRACE("message " + std::to_string(e.number) + ": " + text);
    EXPECT_GT(n, 0u);
    EXPECT_EQ(text.find("(null)"), std::string::npos);
    EXPECT_EQ(text.find("no catalogue text"), std::string::npos);
    std::map<std::string, size_t> want;
    size_t hex = 0;
    size_t addr = 0;
    for (const char* k = e.kinds; *k != 0; ++k) {
      if (*k == 'x') {
        ++hex;
      } else if (*k == 'a') {
        ++addr;
      } else {
        ++want[sample_shown(*k)];
      }
    }
    for (const auto& [shown, times] : want) EXPECT_EQ(count_of(text, shown), times) << shown;
    EXPECT_EQ(count_of(text, "beef") + count_of(text, "48879"), hex);
    EXPECT_EQ(count_of(text, "7ffd12345678") + count_of(text, "140724908873336"), addr);
  }
}

// Every number the program sends has a text.
TEST(HarnessCatalogue, HasEveryNumberTheProgramSends) {
  const int used[] = {1,    17,   18,   29,   30,   31,   32,   2001, 2002, 2100, 2115, 2116, 2118,
                      2121, 2124, 2127, 2129, 2130, 2131, 2132, 2133, 2138, 2139, 2140, 2141, 2150, 2151,
                      4001, 4002, 4003, 4010, 4011, 4012, 4013, 4100, 4101, 6000, 6001, 6002, 6010, 6011, 6112, 6113,
                      6116, 6117, 6121, 6122, 6123, 6124, 6125, 6131, 6137, 6138, 6139, 6140, 6141, 6150, 6151, 6160,
                      8001, 8003, 8004, 8007, 8008, 8009, 8014, 8015, 8016, 8017, 8018, 8100, 8101, 8102, 8103,
                      8104, 8105, 8106, 8200, 8201, 8202, 8203, 8204, 8240, 8241, 8242, 8243, 8244, 8245, 8246,
                      8220, 8221, 8223, 8224, 8225, 8226, 8227, 8228, 8229, 8230, 8231,
                      8260, 8261, 8262, 8263, 8264, 8265, 8266, 8267, 8268, 8269, 8270, 8271, 8272, 8273,
                      8280, 8281, 8282, 8283, 8284, 8285, 8286, 8287, 8288,
                      8380, 8381, 8382, 8383, 8384, 8385, 8386,
                      MSG_CASE_FAILED, MSG_TIME_LIMIT, MSG_SIGNAL};
  for (int number : used) EXPECT_NE(zel_catalogue_find(number), nullptr) << number;
  EXPECT_EQ(zel_catalogue_find(0), nullptr);
  EXPECT_EQ(zel_catalogue_find(5000), nullptr);
}

// The compile-time check of texts against kinds catches the mistakes that
// matter: a wrong count, %x given an address, %d given a text.
TEST(HarnessCatalogue, KindCheckRejectsMismatches) {
  using zel_catalogue_check::kinds_match;
  struct Case {
    const char* format;
    const char* kinds;
    bool ok;
  };
  const Case cases[] = {
      {"%s cpu %d read 0x%x expected 0x%x", "sdxx", true},
      {"at 0x%lx: %08x %%", "ax", true},
      {"%p", "a", true},
      {"%d %d", "d", false},
      {"%d", "dd", false},
      {"0x%x", "a", false},
      {"%lx", "x", false},
      {"%d", "s", false},
      {"%*d", "dd", false},
      {"%lld", "a", false},
      {"%.3f s", "g", true},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds_match(c.format, c.kinds), c.ok) << c.format;
}

TEST(HarnessCatalogue, UnknownNumberAndMissingFormatStillSaySomething) {
  char buf[256];
  zel_format_text_n(buf, sizeof(buf), 4242, 1, 2);
  EXPECT_NE(strstr(buf, "4242"), nullptr);
  EXPECT_NE(strstr(buf, "no catalogue text"), nullptr);
  zel_format_text_n(buf, sizeof(buf), 0, static_cast<const char*>(nullptr));
  EXPECT_NE(strstr(buf, "without a format"), nullptr);
  zel_format_text_n(buf, sizeof(buf), 0, "%s cpu %d", "label", 7);
  EXPECT_STREQ(buf, "label cpu 7");
  // A text longer than the buffer is cut and marked.
  std::string big(500, 'y');
  zel_format_text_n(buf, 64, 0, "%s", big.c_str());
  EXPECT_EQ(strlen(buf), 63u);
  EXPECT_STREQ(buf + 60, "...");
}

// ---------------------------------------------------------------------------
// Output capture: the harness writes to a pipe that a reader thread drains.
class Capture {
 public:
  Capture() {
    EXPECT_EQ(pipe(fds_), 0);
    old_fd_ = zel_set_output_fd(fds_[1]);
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(fds_[0], buf, sizeof(buf));
        if (n <= 0) break;
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Capture() {
    if (reader_.joinable()) finish();
    zel_set_json(false);
    zel_set_level(ZEL_LEVEL_DEFAULT);
  }
  const std::string& finish() {
    zel_set_output_fd(old_fd_);
    close(fds_[1]);
    reader_.join();
    close(fds_[0]);
    return out_;
  }

 private:
  int fds_[2];
  int old_fd_;
  std::thread reader_;
  std::string out_;
};

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t p = s.find('\n'); p != std::string::npos; p = s.find('\n', start)) {
    lines.push_back(s.substr(start, p - start));
    start = p + 1;
  }
  EXPECT_EQ(start, s.size()) << "output does not end with a newline";
  return lines;
}

TEST(HarnessOutput, PlainLineCarriesTimeTypeNumberCodeNameAndText) {
  Capture cap;
  zel_message(1, ZEL_ERROR, "kaltor", 8103, "MP Cons3");
  zel_printf(0, ZEL_INFO, nullptr, "two\nlines\tand a tab\n");
  zel_message(0, ZEL_INFO, "iocache_test", 2002, "iocache_test : read_mem", 3, 0x5a, 0x10);
  std::string big(6000, 'z');
  zel_printf(0, ZEL_INFO, nullptr, "%s", big.c_str());
  std::vector<std::string> lines = split_lines(cap.finish());
  ASSERT_EQ(lines.size(), 4u);
  // A text too long for one atomic pipe write is cut and marked.
  EXPECT_LT(lines[3].size(), 4096u);
  EXPECT_EQ(lines[3].substr(lines[3].size() - 4), "z...");
  // 2026-12-22 10:11:12.345 ERROR     8103 [code 1] kaltor: Test case MP Cons3 failed
  EXPECT_EQ(lines[0].size() > 24 && lines[0][4] == '-' && lines[0][10] == ' ' &&
                lines[0][13] == ':' && lines[0][19] == '.',
            true)
      << lines[0];
  EXPECT_EQ(lines[0].substr(24), "ERROR     8103 [code 1] kaltor: Test case MP Cons3 failed");
  EXPECT_EQ(lines[1].substr(24), "INFO         0 two | lines\tand a tab");
  EXPECT_EQ(lines[2].substr(24),
            "INFO      2002 iocache_test: Data mismatch in iocache_test : read_mem on CPU 3: "
            "read 0x5a, expected 0x10");
}

TEST(HarnessOutput, LevelsShowTheirTypes) {
  struct Case {
    zel_level level;
    const char* visible;  // types 1 2 3 4 6 7 8
  };
  const int types[] = {1, 2, 3, 4, 6, 7, 8};
  const Case cases[] = {
      {ZEL_LEVEL_QUIET, "1100000"},
      {ZEL_LEVEL_DEFAULT, "1111100"},
      {ZEL_LEVEL_VERBOSE, "1111110"},
      {ZEL_LEVEL_DEBUG, "1111111"},
  };
  for (const Case& c : cases) {
    zel_set_level(c.level);
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(zel_type_visible(types[i]), c.visible[i] == '1')
          << "level " << c.level << " type " << types[i];
    }
    EXPECT_EQ(zel_debug_enabled(), c.level == ZEL_LEVEL_DEBUG);
  }
  zel_set_level(ZEL_LEVEL_DEFAULT);
  Capture cap;
  zel_printf(0, ZEL_DEBUG, nullptr, "hidden");
  zel_printf(0, ZEL_MARKER, nullptr, "hidden too");
  EXPECT_EQ(cap.finish(), "");
}

// Many threads, long lines, into a pipe and into a file: every line arrives
// whole.
TEST(HarnessOutput, LinesOfConcurrentThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string payload(1500, 'p');
  auto send_all = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          zel_printf(0, ZEL_INFO, nullptr, "thread %d line %d %s end", t, i, payload.c_str());
        }
      });
    }
    for (auto& th : threads) th.join();
  };
  auto check = [&](const std::string& out) {
    std::vector<std::string> lines = split_lines(out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
      int t = -1, i = -1;
      size_t at = line.find("thread ");
      ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
      ASSERT_EQ(sscanf(line.c_str() + at, "thread %d line %d", &t, &i), 2);
      ASSERT_TRUE(t >= 0 && t < kThreads);
      EXPECT_EQ(i, next[t]++) << "lines of one thread out of order";
      EXPECT_EQ(line.substr(line.size() - payload.size() - 4), payload + " end");
      EXPECT_EQ(line.find("thread ", at + 1), std::string::npos);
    }
  };
  {
    Capture cap;
    send_all();
    check(cap.finish());
  }
  char path[] = "/tmp/kaltor-harness-test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int old = zel_set_output_fd(fd);
  send_all();
  zel_set_output_fd(old);
  std::string out;
  char buf[65536];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  check(out);
}

// ---------------------------------------------------------------------------
// JSON lines through the tests' JSON reader: one object per line whose values
// are strings, numbers or null, each key once, and valid UTF-8.
struct JsonValue {
  enum { STRING, NUMBER, NUL } kind;
  std::string text;
};
using JsonObject = std::map<std::string, JsonValue>;

bool valid_utf8(const std::string& s) {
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

bool parse_json_line(const std::string& s, JsonObject& obj) {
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

TEST(HarnessJson, EveryRecordParsesWithItsTextIntact) {
  struct Case {
    const char* text;
    const char* decoded;  // what the text field must decode to
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"tab\there", "tab\there"},
      {"embedded\nnewline\n", "embedded\nnewline"},  // the trailing newline is the line's own
      {"quote \" and backslash \\", "quote \" and backslash \\"},
      {"ctl \x01\x1f\x7f end", "ctl \x01\x1f\x7f end"},
      {"caf\xc3\xa9 ok", "caf\xc3\xa9 ok"},
      {"bad \xff\xc3 bytes", "bad \xef\xbf\xbd\xef\xbf\xbd bytes"},
  };
  Capture cap;
  zel_set_json(true);
  for (const Case& c : cases) zel_printf(-20, ZEL_SETUP_ERROR, "name \"q\"", "%s", c.text);
  zel_message(0, ZEL_INFO, nullptr, 6123, 0x1000UL, 5u, 4u, "word", 3, 4, 1, 2);
  zel_set_json(false);
  std::vector<std::string> lines = split_lines(cap.finish());
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (size_t k = 0; k < lines.size(); ++k) {
    JsonObject obj;
    ASSERT_TRUE(parse_json_line(lines[k], obj)) << lines[k];
    for (const char* key : {"time", "pid", "type", "number", "code", "name", "text"}) {
      EXPECT_EQ(obj.count(key), 1u) << key << " in " << lines[k];
    }
    EXPECT_EQ(obj["pid"].text, std::to_string(getpid()));
    EXPECT_EQ(obj["time"].kind, JsonValue::STRING);
    if (k < std::size(cases)) {
      EXPECT_EQ(obj["text"].text, cases[k].decoded);
      EXPECT_EQ(obj["type"].text, "2");
      EXPECT_EQ(obj["code"].text, "-20");
      EXPECT_EQ(obj["name"].text, "name \"q\"");
      EXPECT_EQ(obj["number"].text, "0");
    } else {
      EXPECT_EQ(obj["number"].text, "6123");
      EXPECT_EQ(obj["name"].kind, JsonValue::NUL);
      EXPECT_NE(obj["text"].text.find("0x1000"), std::string::npos);
    }
  }
}

TEST(HarnessJson, OverlongTextStaysOneValidObject) {
  std::string big(2900, '\x01');  // every byte needs a six-byte escape
  char rec[1024];
  zel_set_json(true);
  size_t n = zel_build_record(rec, sizeof(rec), 0, ZEL_INFO, nullptr, 0, big.c_str());
  zel_set_json(false);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, sizeof(rec));
  std::string line(rec, n);
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  JsonObject obj;
  EXPECT_TRUE(parse_json_line(line, obj)) << line;
  EXPECT_EQ(obj["text"].text.substr(obj["text"].text.size() - 3), "...");
}

// ---------------------------------------------------------------------------
// func_name and trace.
TEST(HarnessTrace, TraceAfterGivesTheCallerItsNameBack) {
  func_name = "outer";
  trace_before(0);
  func_name = "inner";
  trace_before(0);
  func_name = "innermost";
  trace_before(0);
  trace_after(0);
  EXPECT_STREQ(func_name.get(), "inner");
  trace_after(0);
  EXPECT_STREQ(func_name.get(), "outer");
  // A function that left without its trace_after is absorbed.
  func_name = "leaves_early";
  trace_before(0);
  func_name = "callee";
  trace_before(0);
  trace_after(0);  // callee: back to leaves_early, which never calls trace_after
  func_name = "outer";
  trace_after(0);  // outer's own
  EXPECT_EQ(func_name.depth, 0);
}

TEST(HarnessTrace, SlotsRegisterPerThreadAndLeaveWithIt) {
  func_name = "main_thread";
  int before = zel_registered_threads();
  std::atomic<int> stage{0};
  std::thread t([&] {
    func_name = "worker";
    stage.store(1);
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  EXPECT_EQ(zel_registered_threads(), before + 1);
  EXPECT_STREQ(func_name.get(), "main_thread");
  stage.store(2);
  t.join();
  EXPECT_EQ(zel_registered_threads(), before);
}

// ---------------------------------------------------------------------------
// Endings, run in a child process whose output goes to a pipe.
struct ChildResult {
  int status = -1;  // exit status, or 128 + signal when killed
  std::string out;
};

int g_child_out = -1;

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
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::atomic<int> g_hook_runs{0};
void counting_hook() {
  int n = ++g_hook_runs;
  char msg[32];
  int len = snprintf(msg, sizeof(msg), "hook run %d\n", n);
  if (write(g_child_out, msg, static_cast<size_t>(len)) < 0) _exit(98);
}

std::vector<std::string> g_seen_subopts;
int accept_args(char* s) {
  zel_printf(0, ZEL_INFO, nullptr, "processor got \"%s\"", s);
  return strcmp(s, "REJECT") != 0;
}
int usage_op() {
  zel_plain_printf("kaltor, a test program");
  return 0;
}
const char* const kUsageText = "dev=...,M=0+1\nsecond usage line";

void init_with(std::vector<const char*> args) {
  args.insert(args.begin(), "kaltor");
  args.push_back(nullptr);
  test_init(static_cast<int>(args.size()) - 1, const_cast<char**>(args.data()), accept_args,
            usage_op, kUsageText);
}

TEST(HarnessEnd, TestExitRunsHooksOnceAndWritesTheFinalLine) {
  ChildResult r = run_child([] {
    zel_add_exit_hook(counting_hook);
    zel_add_exit_hook(counting_hook);  // registered once only
    test_exit(3);
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(count_of(r.out, "hook run 1"), 1u) << r.out;
  EXPECT_EQ(count_of(r.out, "hook run 2"), 0u) << r.out;
  EXPECT_NE(r.out.find("RESULT"), std::string::npos);
  EXPECT_NE(r.out.find("failed, exit status 3, elapsed "), std::string::npos) << r.out;
  EXPECT_LT(r.out.find("hook run 1"), r.out.find("RESULT"));

  r = run_child([] { test_exit(0); });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("passed, exit status 0"), std::string::npos) << r.out;
}

TEST(HarnessEnd, StatusesNeverShowAsPassOrAsTheTimeLimit) {
  struct Case {
    int status;
    int exit_code;
    const char* shown;
  };
  const Case cases[] = {
      {256, 1, "failed, status 256 (exit status 1)"},
      {124, 1, "failed, status 124 (exit status 1)"},
      {-20, 236, "failed, status -20 (exit status 236)"},
      {200, 200, "failed, exit status 200"},
  };
  for (const Case& c : cases) {
    ChildResult r = run_child([&] { test_exit(c.status); });
    EXPECT_EQ(r.status, c.exit_code) << c.status;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
  }
}

TEST(HarnessEnd, FinalLineInJsonMode) {
  ChildResult r = run_child([] {
    zel_set_json(true);
    test_exit(1);
  });
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  JsonObject obj;
  ASSERT_TRUE(parse_json_line(lines[0], obj)) << lines[0];
  EXPECT_EQ(obj["result"].text, "failed");
  EXPECT_EQ(obj["status"].text, "1");
  EXPECT_EQ(obj["elapsed"].kind, JsonValue::NUMBER);
}

TEST(HarnessEnd, OnlyTheOriginalProcessWritesTheFinalLine) {
  ChildResult r = run_child([] {
    zel_add_exit_hook(counting_hook);
    pid_t pid = fork();
    if (pid == 0) test_exit(5);  // a worker process: no hooks, no final line
    int st = 0;
    waitpid(pid, &st, 0);
    zel_printf(0, ZEL_INFO, nullptr, "worker ended with %d", WEXITSTATUS(st));
    test_exit(0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("worker ended with 5"), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, "RESULT"), 1u) << r.out;
  EXPECT_EQ(count_of(r.out, "hook run"), 1u) << r.out;
}

TEST(HarnessEnd, SignalRunsHooksAndEndsWith128PlusSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    ChildResult r = run_child([sig] {
      init_with({"-o", "M=0"});
      zel_add_exit_hook(counting_hook);
      kill(getpid(), sig);
      for (;;) pause();
    });
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_NE(r.out.find("Signal " + std::to_string(sig) + " received"), std::string::npos)
        << r.out;
    EXPECT_EQ(count_of(r.out, "hook run 1"), 1u) << r.out;
    EXPECT_NE(r.out.find("failed, exit status " + std::to_string(128 + sig)), std::string::npos)
        << r.out;
  }
}

// A second thread calling test_exit while the first ends the run waits for
// it: one final line, the first status.
TEST(HarnessEnd, ConcurrentEndingsGiveOneFinalLine) {
  ChildResult r = run_child([] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { test_exit(7); });
    for (auto& t : threads) t.join();
  });
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(count_of(r.out, "RESULT"), 1u) << r.out;
}

// Many threads report in a loop, each report a header and its line, while
// the run ends: by test_exit from another thread, by a signal, or by the
// time limit. In every run the final line is the last line and there is one;
// every header that got out has its line before it. A signal handled on a
// reporting thread between its header and its line ends the run there: that
// one header may stand alone.
enum class race_end { test_exit, signal, time_limit };

void report_forever(int k, std::atomic<int>* pairs) {
  const timespec pause_between{0, 20000};
  for (int i = 0;; ++i) {
    zel_printf(0, ZEL_INFO, nullptr, "T%d #%d reports:", k, i);
    zel_printf(0, ZEL_INFO, nullptr, "T%d #%d line", k, i);
    pairs->fetch_add(1);
    nanosleep(&pause_between, nullptr);
  }
}

[[noreturn]] void race_child(race_end how) {
  if (how == race_end::time_limit) {
    init_with({"-t", "0.01"});
  } else {
    init_with({});
  }
  static std::atomic<int> pairs{0};
  constexpr int kReporters = 4;
  for (int k = 0; k < kReporters; ++k) std::thread(report_forever, k, &pairs).detach();
  while (pairs.load() < 8 * kReporters) sched_yield();
  switch (how) {
    case race_end::test_exit: std::thread([] { test_exit(1); }).detach(); break;
    case race_end::signal: kill(getpid(), SIGTERM); break;
    case race_end::time_limit: break;
  }
  for (;;) pause();
}

// The headers of out that have no line of theirs after them.
int lone_headers(const std::vector<std::string>& lines) {
  std::map<std::string, int> open;  // "T1 #5" -> its position
  for (const std::string& l : lines) {
    size_t t = l.find(" T");
    if (t == std::string::npos) continue;
    const std::string rest = l.substr(t + 1);
    const size_t sp = rest.find(' ', rest.find('#'));
    if (sp == std::string::npos) continue;
    const std::string id = rest.substr(0, sp);
    if (rest.compare(sp, 9, " reports:") == 0) {
      open[id] = 1;
    } else if (rest.compare(sp, 5, " line") == 0) {
      open.erase(id);
    }
  }
  return static_cast<int>(open.size());
}

TEST(HarnessEnd, FinalLineIsLastWhileOtherThreadsReport) {
  struct Case {
    race_end how;
    int runs;
    int status;
    int lone_allowed;
  };
  const Case cases[] = {{race_end::test_exit, 200, 1, 0},
                        {race_end::signal, 100, 128 + SIGTERM, 1},
                        {race_end::time_limit, 30, 124, 0}};
  for (const Case& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      ChildResult r = run_child([&] { race_child(c.how); });
      SCOPED_TRACE("ending " + std::to_string(static_cast<int>(c.how)) + ", run " +
                   std::to_string(run));
      ASSERT_EQ(r.status, c.status);
      std::vector<std::string> lines = split_lines(r.out);
      ASSERT_FALSE(lines.empty());
      size_t results = 0;
      for (const std::string& l : lines) results += l.find(" RESULT ") != std::string::npos;
      ASSERT_EQ(results, 1u) << r.out;
      ASSERT_NE(lines.back().find(" RESULT "), std::string::npos)
          << "after the final line: " << lines.back();
      ASSERT_LE(lone_headers(lines), c.lone_allowed) << r.out;
    }
  }
}

// ---------------------------------------------------------------------------
// The time limit.
std::atomic<bool> g_spinning{false};

void blocked_forever() {
  func_name = "mp_ecache_waiting_for_token";
  trace_before(0);
  g_spinning.store(true);
  for (;;) pause();
}

TEST(HarnessTimeLimit, NamesEveryWaitingFunctionAndEndsWith124) {
  EXPECT_EXIT(
      {
        zel_reset_for_test();
        zel_set_output_fd(2);
        init_with({"-t", "0.5"});
        std::thread t([] {
          func_name = "cons_wait_for_myvalue_word";
          for (;;) pause();
        });
        t.detach();
        blocked_forever();
      },
      ::testing::ExitedWithCode(124),
      "Time limit of 0.5 s reached after 0\\.[5-9][0-9]* s(.|\n)*"
      "mp_ecache_waiting_for_token(.|\n)*failed, exit status 124");
}

TEST(HarnessTimeLimit, ReportsEveryLiveThreadAndRunsTheHooks) {
  ChildResult r = run_child([] {
    init_with({"-t0.3", "-q"});
    zel_add_exit_hook(counting_hook);
    std::thread t([] {
      func_name = "cons_wait_for_myvalue_word";
      for (;;) pause();
    });
    t.detach();
    blocked_forever();
  });
  EXPECT_EQ(r.status, 124);
  EXPECT_NE(r.out.find("is in cons_wait_for_myvalue_word"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("is in mp_ecache_waiting_for_token"), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, "hook run 1"), 1u) << r.out;
  EXPECT_NE(r.out.find("failed, exit status 124"), std::string::npos) << r.out;
}

TEST(HarnessTimeLimit, NoLimitWithoutTheFlag) {
  ChildResult r = run_child([] {
    init_with({});
    msleep(300);
    test_exit(0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Time limit"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// The command line.
TEST(HarnessInit, RejectionsEndWithStatus2BeforeAnyTest) {
  struct Case {
    std::vector<const char*> args;
    const char* said;
  };
  const Case cases[] = {
      {{"-x"}, "unknown option -x"},
      {{"-vz"}, "unknown option -z"},
      {{"-t"}, "option -t needs a value"},
      {{"-o"}, "option -o needs a value"},
      {{"-t", "0"}, "time limit \"0\""},
      {{"-t", "-5"}, "time limit \"-5\""},
      {{"-t", "5s"}, "time limit \"5s\""},
      {{"-t", "nan"}, "time limit \"nan\""},
      {{"-o", "M=0", "-o", "M=1"}, "-o given more than once"},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"-o", "REJECT"}, "Sub-option string rejected: \"REJECT\""},
      {{"-q", "-o", "REJECT"}, "Sub-option string rejected: \"REJECT\""},
  };
  for (const Case& c : cases) {
    ChildResult r = run_child([&] {
      init_with(c.args);
      zel_printf(0, ZEL_ERROR, nullptr, "TEST RAN");
      test_exit(0);
    });
    SCOPED_TRACE(c.said);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    // The reason, then one line that points to --help (at every level,
    // -q too), not the usage itself.
    EXPECT_NE(r.out.find("USAGE        0 kaltor --help shows the usage\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Usage: kaltor"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("second usage line"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("TEST RAN"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("failed, exit status 2"), std::string::npos) << r.out;
  }
}

// Long options of the test program: forms, values, aliases, refusals.
std::string g_long_seen;
int long_set(const char* v) {
  g_long_seen += v != nullptr ? v : "-";
  g_long_seen += ";";
  return v != nullptr && strcmp(v, "bad") == 0;
}
const zel_long_option kLongOptions[] = {
    {"flag", 0, nullptr, "a flag", long_set},
    {"file", 'F', "FILE", "a file", long_set},
};

TEST(HarnessInit, LongOptionsTakeTheirValuesOrAreRejected) {
  struct Case {
    std::vector<const char*> args;
    int status;
    const char* said;  // in the output (the seen values are printed)
  };
  const Case cases[] = {
      {{"--flag", "--file", "a", "--file=b", "-Fc", "-F", "d"}, 0, "seen -;a;b;c;d;"},
      {{"--nope"}, 2, "unknown option \"--nope\""},
      {{"--file"}, 2, "option --file needs a value (FILE)"},
      {{"--flag=1"}, 2, "option --flag takes no value"},
      {{"--file", "bad"}, 2, "option --file bad was not accepted"},
  };
  for (const Case& c : cases) {
    ChildResult r = run_child([&] {
      zel_add_long_options(kLongOptions, 2);
      init_with(c.args);
      zel_printf(0, ZEL_ERROR, nullptr, "seen %s", g_long_seen.c_str());
      test_exit(0);
    });
    SCOPED_TRACE(c.said);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
  }
  ChildResult r = run_child([&] {
    zel_add_long_options(kLongOptions, 2);
    init_with({"-h"});
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("-F, --file FILE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--flag"), std::string::npos) << r.out;
}

TEST(HarnessInit, HelpShowsUsageAndEndsWith0) {
  for (const char* flag : {"-h", "-qh"}) {
    ChildResult r = run_child([&] {
      init_with({flag});
      test_exit(5);
    });
    EXPECT_EQ(r.status, 0) << flag;
    // Plain lines as a person reads them: the synopsis first, no time
    // stamps, types or numbers, and no final line (the usage is not a run).
    EXPECT_EQ(r.out.rfind("Usage: kaltor [-o SUBOPTIONS]", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n  -t SECONDS"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ndev=...,M=0+1\nsecond usage line\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("processor got"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" USAGE "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("RESULT"), std::string::npos) << r.out;
  }
}

TEST(HarnessInit, HandsTheSubOptionStringToTheProcessor) {
  struct Case {
    std::vector<const char*> args;
    const char* got;
    zel_level level;
    bool json;
  };
  const Case cases[] = {
      {{}, "processor got \"\"", ZEL_LEVEL_DEFAULT, false},
      {{"-o", "M=0+1,count=2"}, "processor got \"M=0+1,count=2\"", ZEL_LEVEL_DEFAULT, false},
      {{"-oM=3", "-v"}, "processor got \"M=3\"", ZEL_LEVEL_VERBOSE, false},
      {{"-dj", "-o", "tone=Random"}, "processor got \\\"tone=Random\\\"", ZEL_LEVEL_DEBUG, true},
      {{"-d", "-q"}, "processor got \"\"", ZEL_LEVEL_QUIET, false},
  };
  for (const Case& c : cases) {
    ChildResult r = run_child([&] {
      init_with(c.args);
      _exit((zel_get_level() == c.level ? 0 : 10) + (zel_debug_enabled() == (c.level == ZEL_LEVEL_DEBUG) ? 0 : 20));
    });
    SCOPED_TRACE(c.got);
    EXPECT_EQ(r.status, 0);
    if (c.level != ZEL_LEVEL_QUIET) {
      EXPECT_NE(r.out.find(c.got), std::string::npos) << r.out;
    }
    if (c.json) {
      EXPECT_EQ(r.out.rfind("{\"time\":", 0), 0u) << r.out;
    }
  }
}

// ---------------------------------------------------------------------------
// Temporary names and sleeping.
TEST(HarnessUtil, TempNamesAreFreshUnderTmpdirAndCreatable) {
  char dir[] = "/tmp/kaltor-tmpdir-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const char* old = getenv("TMPDIR");
  std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", (std::string(dir) + "/").c_str(), 1);
  char* a = create_tempname(0, "  42");
  char* b = create_tempname(0, "  42");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STRNE(a, b);
  std::string pa = a;
  EXPECT_EQ(pa.rfind(std::string(dir) + "/kaltor.42.", 0), 0u) << pa;
  EXPECT_EQ(pa.size(), strlen(dir) + strlen("/kaltor.42.") + 12);
  int fd = open(a, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(delete_tempfile(a), 0);
  EXPECT_NE(access(a, F_OK), 0);
  EXPECT_EQ(delete_tempfile(a), -1);
  free(a);
  free(b);

  errno = 0;
  EXPECT_EQ(create_tempname(0, "../etc/x"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  char* odd = create_tempname(0, "a b*c");
  ASSERT_NE(odd, nullptr);
  EXPECT_NE(strstr(odd, "/kaltor.a_b_c."), nullptr) << odd;
  free(odd);

  unsetenv("TMPDIR");
  char* t = create_tempname(0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t).rfind("/tmp/kaltor.", 0), 0u) << t;
  free(t);
  if (old != nullptr) setenv("TMPDIR", saved.c_str(), 1);
  rmdir(dir);
}

void ignore_signal(int) {}

TEST(HarnessUtil, MsleepSleepsItsFullTimeThroughSignals) {
  struct sigaction sa = {};
  sa.sa_handler = ignore_signal;
  sigaction(SIGUSR1, &sa, nullptr);
  pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::thread pester([&] {
    while (!done.load()) {
      pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  msleep(120);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0)
                .count();
  done.store(true);
  pester.join();
  EXPECT_GE(ms, 120);
  msleep(0);
  msleep(-5);
}

}  // namespace
