// Reading a state file back (state.h). After a reset the file is outside
// input: a write the reset cut, a disk that returned garbage, or any file
// named by mistake. It is read within KALTOR_STATE_MAX_BYTES, parsed as
// one JSON object of bounded depth, and every field kaltor uses is checked
// for its kind and range; anything else makes it no state file kaltor can
// use, with the reason.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "run/records/state.h"

namespace {

// A JSON value, as far as a state file needs: objects keep their members
// in order.
struct jvalue {
  // One struct holds every kind, and kind tells which member is meaningful: b for BOOL, num for
  // NUM, str for STR, arr for ARR, obj for OBJ. The others keep their defaults, so a reader must
  // check kind before it uses a member.
  enum kind_t { NUL, BOOL, NUM, STR, ARR, OBJ } kind = NUL;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<jvalue> arr;
  std::vector<std::pair<std::string, jvalue>> obj;
  // Searches in file order and returns the first match, so of two members with the same name the
  // later one is ignored. Null means the name is absent, which differs from a member whose kind is
  // NUL. The pointer goes into obj and lives only as long as this value does.
  const jvalue* get(const char* name) const {
    for (const auto& m : obj)
      if (m.first == name) return &m.second;
    return nullptr;
  }
};

// The outermost value has depth 0, so values at depths 0 to 4 are accepted and one at depth 5
// fails. This bounds the recursion of value() whatever the input holds.
constexpr int kMaxDepth = 4;
constexpr size_t kMaxItems = 4096;  // members of an object, elements of an array

// A recursive descent over t with one cursor, at, that only moves forward. Each step returns false
// on failure and its caller passes that up at once, so after a failure only why is of use, not the
// half-filled value.
struct parser {
  // A reference, not a copy: the text must outlive the parser.
  const std::string& t;
  size_t at = 0;
  std::string why;

  // Keeps the first reason only and returns false, so that a caller can write return fail(...).
  // The byte is where the cursor stands at that moment, which can be just past the offending
  // character.
  bool fail(const std::string& w) {
    if (why.empty()) why = w + " at byte " + std::to_string(at);
    return false;
  }
  void blanks() {
    while (at < t.size() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\n' || t[at] == '\r')) at++;
  }
  bool literal(const char* word) {
    const size_t n = strlen(word);
    // compare looks at no more than what is left of the text, so a word cut by the end, such as
    // "tru", compares unequal instead of reading beyond it.
    if (t.compare(at, n, word) != 0) return fail("not JSON");
    at += n;
    return true;
  }
  // Appends cp as one, two or three bytes. Three are enough because the caller builds cp from four
  // hex digits, at most 0xffff. For example 0xe9 gives 0xc0 | 3 and 0x80 | 0x29, the bytes c3 a9.
  static void utf8(unsigned cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xc0 | cp >> 6);
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      *out += static_cast<char>(0xe0 | cp >> 12);
      *out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  // Expects the cursor on the opening quote and leaves it after the closing one. The decoded text
  // is appended to *out, so the caller passes an empty string.
  bool string(std::string* out) {
    if (at >= t.size() || t[at] != '"') return fail("a string expected");
    at++;
    for (;;) {
      if (at >= t.size()) return fail("the record is cut inside a string");
      // Unsigned, because with a signed char the bytes of UTF-8 text from 0x80 up would be
      // negative and fail the control character test below.
      const unsigned char c = static_cast<unsigned char>(t[at++]);
      if (c == '"') return true;
      if (c < 0x20) return fail("a control character inside a string");
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (at >= t.size()) return fail("the record is cut inside a string");
      const char e = t[at++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          // One check covers the four reads in the loop below. An escape that ends exactly at the
          // end of the text passes here, and the next turn of the outer loop reports the missing
          // quote.
          if (at + 4 > t.size()) return fail("the record is cut inside a string");
          unsigned cp = 0;
          for (int k = 0; k < 4; k++) {
            const char h = t[at++];
            // Each digit moves the earlier ones up by four bits: 00e9 goes through 0, 0, 0xe and
            // ends as 0xe9.
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= static_cast<unsigned>(h - 'A' + 10);
            else return fail("a bad \\u escape");
          }
          utf8(cp, out);
          break;
        }
        default: return fail("a bad escape");
      }
    }
  }
  bool number(double* out) {
    const size_t start = at;
    if (at < t.size() && t[at] == '-') at++;
    // Takes every character that can occur in a number, in any order, and leaves the judgement to
    // strtod below: "1-2" is collected whole, strtod stops after the 1, and the number is refused.
    while (at < t.size() && ((t[at] >= '0' && t[at] <= '9') || t[at] == '.' || t[at] == 'e' ||
                             t[at] == 'E' || t[at] == '+' || t[at] == '-'))
      at++;
    const std::string s = t.substr(start, at - start);
    // Empty means that the character fits no kind of value at all, since value() sends everything
    // it does not recognise here.
    if (s.empty() || s.size() > 40) return fail("not JSON");
    char* end = nullptr;
    errno = 0;
    *out = strtod(s.c_str(), &end);
    // strtod must have used the whole piece, and errno catches a number beyond a double, such as
    // 1e999. No infinity or NaN gets through, which the range checks of the extractor rely on.
    if (end != s.c_str() + s.size() || errno != 0 || !std::isfinite(*out))
      return fail("a bad number");
    return true;
  }
  // Parses one value at the cursor into *v, which must be fresh, and leaves the cursor just after
  // it. Objects and arrays call it again with depth + 1.
  bool value(jvalue* v, int depth) {
    if (depth > kMaxDepth) return fail("nested too deep");
    blanks();
    if (at >= t.size()) return fail("the record is cut");
    const char c = t[at];
    if (c == '{') {
      v->kind = jvalue::OBJ;
      at++;
      blanks();
      if (at < t.size() && t[at] == '}') {
        at++;
        return true;
      }
      for (;;) {
        blanks();
        std::string name;
        // A name must follow each comma, so {"a":1,} fails here on the closing brace.
        if (!string(&name)) return false;
        blanks();
        if (at >= t.size()) return fail("the record is cut");
        if (t[at] != ':') return fail("':' expected");
        at++;
        jvalue m;
        if (!value(&m, depth + 1)) return false;
        // Tested before the member is added: 4096 members pass and the next one fails the record.
        if (v->obj.size() >= kMaxItems) return fail("too many members");
        v->obj.emplace_back(std::move(name), std::move(m));
        blanks();
        if (at >= t.size()) return fail("the record is cut");
        if (t[at] == '}') {
          at++;
          return true;
        }
        if (t[at] != ',') return fail("',' or '}' expected");
        at++;
      }
    }
    if (c == '[') {
      v->kind = jvalue::ARR;
      at++;
      blanks();
      if (at < t.size() && t[at] == ']') {
        at++;
        return true;
      }
      for (;;) {
        jvalue e;
        if (!value(&e, depth + 1)) return false;
        if (v->arr.size() >= kMaxItems) return fail("too many elements");
        v->arr.push_back(std::move(e));
        blanks();
        if (at >= t.size()) return fail("the record is cut");
        if (t[at] == ']') {
          at++;
          return true;
        }
        if (t[at] != ',') return fail("',' or ']' expected");
        at++;
      }
    }
    if (c == '"') {
      v->kind = jvalue::STR;
      return string(&v->str);
    }
    if (c == 't' || c == 'f') {
      v->kind = jvalue::BOOL;
      v->b = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      v->kind = jvalue::NUL;
      return literal("null");
    }
    v->kind = jvalue::NUM;
    return number(&v->num);
  }
};

// The fields, each checked for its kind. A field that is absent keeps the
// default; one of the wrong kind or out of range fails the whole record.
struct extractor {
  const jvalue& o;
  std::string why;

  // Like the parser's fail: the first reason stays and the result is false, so that a check can
  // return it directly.
  bool bad(const char* name, const char* what) {
    if (why.empty()) why = std::string("\"") + name + "\" is not " + what;
    return false;
  }
  bool text(const jvalue& in, const char* name, std::string* out, size_t max, bool required) {
    const jvalue* v = in.get(name);
    // An absent field passes when it is optional and leaves *out untouched, so the default set in
    // the record stands. When required, it is reported as not there.
    if (v == nullptr) return !required || bad(name, "there");
    if (v->kind != jvalue::STR || v->str.size() > max) return bad(name, "a text of its length");
    *out = v->str;
    return true;
  }
  bool integer(const jvalue& in, const char* name, long long lo, long long hi, long long* out,
               bool required) {
    const jvalue* v = in.get(name);
    if (v == nullptr) return !required || bad(name, "there");
    // The range is checked on the double, before the cast, because casting a double that does not
    // fit into a long long is undefined. The floor test refuses fractions: 3.0 passes, 3.5 does
    // not.
    if (v->kind != jvalue::NUM || v->num != std::floor(v->num) || v->num < static_cast<double>(lo) ||
        v->num > static_cast<double>(hi))
      return bad(name, "a whole number in its range");
    *out = static_cast<long long>(v->num);
    return true;
  }
  bool integer(const jvalue& in, const char* name, int lo, int hi, int* out, bool required) {
    // Starts from the current value, so that an absent optional field writes back the default it
    // found.
    long long x = *out;
    if (!integer(in, name, static_cast<long long>(lo), static_cast<long long>(hi), &x, required))
      return false;
    *out = static_cast<int>(x);
    return true;
  }
  bool seconds(const jvalue& in, const char* name, double* out, bool nullable) {
    const jvalue* v = in.get(name);
    if (v == nullptr) return true;
    // A JSON null is stored as -1, which no number in the file can produce because negative ones
    // are refused below.
    if (nullable && v->kind == jvalue::NUL) {
      *out = -1;
      return true;
    }
    if (v->kind != jvalue::NUM || v->num < 0 || v->num > 1e10) return bad(name, "seconds");
    *out = v->num;
    return true;
  }
};

constexpr size_t kName = 512;  // the longest name or time text kept

// Fills *s field by field and stops at the first one that fails, leaving *s partly filled. The
// caller therefore hands in a scratch record and drops it on false.
bool extract(const jvalue& o, kaltor_state_saved* s, std::string* why) {
  extractor x{o, ""};
  auto done = [&](bool ok) {
    if (!ok) *why = x.why;
    return ok;
  };
  if (o.kind != jvalue::OBJ) {
    *why = "it is not one JSON object";
    return false;
  }
  if (!x.text(o, "run", &s->run_id, kName, true) || !x.text(o, "state", &s->state, 16, true))
    return done(false);
  if (s->state != "running" && s->state != "between" && s->state != "ended") {
    *why = "\"state\" is \"" + s->state + "\", not running, between or ended";
    return false;
  }
  // The type of the bounds picks the overload: long long for pid and seed, int for the others. The
  // last argument tells whether the field must be there.
  bool ok = x.integer(o, "pid", 1LL, 4194304LL, &s->pid, true) &&
            x.integer(o, "pass", 0, 1 << 30, &s->pass, true) &&
            x.text(o, "how", &s->how, kName, false) &&
            x.text(o, "run_start", &s->run_start, kName, false) &&
            x.integer(o, "try", 1, 1 << 20, &s->try_no, false) &&
            x.integer(o, "case_in_pass", 0, 1 << 20, &s->case_in_pass, false) &&
            x.integer(o, "seed", -(1LL << 32), 1LL << 32, &s->seed, false) &&
            x.text(o, "boot_id", &s->boot_id, 64, false) && x.text(o, "host", &s->host, 256, false) &&
            x.integer(o, "boot", 1, 1 << 20, &s->boot, false) &&
            x.text(o, "written", &s->written, 64, false) &&
            x.text(o, "suboptions", &s->suboptions, 1 << 16, false) &&
            x.text(o, "result", &s->result, 32, false);
  if (!ok) return done(false);
  // The case the record names (running: the running one; between: the one
  // that ended): all three names, or none.
  if (o.get("case") != nullptr) {
    // Presence alone decides: with a "case" member the class and method become required too, and a
    // null case fails as the wrong kind. Without it, a class or method in the record is not looked
    // at.
    s->has_case = true;
    ok = x.text(o, "class", &s->cls, kName, true) && x.text(o, "method", &s->method, kName, true) &&
         x.text(o, "case", &s->tcase, kName, true) && x.text(o, "cpus", &s->cpus, 8192, false) &&
         x.text(o, "start", &s->start, kName, false);
    if (!ok) return done(false);
  }
  // Unlike the case above, null is accepted here and means the same as an absent member.
  if (const jvalue* n = o.get("next"); n != nullptr && n->kind != jvalue::NUL) {
    if (n->kind != jvalue::OBJ) return done(x.bad("next", "an object or null"));
    s->has_next = true;
    ok = x.text(*n, "class", &s->next_cls, kName, true) &&
         x.text(*n, "method", &s->next_method, kName, true) &&
         x.text(*n, "case", &s->next_case, kName, true);
    if (!ok) return done(false);
  }
  if (const jvalue* sel = o.get("selection"); sel != nullptr) {
    if (sel->kind != jvalue::ARR || sel->arr.size() > 1024) return done(x.bad("selection", "a list of CPU ids"));
    // Set for an empty list too, so that a selection of no CPU can be told from a record without
    // one.
    s->has_selection = true;
    for (const jvalue& id : sel->arr) {
      if (id.kind != jvalue::NUM || id.num != std::floor(id.num) || id.num < 0 || id.num > 1023)
        return done(x.bad("selection", "a list of CPU ids"));
      s->selection.push_back(static_cast<int>(id.num));
    }
  }
  if (const jvalue* p = o.get("progress"); p != nullptr) {
    if (p->kind != jvalue::OBJ) return done(x.bad("progress", "an object"));
    s->has_progress = true;
    ok = x.integer(*p, "passes_done", 0, 1 << 30, &s->passes_done, true) &&
         x.seconds(*p, "work_s", &s->work_s, false) &&
         x.seconds(*p, "duration_s", &s->duration_s, true) &&
         x.integer(*p, "pairs_covered", 0LL, 1LL << 40, &s->pairs_covered, false) &&
         x.text(*p, "pairs", &s->pairs, KALTOR_STATE_MAX_BYTES, false);
    if (!ok) return done(false);
    // seconds() lets an absent field pass, so this check is what makes work_s required. A missing
    // duration_s keeps its default.
    if (p->get("work_s") == nullptr) return done(x.bad("work_s", "there"));
  }
  return true;
}

}  // namespace

// Returns 0 with *out filled, or EINVAL with the reason in *why and *out at its defaults.
int kaltor_state_parse(const std::string& text, kaltor_state_saved* out, std::string* why) {
  *out = kaltor_state_saved{};
  why->clear();
  if (text.empty()) {
    *why = "the file is empty";
    return EINVAL;
  }
  if (text.size() > KALTOR_STATE_MAX_BYTES) {
    *why = "the file is longer than any state file (" + std::to_string(KALTOR_STATE_MAX_BYTES) +
           " bytes)";
    return EINVAL;
  }
  parser p{text};
  jvalue v;
  p.blanks();
  // Text of blanks only gets past this test, and value() then reports it as cut.
  if (p.at < text.size() && text[p.at] != '{') {
    *why = "it is not a JSON record";
    return EINVAL;
  }
  if (!p.value(&v, 0)) {
    *why = p.why;
    return EINVAL;
  }
  p.blanks();
  // Only blanks may follow the closing brace; a second record or leftover bytes refuse the file.
  if (p.at != text.size()) {
    *why = "more follows the record (at byte " + std::to_string(p.at) + ")";
    return EINVAL;
  }
  // Extracted into a local record and moved out only when every check has passed, so the caller
  // never sees half a state.
  kaltor_state_saved s;
  if (!extract(v, &s, why)) return EINVAL;
  *out = std::move(s);
  return 0;
}

// Returns 0 or an errno value. When stat, fopen or the reading fails, *why stays empty and the
// errno value is the only explanation; otherwise *why holds the reason.
int kaltor_state_read(const char* path, kaltor_state_saved* out, std::string* why) {
  *out = kaltor_state_saved{};
  why->clear();
  // Only a regular file: a FIFO or a device would block or never end.
  struct stat st{};
  if (stat(path, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
    return EINVAL;
  }
  // The e asks for close-on-exec, so a program started later does not inherit the descriptor.
  FILE* f = fopen(path, "re");
  if (f == nullptr) return errno;
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    // Stops once the limit is passed, so at most one buffer more than the limit is held. The text
    // is then too long for kaltor_state_parse, which refuses it instead of parsing a cut record.
    if (text.size() > KALTOR_STATE_MAX_BYTES) break;
  }
  const bool error = ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int e = errno;
  fclose(f);
  if (error) return e != 0 ? e : EIO;
  return kaltor_state_parse(text, out, why);
}
