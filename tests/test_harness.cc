// The harness's messages and records: catalogue formatting, output records
// (plain and JSON), output levels, lines of concurrent threads, and the
// structured record of named fields.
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
#include "test_harness_child.h"
#include "test_json.h"
#include "zeltest.h"

namespace {

// ---------------------------------------------------------------------------
// Catalogue.

// One representative value per kind, and how it must show in the text.
template <char K>
auto sample() {
  // The branches return five different types, which works because if constexpr discards the
  // untaken ones before the return type is deduced. The type matters as much as the value: it goes
  // through a variadic call, so 'a' must be an unsigned long and 'x' an unsigned int. Kinds not
  // named here, such as 'g' and 'f', get the double.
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
// The strings must match what sample() gives for the same kind. A null result means that the
// caller has to count the value itself, in both notations; it must not be made into a std::string.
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
  // The pointer has to be constexpr so that k[J] can be a template argument. Kinds "sdxx" expand
  // to the arguments "<text>", -12345, 0xbeefu, 0xbeefu.
  constexpr const char* k = zel_catalogue[I].kinds;
  return zel_format_text_n(buf, n, zel_catalogue[I].number, sample<k[J]>()...);
}
template <size_t I>
size_t format_entry(char* buf, size_t n) {
  // An entry with empty kinds gives length 0 and so an empty index pack: the formatter is then
  // called with no values at all.
  constexpr size_t len = std::char_traits<char>::length(zel_catalogue[I].kinds);
  return format_entry_impl<I>(buf, n, std::make_index_sequence<len>{});
}
using format_fn = size_t (*)(char*, size_t);
// Builds one function pointer per catalogue index. format_entry needs its index at compile time,
// while the test loops with a run-time one; the table bridges the two.
template <size_t... I>
constexpr std::array<format_fn, sizeof...(I)> make_formatters(std::index_sequence<I...>) {
  return {&format_entry<I>...};
}
// Element i formats zel_catalogue[i], so a loop may index both with the same i.
constexpr auto kFormatters = make_formatters(std::make_index_sequence<zel_catalogue_size>{});

// Counts how often each sample shows up in the formatted text and compares that with the declared
// kinds, so a value that is dropped or printed twice fails. For kinds "sdxx" it wants "<text>"
// once, "-12345" once and the hex sample twice.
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
    // Keyed by the shown text, not by the kind: 'g' and 'f' both show as "2.5", so their counts
    // have to add up under one key.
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
    // The minus sign in "-12345" is needed here: the address sample 7ffd12345678 contains the
    // digits 12345, and would otherwise be counted as an integer.
    for (const auto& [shown, times] : want) EXPECT_EQ(count_of(text, shown), times) << shown;
    // 48879 is 0xbeef in decimal. A text may use either notation, so the two counts are added; the
    // address on the next line is treated the same way.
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
  // Number 0 must stay out of the catalogue, because it marks a message that brings its own format
  // string as the first value.
  EXPECT_EQ(zel_catalogue_find(0), nullptr);
  EXPECT_EQ(zel_catalogue_find(5000), nullptr);
}

// The compile-time check of texts against kinds catches the mistakes that
// matter: a wrong count, %x given an address, %d given a text.
TEST(HarnessCatalogue, KindCheckRejectsMismatches) {
  using zel_catalogue_check::kinds_match;
  // ok is the verdict expected from kinds_match for this pair of format and kinds.
  struct Case {
    const char* format;
    const char* kinds;
    bool ok;
  };
  // In the accepted rows each conversion pairs with one kind, and %% takes none. "%*d" is refused
  // even with two ints declared, although the star would consume one of them.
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
  // With number 0 the first value is taken as the format. The cast gives the null the type of a
  // format string, which a bare nullptr would not have.
  zel_format_text_n(buf, sizeof(buf), 0, static_cast<const char*>(nullptr));
  EXPECT_NE(strstr(buf, "without a format"), nullptr);
  zel_format_text_n(buf, sizeof(buf), 0, "%s cpu %d", "label", 7);
  EXPECT_STREQ(buf, "label cpu 7");
  // A text longer than the buffer is cut and marked.
  std::string big(500, 'y');
  // A 64-byte buffer holds 63 characters and the terminator: 60 of the text, then the three dots
  // at offsets 60 to 62.
  zel_format_text_n(buf, 64, 0, "%s", big.c_str());
  EXPECT_EQ(strlen(buf), 63u);
  EXPECT_STREQ(buf + 60, "...");
}

// ---------------------------------------------------------------------------
// Output capture: the harness writes to a pipe that a reader thread drains.
class Capture {
 public:
  // The reader starts before anything is written, since a pipe holds a limited amount and a writer
  // would block once it is full. The thread is started in the constructor body because it uses
  // out_, which is declared after reader_ and so is initialized later.
  Capture() {
    EXPECT_EQ(pipe(fds_), 0);
    old_fd_ = zel_set_output_fd(fds_[1]);
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(fds_[0], buf, sizeof(buf));
        // End of file comes once the write end is closed, which finish() does; a read error ends
        // the loop too.
        if (n <= 0) break;
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // Also runs when a failed ASSERT leaves the test early. The thread must be joined by then, as
  // destroying a joinable std::thread terminates the process. JSON mode and level are reset so
  // that the next test starts from the defaults.
  ~Capture() {
    if (reader_.joinable()) finish();
    zel_set_json(false);
    zel_set_level(ZEL_LEVEL_DEFAULT);
  }
  // The order matters: the harness is pointed back to its old descriptor before the pipe closes,
  // closing the write end gives the reader its end of file, and the join makes out_ complete
  // before it is returned. Call it at most once, as a second join would throw; the reference lives
  // as long as the Capture.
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
  // Written by the reader thread without a lock, so it may be read only after the join.
  std::string out_;
};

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
  // A newline inside the text becomes " | " to keep the record on one line, the trailing newline
  // is dropped, and the tab stays.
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
  // Position i here belongs to character i of each visible string: "1100000" shows types 1 and 2
  // only.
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
  // The loop above ended at the debug level, where both of the following messages would be shown.
  zel_set_level(ZEL_LEVEL_DEFAULT);
  Capture cap;
  zel_printf(0, ZEL_DEBUG, nullptr, "hidden");
  zel_printf(0, ZEL_MARKER, nullptr, "hidden too");
  EXPECT_EQ(cap.finish(), "");
}

// Many threads, long lines, into a pipe and into a file: every line arrives
// whole.
TEST(HarnessOutput, LinesOfConcurrentThreadsNeverInterleave) {
  // 8 threads with 400 lines of over 1500 bytes make 3200 lines and about 4.8 MB, far more than a
  // pipe holds by default, so writers and reader really run at the same time.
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
  // The ASSERTs in here return from the lambda alone; the test goes on after a failed check.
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
      // Lines of different threads may come in any order, but those of one thread must count up
      // from 0 without a gap.
      EXPECT_EQ(i, next[t]++) << "lines of one thread out of order";
      // The extra 4 is the length of " end". Together with the search for a second "thread "
      // below, this catches both a torn line and two lines run together.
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
  // The harness wrote through this same descriptor, so its offset is at the end of the data and
  // has to go back to the start.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  check(out);
}

// ---------------------------------------------------------------------------
// JSON lines through the tests' JSON reader: one object per line whose values
// are strings, numbers or null, each key once, and valid UTF-8.
TEST(HarnessJson, EveryRecordParsesWithItsTextIntact) {
  struct Case {
    const char* text;
    const char* decoded;  // what the text field must decode to
  };
  // In the last row 0xff can never occur in UTF-8 and 0xc3 lacks its continuation byte, so each
  // becomes its own U+FFFD, the bytes ef bf bd.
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
  // The text is passed as a value to "%s", so that it is never read as a format. The quotes in the
  // name check that this field is escaped as well.
  for (const Case& c : cases) zel_printf(-20, ZEL_SETUP_ERROR, "name \"q\"", "%s", c.text);
  zel_message(0, ZEL_INFO, nullptr, 6123, 0x1000UL, 5u, 4u, "word", 3, 4, 1, 2);
  zel_set_json(false);
  std::vector<std::string> lines = split_lines(cap.finish());
  // One line per case plus the catalogue message. A newline left unescaped inside a record would
  // raise this count.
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

// The harness's structured record: one object with the fields in order and
// their kinds, escapes, and a field too long for the record left out whole
// with "cut":true; nothing in the text form.
TEST(ResultsHarness, FieldsRecordIsOneObjectAndCutsWholeFields) {
  // A field of 40000 bytes is nothing special: the record is sized for
  // what it holds. One beyond the largest record (1 MiB) is left out.
  std::string big(40000, 'x');
  std::string huge(1500000, 'y');
  for (bool json : {true, false}) {
    char path[] = "/tmp/kaltor_results_fieldsXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file alive, so removing the name now leaves nothing behind
    // even if an assertion ends the test early.
    unlink(path);
    int prev = zel_set_output_fd(fd);
    zel_set_json(json);
    // Each entry holds name, kind, text, integer and double, and the kind decides which of the
    // last three counts. The bool is given in the integer slot.
    const zel_field f[] = {
        {"s", ZEL_FIELD_STRING, "a \"quoted\"\ttext\n", 0, 0},
        {"none", ZEL_FIELD_STRING, nullptr, 0, 0},
        {"n", ZEL_FIELD_INT, nullptr, -42, 0},
        {"d", ZEL_FIELD_SECONDS, nullptr, 0, 1.23456},
        {"b", ZEL_FIELD_BOOL, nullptr, 1, 0},
        {"z", ZEL_FIELD_NULL, nullptr, 0, 0},
        {"a", ZEL_FIELD_JSON, "[1,{\"k\":2}]", 0, 0},
        {"big", ZEL_FIELD_STRING, big.c_str(), 0, 0},
        {"huge", ZEL_FIELD_STRING, huge.c_str(), 0, 0},
        {"after", ZEL_FIELD_INT, nullptr, 7, 0},
    };
    zel_write_fields("fixture", f, 10);
    zel_set_json(false);
    zel_set_output_fd(prev);
    std::string out;
    // Static because a megabyte is a lot to put on the stack.
    static char buf[1 << 20];
    ssize_t k;
    off_t at = 0;
    // pread takes its own offset, so the position left behind by the writes does not matter and no
    // seek is needed.
    while ((k = pread(fd, buf, sizeof buf, at)) > 0) {
      out.append(buf, k);
      at += k;
    }
    close(fd);
    if (!json) {
      EXPECT_TRUE(out.empty()) << out;
      continue;
    }
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n');
    // The only newline is the one that ends the record, although the value of "s" contains one: it
    // has to be escaped.
    EXPECT_EQ(out.find('\n'), out.size() - 1);
    test_json v;
    ASSERT_TRUE(test_json_parse(out, v)) << out.substr(0, 400);
    std::vector<std::string> keys;
    for (const auto& kv : v.fields) keys.push_back(kv.first);
    // "huge" is missing as a whole while "after", which follows it, is still there: one oversized
    // field does not end the record. "cut" comes last.
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "pid", "record", "schema", "s", "none", "n",
                                              "d", "b", "z", "a", "big", "after", "cut"}));
    EXPECT_EQ(v["big"].text, big);
    EXPECT_EQ(v["record"].text, "fixture");
    EXPECT_EQ(v["s"].text, "a \"quoted\"\ttext\n");
    EXPECT_EQ(v["none"].kind, test_json::NUL);
    EXPECT_EQ(v["n"].number, -42);
    // Seconds are written with three decimals, so 1.23456 reads back as 1.235.
    EXPECT_DOUBLE_EQ(v["d"].number, 1.235);
    EXPECT_TRUE(v["b"].b);
    // The JSON field goes in as it stands, not as a quoted string, so it reads back as an array
    // whose second item is an object.
    EXPECT_EQ(v["a"].items.at(1)["k"].number, 2);
    EXPECT_TRUE(v["cut"].b);
  }
}


}  // namespace
