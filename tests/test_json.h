// A small, strict JSON reader for the tests: one value (objects, arrays,
// strings with escapes, numbers, true, false, null) per text, nothing after
// it. Enough to check that every line kaltor writes with -j is one valid
// object and to look at its fields.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Parsing is one recursive descent that starts in test_json_parse with an empty result and index
// 0. parse_value picks a branch by the first character after white space, calls itself for members
// and elements, and uses parse_string for keys and string values. All steps share that index by
// reference, and on success it stands just past what was consumed. The first false return ends the
// whole parse and can leave the result partly filled, so it is meaningful only after true. Lookups
// by name then scan the fields linearly.
struct test_json {
  enum kind_t { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
  bool b = false;
  double number = 0;
  std::string text;  // STRING decoded; NUMBER as written
  std::vector<test_json> items;                  // ARRAY
  std::vector<std::pair<std::string, test_json>> fields;  // OBJECT, in order

  bool has(const std::string& k) const {
    for (const auto& f : fields)
      if (f.first == k) return true;
    return false;
  }
  // The field k, or a null value when there is none.
  const test_json& operator[](const std::string& k) const {
    // One shared null for every miss, so the returned reference stays valid and a chained lookup
    // through an absent field ends in null. An absent field and one written as null look the same
    // here; has() tells them apart.
    static const test_json none;
    for (const auto& f : fields)
      if (f.first == k) return f.second;
    return none;
  }
};

namespace test_json_detail {

inline void skip_ws(const std::string& s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
}

// Expects i at the opening quote and leaves it past the closing one. It appends to out, so the
// caller passes an empty string.
inline bool parse_string(const std::string& s, size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  i++;
  while (i < s.size()) {
    // Unsigned, because where char is signed the bytes of UTF-8 text would be negative and fail
    // the control character test below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      i++;
      return true;
    }
    if (c < 0x20) return false;  // raw control characters are not JSON
    if (c != '\\') {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    if (++i >= s.size()) return false;
    char e = s[i++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // i is already past the u, so this makes sure that the loop can read four digits.
        if (i + 4 > s.size()) return false;
        unsigned v = 0;
        for (int k = 0; k < 4; k++) {
          char h = s[i++];
          v <<= 4;
          if (h >= '0' && h <= '9') v |= h - '0';
          else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
          else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
          else return false;
        }
        // The code unit goes out as UTF-8: 00e9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
        if (v < 0x80) {
          out += static_cast<char>(v);
        } else if (v < 0x800) {
          out += static_cast<char>(0xC0 | (v >> 6));
          out += static_cast<char>(0x80 | (v & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (v >> 12));
          out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (v & 0x3F));
        }
        break;
      }
      default: return false;
    }
  }
  return false;
}

inline bool parse_value(const std::string& s, size_t& i, test_json& v, int depth) {
  // The outermost value has depth 0, so 32 levels can nest inside it; the limit bounds the
  // recursion.
  if (depth > 32) return false;
  skip_ws(s, i);
  if (i >= s.size()) return false;
  char c = s[i];
  if (c == '{') {
    v.kind = test_json::OBJECT;
    i++;
    skip_ws(s, i);
    if (i < s.size() && s[i] == '}') {
      i++;
      return true;
    }
    for (;;) {
      skip_ws(s, i);
      std::string key;
      if (!parse_string(s, i, key)) return false;
      skip_ws(s, i);
      if (i >= s.size() || s[i] != ':') return false;
      i++;
      test_json item;
      if (!parse_value(s, i, item, depth + 1)) return false;
      if (v.has(key)) return false;  // a key twice is a writer's fault
      v.fields.emplace_back(key, item);
      skip_ws(s, i);
      // After a comma the loop demands another key, so a trailing comma before the brace fails in
      // parse_string.
      if (i < s.size() && s[i] == ',') {
        i++;
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        i++;
        return true;
      }
      return false;
    }
  }
  if (c == '[') {
    v.kind = test_json::ARRAY;
    i++;
    skip_ws(s, i);
    if (i < s.size() && s[i] == ']') {
      i++;
      return true;
    }
    for (;;) {
      test_json item;
      if (!parse_value(s, i, item, depth + 1)) return false;
      v.items.push_back(item);
      skip_ws(s, i);
      if (i < s.size() && s[i] == ',') {
        i++;
        continue;
      }
      if (i < s.size() && s[i] == ']') {
        i++;
        return true;
      }
      return false;
    }
  }
  if (c == '"') {
    v.kind = test_json::STRING;
    return parse_string(s, i, v.text);
  }
  // Moves i only on a match. A text shorter than the word compares unequal.
  auto word = [&](const char* w, size_t n) {
    if (s.compare(i, n, w) != 0) return false;
    i += n;
    return true;
  };
  if (word("true", 4)) {
    v.kind = test_json::BOOL;
    v.b = true;
    return true;
  }
  if (word("false", 5)) {
    v.kind = test_json::BOOL;
    return true;
  }
  if (word("null", 4)) {
    v.kind = test_json::NUL;
    return true;
  }
  // A number as JSON writes it: -?digits(.digits)?(e[+-]?digits)?
  size_t start = i;
  if (i < s.size() && s[i] == '-') i++;
  size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
  // Also the exit for any character that starts no value, such as a stray bracket.
  if (i == digits) return false;
  if (i < s.size() && s[i] == '.') {
    size_t frac = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == frac) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t exp = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == exp) return false;
  }
  v.kind = test_json::NUMBER;
  v.text = s.substr(start, i - start);  // as written
  v.number = std::strtod(v.text.c_str(), nullptr);
  return true;
}

}  // namespace test_json_detail

// Parses text as one JSON value; false when it is not exactly one.
inline bool test_json_parse(const std::string& text, test_json& out) {
  size_t i = 0;
  out = test_json{};
  if (!test_json_detail::parse_value(text, i, out, 0)) return false;
  // Trailing white space is allowed; anything else leaves i short of the end.
  test_json_detail::skip_ws(text, i);
  return i == text.size();
}
