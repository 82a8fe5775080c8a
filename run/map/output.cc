// The hand-off map as report lines (the matrix in its order, topology or
// measured, the groups, outliers and notices) and as the map record of -j.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "run/map/output.h"
#include "kaltor_msg.h"
#include "zeltest.h"

namespace {

// Columns of the text matrix a block: a line of 128 values stays well
// within a report line, and a wider machine gets its matrix in blocks.
constexpr int kColumnsPerBlock = 128;

// Counts the decimal digits without the sign: 0 and 9 give 1, 10 gives 2, -128 gives 3. A caller
// that prints negative values has to add a column itself.
int digits(long v) {
  int d = 1;
  for (v = v < 0 ? -v : v; v >= 10; v /= 10) d++;
  return d;
}

// JSON has no NaN or infinity, so a value that isn't finite becomes null, and the arrays keep
// their length and positions. Others get one decimal: 41.27 is written as 41.3.
void append_number(std::string* out, double v) {
  if (!std::isfinite(v)) {
    *out += "null";
    return;
  }
  char b[32];
  snprintf(b, sizeof b, "%.1f", v);
  *out += b;
}

std::string json_string(const char* text) {
  std::string buf(6 * strlen(text) + 3, '\0');
  size_t used = 0;
  // A failed quoting still yields a valid JSON string, so the record around it stays parseable.
  if (!zel_json_quote(buf.data(), buf.size(), &used, text)) return "\"\"";
  buf.resize(used);
  return buf;
}

}  // namespace

void kaltor_map_print(const kaltor_map_matrix& m, const kaltor_map_findings& f) {
  const int n = m.n;
  // Stays 0 when nothing is measured, which leaves the column width to its minimum and the CPU
  // numbers.
  double top = 0;
  int widest_cpu = 0;
  for (int i = 0; i < n; i++) {
    widest_cpu = std::max(widest_cpu, m.cpu(i));
    for (int j = 0; j < n; j++)
      if (std::isfinite(m.at(i, j))) top = std::max(top, m.at(i, j));
  }
  // Rounded before its digits are counted, because the cells print rounded values: 999.6 needs
  // four columns, not three. The 1 added is the space between columns; with a top of 412.6 and a
  // highest CPU of 1023, w is 5.
  const int w = std::max({3, digits(static_cast<long>(std::lround(top))), digits(widest_cpu)}) + 1;
  // At least 3, the length of the heading "CPU".
  const int label = std::max(3, digits(widest_cpu));
  // Each block repeats the heading and all n rows for its own columns: 300 CPUs give columns
  // 0-127, 128-255 and 256-299.
  for (int c0 = 0; c0 < n; c0 += kColumnsPerBlock) {
    const int c1 = std::min(n, c0 + kColumnsPerBlock);
    std::string line;
    char cell[32];
    snprintf(cell, sizeof cell, "%*s |", label, "CPU");
    line = cell;
    for (int j = c0; j < c1; j++) {
      snprintf(cell, sizeof cell, "%*d", w, m.cpu(j));
      line += cell;
    }
    zel_message(0, ZEL_INFO, test_name, MSG_MAP_ROW, line.c_str());
    for (int i = 0; i < n; i++) {
      snprintf(cell, sizeof cell, "%*d |", label, m.cpu(i));
      line = cell;
      for (int j = c0; j < c1; j++) {
        const double v = m.at(i, j);
        // The diagonal is tested first, so it shows "-" whatever the matrix holds there; the
        // finite test must come before lround, which has no defined result for NaN.
        if (i == j)
          snprintf(cell, sizeof cell, "%*s", w, "-");
        else if (!std::isfinite(v))
          snprintf(cell, sizeof cell, "%*s", w, "?");
        else
          snprintf(cell, sizeof cell, "%*ld", w, std::lround(v));
        line += cell;
      }
      zel_message(0, ZEL_INFO, test_name, MSG_MAP_ROW, line.c_str());
    }
  }
  for (const kaltor_map_group& g : f.groups)
    zel_message(0, ZEL_INFO, test_name, MSG_MAP_GROUP, kaltor_map_share_names[g.share], g.pairs,
                g.median, g.mad, static_cast<int>(g.bands.size()));
  // o.i and o.j are indices into m, not CPU numbers, so f must belong to m in its present order;
  // after a reordering, older findings would name other CPUs.
  for (const kaltor_map_outlier& o : f.outliers)
    zel_message(0, ZEL_NOTICE, test_name, MSG_MAP_OUTLIER, m.cpu(o.i), m.cpu(o.j), o.ns,
                kaltor_map_share_names[o.share], o.median, std::fabs(o.ns - o.median), o.mad);
  for (const std::string& t : f.notices)
    zel_message(0, ZEL_NOTICE, test_name, MSG_MAP_BANDS, t.c_str());
}

// Position k here names row k and column k of both matrices in the record.
std::string kaltor_map_json_cpus(const kaltor_map_matrix& m) {
  std::string out = "[";
  for (int i = 0; i < m.n; i++) out += (i ? "," : "") + std::to_string(m.cpu(i));
  return out + "]";
}

std::string kaltor_map_json_matrix(const kaltor_map_matrix& m, bool spread) {
  std::string out;
  // About seven characters a value, as in "123.4,"; only a starting size, since the string grows
  // if needed. The cast comes first so that the product is computed in size_t.
  out.reserve(static_cast<size_t>(m.n) * m.n * 7 + 16);
  out += '[';
  for (int i = 0; i < m.n; i++) {
    out += i ? ",[" : "[";
    for (int j = 0; j < m.n; j++) {
      if (j) out += ',';
      append_number(&out, i == j ? NAN : spread ? m.spread_at(i, j) : m.at(i, j));
    }
    out += ']';
  }
  return out + "]";
}

std::string kaltor_map_json_groups(const kaltor_map_findings& f) {
  std::string out = "[";
  for (size_t k = 0; k < f.groups.size(); k++) {
    const kaltor_map_group& g = f.groups[k];
    out += k ? ",{\"name\":" : "{\"name\":";
    out += json_string(kaltor_map_share_names[g.share]);
    out += ",\"pairs\":" + std::to_string(g.pairs) + ",\"median_ns\":";
    append_number(&out, g.median);
    out += ",\"mad_ns\":";
    append_number(&out, g.mad);
    out += ",\"bands\":" + std::to_string(g.bands.size()) + "}";
  }
  return out + "]";
}

std::string kaltor_map_json_outliers(const kaltor_map_matrix& m, const kaltor_map_findings& f) {
  std::string out = "[";
  for (size_t k = 0; k < f.outliers.size(); k++) {
    const kaltor_map_outlier& o = f.outliers[k];
    // Looked up by share, and null if no group matches. The text report gives o.median instead, so
    // the two figures can differ.
    double group_median = NAN;
    for (const kaltor_map_group& g : f.groups)
      if (g.share == o.share) group_median = g.median;
    out += k ? ",{\"cpus\":[" : "{\"cpus\":[";
    out += std::to_string(m.cpu(o.i)) + "," + std::to_string(m.cpu(o.j)) + "],\"ns\":";
    append_number(&out, o.ns);
    out += ",\"group\":" + json_string(kaltor_map_share_names[o.share]) + ",\"group_median_ns\":";
    append_number(&out, group_median);
    out += "}";
  }
  return out + "]";
}

std::string kaltor_map_json_notices(const kaltor_map_findings& f) {
  std::string out = "[";
  for (size_t k = 0; k < f.notices.size(); k++)
    out += (k ? "," : "") + json_string(f.notices[k].c_str());
  return out + "]";
}

void kaltor_map_write_record(const kaltor_map_matrix& m, const kaltor_map_findings& f,
                             const char* host) {
  if (!zel_json_output()) return;
  // The fields below keep bare pointers into these strings, so they must be named locals that live
  // until the write is done.
  const std::string cpus = kaltor_map_json_cpus(m);
  const std::string ns = kaltor_map_json_matrix(m, false);
  const std::string spread = kaltor_map_json_matrix(m, true);
  const std::string groups = kaltor_map_json_groups(f);
  const std::string outliers = kaltor_map_json_outliers(m, f);
  const std::string notices = kaltor_map_json_notices(f);
  // The texts built above are already JSON and go in as such, while host and order are plain
  // strings. "pairs" counts unordered pairs: 8 CPUs give 28.
  const zel_field fields[] = {
      {"host", ZEL_FIELD_STRING, host, 0, 0},
      {"cpus", ZEL_FIELD_JSON, cpus.c_str(), 0, 0},
      {"pairs_measured", ZEL_FIELD_INT, nullptr, kaltor_map_pairs_measured(m), 0},
      {"pairs", ZEL_FIELD_INT, nullptr, static_cast<long long>(m.n) * (m.n - 1) / 2, 0},
      {"ns", ZEL_FIELD_JSON, ns.c_str(), 0, 0},
      {"spread_ns", ZEL_FIELD_JSON, spread.c_str(), 0, 0},
      {"groups", ZEL_FIELD_JSON, groups.c_str(), 0, 0},
      {"outliers", ZEL_FIELD_JSON, outliers.c_str(), 0, 0},
      {"notices", ZEL_FIELD_JSON, notices.c_str(), 0, 0},
      {"order", ZEL_FIELD_STRING, kaltor_map_order_names[m.order], 0, 0},
  };
  zel_write_fields_whole("map", fields, static_cast<int>(sizeof fields / sizeof fields[0]));
}
