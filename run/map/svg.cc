// The hand-off map as an SVG heat map, written by kaltor itself: CPUs in
// topology order on both axes, a cell per ordered pair coloured by its
// one-way time, the package and L3 boundaries of the topology drawn over
// them, outliers outlined, a colour scale with its legend in ns, and the
// host and date in the title.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "run/map/svg.h"

namespace {

// From fast to slow: viridis, light to dark (the fleet report uses the
// same scale, so a map reads the same in both).
constexpr unsigned char kScale[5][3] = {{0xfd, 0xe7, 0x25},
                                        {0x5e, 0xc9, 0x62},
                                        {0x21, 0x91, 0x8c},
                                        {0x3b, 0x52, 0x8b},
                                        {0x44, 0x01, 0x54}};
constexpr int kLevels = 64;
constexpr const char* kNotMeasured = "#e4e4e4";
constexpr const char* kOutlier = "#e4002b";

// Cells carry their figures as hover text up to this many CPUs; beyond, the
// file would grow by half for text nobody hovers over.
constexpr int kTitledCells = 64;

std::string colour(int level) {
  const double t = static_cast<double>(level) / (kLevels - 1) * 4;
  const int i = std::min(static_cast<int>(t), 3);
  const double f = t - i;
  char b[8];
  snprintf(b, sizeof b, "#%02x%02x%02x",
           static_cast<int>(std::lround(kScale[i][0] + (kScale[i + 1][0] - kScale[i][0]) * f)),
           static_cast<int>(std::lround(kScale[i][1] + (kScale[i + 1][1] - kScale[i][1]) * f)),
           static_cast<int>(std::lround(kScale[i][2] + (kScale[i + 1][2] - kScale[i][2]) * f)));
  return b;
}

// Text for XML content and attribute values.
std::string esc(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
  }
  return out;
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
  char b[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(b, sizeof b, format, ap);
  va_end(ap);
  return b;
}

}  // namespace

std::string kaltor_map_svg(const kaltor_map_matrix& m, const kaltor_map_findings& f,
                           const char* host, const char* date) {
  const int n = m.n;
  std::vector<char> marked(static_cast<size_t>(n) * n, 0);
  for (const kaltor_map_outlier& o : f.outliers)
    marked[static_cast<size_t>(o.i) * n + o.j] = marked[static_cast<size_t>(o.j) * n + o.i] = 1;
  // The scale spans the pairs that are not outliers, so that one slow pair
  // does not press every band into one colour; an outlier beyond it takes
  // the end colour (and its outline).
  double lo = INFINITY, hi = -INFINITY, lo_all = INFINITY, hi_all = -INFINITY;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      const double v = m.at(i, j);
      if (i == j || !std::isfinite(v)) continue;
      lo_all = std::min(lo_all, v);
      hi_all = std::max(hi_all, v);
      if (marked[static_cast<size_t>(i) * n + j]) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  if (!std::isfinite(lo)) lo = lo_all, hi = hi_all;
  const bool any = std::isfinite(lo);
  auto level = [&](double v) {
    if (!(hi > lo)) return 0;
    const long k = std::lround((v - lo) / (hi - lo) * (kLevels - 1));
    return static_cast<int>(std::max(0L, std::min(static_cast<long>(kLevels - 1), k)));
  };

  const int cell = std::max(2, std::min(36, 560 / std::max(n, 1)));
  const int side = n * cell;
  int widest = 1;
  for (int i = 0; i < n; i++)
    widest = std::max(widest, static_cast<int>(std::to_string(m.cpu(i)).size()));
  // A label every so many CPUs, so that labels do not touch.
  const int top_step = std::max(1, (7 * widest + 4 + cell - 1) / cell);
  const int side_step = std::max(1, (13 + cell - 1) / cell);
  const int x0 = 16 + 7 * widest, y0 = 84;
  const int lx = x0 + side + 28;  // the legend
  const int bar = std::max(160, std::min(side, 320));

  std::vector<std::string> foot;
  for (const kaltor_map_group& g : f.groups)
    foot.push_back(fmt("%s: %d pairs, median %.1f ns, median absolute deviation %.1f ns, %d band%s",
                       kaltor_map_share_names[g.share], g.pairs, g.median, g.mad,
                       static_cast<int>(g.bands.size()), g.bands.size() == 1 ? "" : "s"));
  for (const kaltor_map_outlier& o : f.outliers)
    foot.push_back(fmt("outlier: CPUs %d and %d, %.1f ns (%s, band median %.1f ns)", m.cpu(o.i),
                       m.cpu(o.j), o.ns, kaltor_map_share_names[o.share], o.median));
  for (const std::string& t : f.notices) foot.push_back(t);
  size_t longest = 0;
  for (const std::string& t : foot) longest = std::max(longest, t.size());
  const int width = std::max({lx + 150, 24 + static_cast<int>(longest) * 6, 640});
  const int foot_y = std::max(y0 + side, y0 + bar + 80) + 28;
  const int height = foot_y + static_cast<int>(foot.size()) * 16 + 12;

  const std::string title = std::string("kaltor hand-off map: ") + host + ", " + date;
  std::string s;
  s.reserve(static_cast<size_t>(n) * n * (n <= kTitledCells ? 160 : 96) + 8192);
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += fmt(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
      "font-family=\"DejaVu Sans, Arial, sans-serif\">\n",
      width, height, width, height);
  s += "<title>" + esc(title) + "</title>\n";
  s += fmt("<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", width, height);
  s += "<text x=\"8\" y=\"22\" font-size=\"16\" font-weight=\"bold\">" + esc(title) + "</text>\n";
  s +=
      fmt("<text x=\"8\" y=\"40\" font-size=\"12\" fill=\"#333\">%d CPUs in topology order "
          "(package, L3, core) on both axes.</text>\n",
          n);
  s +=
      fmt("<text x=\"8\" y=\"55\" font-size=\"12\" fill=\"#333\">One-way time of a cache "
          "line in ns: the median of %ld round trips a pair, halved%s.</text>\n",
          m.round_trips, m.serial ? "; one pair at a time" : "");

  s += "<g class=\"labels\" font-size=\"10\" fill=\"#333\">\n";
  for (int k = 0; k < n; k += top_step)
    s += fmt("<text x=\"%g\" y=\"%d\" text-anchor=\"middle\">%d</text>\n",
             x0 + k * cell + cell / 2.0, y0 - 6, m.cpu(k));
  for (int k = 0; k < n; k += side_step)
    s += fmt("<text x=\"%d\" y=\"%g\" text-anchor=\"end\" dominant-baseline=\"middle\">%d</text>\n",
             x0 - 5, y0 + k * cell + cell / 2.0, m.cpu(k));
  s += "</g>\n";

  s += "<g class=\"cells\">\n";
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      const int x = x0 + j * cell, y = y0 + i * cell;
      if (i == j) {
        s += fmt(
            "<rect class=\"self\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#ffffff\" "
            "stroke=\"#cccccc\" stroke-width=\"0.5\"/>\n",
            x, y, cell, cell);
        continue;
      }
      const double v = m.at(i, j);
      const bool measured = std::isfinite(v);
      s += fmt(
          "<rect class=\"cell\" data-cpus=\"%d %d\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" "
          "fill=\"%s\"",
          m.cpu(i), m.cpu(j), x, y, cell, cell, measured ? colour(level(v)).c_str() : kNotMeasured);
      if (n <= kTitledCells) {
        s += "><title>";
        s += measured ? fmt("CPU %d and CPU %d: %.1f ns (spread %.1f ns)", m.cpu(i), m.cpu(j), v,
                            m.spread_at(i, j))
                      : fmt("CPU %d and CPU %d: not measured", m.cpu(i), m.cpu(j));
        s += "</title></rect>\n";
      } else {
        s += "/>\n";
      }
      if (measured && cell >= 30)
        s +=
            fmt("<text x=\"%g\" y=\"%g\" font-size=\"10\" text-anchor=\"middle\" "
                "dominant-baseline=\"middle\" fill=\"%s\">%ld</text>\n",
                x + cell / 2.0, y + cell / 2.0, level(v) > kLevels / 2 ? "#ffffff" : "#000000",
                std::lround(v));
    }
  s += "</g>\n";

  // Where the topology changes package (solid) or L3 (dashed) along the order.
  s += "<g class=\"domains\" fill=\"none\">\n";
  for (int k = 1; k < n; k++) {
    const platform_cpu_place& a = m.places[k - 1];
    const platform_cpu_place& b = m.places[k];
    const bool package = a.package != b.package;
    if (!package && a.l3 == b.l3) continue;
    const char* style = package ? "stroke=\"#000000\" stroke-width=\"1.5\""
                                : "stroke=\"#555555\" stroke-width=\"1\" stroke-dasharray=\"4 3\"";
    const int at = k * cell;
    s += fmt("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" %s/>\n", x0 + at, y0, x0 + at,
             y0 + side, style);
    s += fmt("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" %s/>\n", x0, y0 + at, x0 + side,
             y0 + at, style);
  }
  s += "</g>\n";

  s += "<g class=\"outliers\" fill=\"none\">\n";
  const double sw = std::max(1.5, std::min(3.0, cell / 8.0));
  for (const kaltor_map_outlier& o : f.outliers)
    for (int half = 0; half < 2; half++) {
      const int i = half ? o.j : o.i, j = half ? o.i : o.j;
      const int x = x0 + j * cell, y = y0 + i * cell;
      if (cell >= 8)
        s +=
            fmt("<rect class=\"outlier\" data-cpus=\"%d %d\" x=\"%g\" y=\"%g\" width=\"%g\" "
                "height=\"%g\" stroke=\"%s\" stroke-width=\"%g\"/>\n",
                m.cpu(i), m.cpu(j), x + sw / 2, y + sw / 2, cell - sw, cell - sw, kOutlier, sw);
      else  // an outline would be lost in so small a cell: a ring round it
        s +=
            fmt("<circle class=\"outlier\" data-cpus=\"%d %d\" cx=\"%g\" cy=\"%g\" r=\"6\" "
                "stroke=\"%s\" stroke-width=\"2\"/>\n",
                m.cpu(i), m.cpu(j), x + cell / 2.0, y + cell / 2.0, kOutlier);
    }
  s += "</g>\n";

  // Legend: slow at the top, fast at the bottom, in ns.
  s += "<g class=\"legend\" font-size=\"11\" fill=\"#333\">\n";
  s += fmt("<text x=\"%d\" y=\"%d\">ns</text>\n", lx, y0 - 8);
  const double h = static_cast<double>(bar) / kLevels;
  for (int q = 0; q < kLevels; q++)
    s += fmt("<rect x=\"%d\" y=\"%.2f\" width=\"16\" height=\"%.2f\" fill=\"%s\"/>\n", lx,
             y0 + (kLevels - 1 - q) * h, h + 0.5, colour(q).c_str());
  if (any) {
    const int ticks = hi > lo ? 5 : 1;
    for (int t = 0; t < ticks; t++) {
      const double q = ticks > 1 ? static_cast<double>(t) / (ticks - 1) : 0;
      const bool clipped_top = t == ticks - 1 && hi_all > hi;
      const bool clipped_low = t == 0 && lo_all < lo;
      s += fmt("<text x=\"%d\" y=\"%.1f\" dominant-baseline=\"middle\">%.0f%s</text>\n", lx + 22,
               y0 + bar - q * bar, lo + q * (hi - lo),
               clipped_top   ? " and above"
               : clipped_low ? " and below"
                             : "");
    }
  }
  const int ly = y0 + bar + 24;
  s +=
      fmt("<rect x=\"%d\" y=\"%d\" width=\"16\" height=\"16\" fill=\"none\" stroke=\"%s\" "
          "stroke-width=\"2\"/><text x=\"%d\" y=\"%d\">outlier (%d)</text>\n",
          lx, ly, kOutlier, lx + 22, ly + 12, static_cast<int>(f.outliers.size()));
  s +=
      fmt("<rect x=\"%d\" y=\"%d\" width=\"16\" height=\"16\" fill=\"%s\"/><text x=\"%d\" "
          "y=\"%d\">not measured</text>\n",
          lx, ly + 24, kNotMeasured, lx + 22, ly + 36);
  s += fmt(
      "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#000\" stroke-width=\"1.5\"/><text "
      "x=\"%d\" y=\"%d\">package boundary</text>\n",
      lx, ly + 56, lx + 16, ly + 56, lx + 22, ly + 60);
  s +=
      fmt("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#555\" stroke-dasharray=\"4 "
          "3\"/><text "
          "x=\"%d\" y=\"%d\">L3 boundary</text>\n",
          lx, ly + 76, lx + 16, ly + 76, lx + 22, ly + 80);
  s += "</g>\n";

  s += "<g class=\"findings\" font-size=\"11\" fill=\"#333\">\n";
  for (size_t k = 0; k < foot.size(); k++)
    s += fmt("<text x=\"8\" y=\"%d\">", foot_y + static_cast<int>(k) * 16) + esc(foot[k]) +
         "</text>\n";
  s += "</g>\n</svg>\n";
  return s;
}
