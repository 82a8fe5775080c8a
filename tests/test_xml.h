// A small XML reader for the tests: elements with quoted attributes, the
// five entities and character references, comments, one root. Enough to say
// that a report is well-formed and to look at its elements.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

// Splits an XML document into a flat list of elements in the order their start tags appear, so a
// parent always stands before its children and parent is its index in that list, or -1 for the
// root. xml_parse walks the text once with a stack of open elements and passes text and attribute
// values through xml_unescape. The first fault ends the parse with false and a reason in why, and
// elems then keeps what was read so far. elems_named picks elements out of the list, while
// xmllint_verdict asks an outside tool about the file itself.
struct xml_elem {
  std::string name;
  std::map<std::string, std::string> attrs;
  int parent = -1;
  std::string text;
};

// Appends to out without clearing it, so a false return can leave a partial result there. In
// "a&lt;b" the & at 1 and the ; at 4 enclose "lt", and the scan resumes at b, giving "a<b". A
// character reference becomes a single '?', whatever its number.
inline bool xml_unescape(const std::string& s, std::string& out) {
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '<') return false;
    if (c != '&') {
      out += c;
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string::npos) return false;
    std::string e = s.substr(i + 1, semi - i - 1);
    if (e == "amp") out += '&';
    else if (e == "lt") out += '<';
    else if (e == "gt") out += '>';
    else if (e == "quot") out += '"';
    else if (e == "apos") out += '\'';
    else if (e.size() > 1 && e[0] == '#') out += '?';
    else return false;
    i = semi;
  }
  return true;
}

inline bool xml_parse(const std::string& doc, std::vector<xml_elem>& elems, std::string& why) {
  size_t i = 0;
  if (doc.compare(0, 5, "<?xml") == 0) {
    i = doc.find("?>");
    if (i == std::string::npos) return why = "unclosed prolog", false;
    i += 2;
  }
  // Indices into elems, not pointers, because push_back may move the elements.
  std::vector<int> open;
  bool root_done = false;
  while (i < doc.size()) {
    size_t lt = doc.find('<', i);
    std::string text = doc.substr(i, lt == std::string::npos ? std::string::npos : lt - i);
    std::string plain;
    if (!xml_unescape(text, plain)) return why = "bad text: " + text.substr(0, 80), false;
    if (open.empty()) {
      if (plain.find_first_not_of(" \t\r\n") != std::string::npos)
        return why = "text outside the root", false;
    } else {
      // Text on both sides of a child is joined: <a>x<b/>y</a> leaves "xy" in a and nothing in b.
      elems[open.back()].text += plain;
    }
    if (lt == std::string::npos) break;
    if (doc.compare(lt, 4, "<!--") == 0) {
      size_t end = doc.find("-->", lt);
      if (end == std::string::npos) return why = "unclosed comment", false;
      i = end + 3;
      continue;
    }
    size_t gt = doc.find('>', lt);
    if (gt == std::string::npos) return why = "unclosed tag", false;
    std::string tag = doc.substr(lt + 1, gt - lt - 1);
    i = gt + 1;
    if (!tag.empty() && tag[0] == '/') {
      if (open.empty() || elems[open.back()].name != tag.substr(1))
        return why = "mismatched </" + tag.substr(1) + ">", false;
      open.pop_back();
      if (open.empty()) root_done = true;
      continue;
    }
    bool empty = !tag.empty() && tag.back() == '/';
    // The slash must go before the attributes are read, or it would be taken for the start of one.
    if (empty) tag.pop_back();
    if (root_done || (open.empty() && !elems.empty())) return why = "a second root", false;
    xml_elem e;
    size_t k = 0;
    while (k < tag.size() && !isspace(static_cast<unsigned char>(tag[k]))) e.name += tag[k++];
    if (e.name.empty()) return why = "tag without a name", false;
    for (;;) {
      while (k < tag.size() && isspace(static_cast<unsigned char>(tag[k]))) k++;
      if (k >= tag.size()) break;
      size_t eq = tag.find('=', k);
      if (eq == std::string::npos || eq + 1 >= tag.size() || tag[eq + 1] != '"')
        return why = "bad attribute in <" + e.name + ">", false;
      std::string an = tag.substr(k, eq - k);
      size_t close = tag.find('"', eq + 2);
      if (close == std::string::npos) return why = "unclosed attribute", false;
      std::string av;
      if (!xml_unescape(tag.substr(eq + 2, close - eq - 2), av))
        return why = "bad attribute value in <" + e.name + ">", false;
      if (e.attrs.count(an)) return why = "attribute twice", false;
      e.attrs[an] = av;
      k = close + 1;
    }
    e.parent = open.empty() ? -1 : open.back();
    elems.push_back(e);
    // An empty element never goes on the stack, so when it is the root it must set root_done here.
    if (!empty) open.push_back(static_cast<int>(elems.size()) - 1);
    else if (open.empty()) root_done = true;
  }
  if (!open.empty()) return why = "unclosed <" + elems[open.back()].name + ">", false;
  if (elems.empty()) return why = "no root", false;
  return true;
}

// xmllint's verdict where it is installed: 1 well-formed, 0 not, -1 absent.
inline int xmllint_verdict(const std::string& path) {
  // Probed first, since a missing xmllint would also exit non-zero and count as a rejection.
  if (system("command -v xmllint >/dev/null 2>&1") != 0) return -1;
  std::string cmd = "xmllint --noout '" + path + "' 2>/dev/null";
  return system(cmd.c_str()) == 0 ? 1 : 0;
}


// The pointers refer into elems, which must outlive them and not grow meanwhile.
inline std::vector<const xml_elem*> elems_named(const std::vector<xml_elem>& elems,
                                                const char* name) {
  std::vector<const xml_elem*> r;
  for (const xml_elem& e : elems)
    if (e.name == name) r.push_back(&e);
  return r;
}
