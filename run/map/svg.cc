// The hand-off map as an SVG heat map, written by kaltor itself: CPUs in the
// matrix's order on both axes (topology or measured), a cell per ordered
// pair coloured by its one-way time, the boundaries of that order drawn over
// them (package and L3 in topology order; the blocks of the bands in
// measured order), outliers outlined, a colour scale with its legend in ns,
// the findings below, and the host and date in the title.
//
// The picture is laid out from what it holds: every text is placed from an
// estimate of the box it takes (its font size and length), so that no two
// texts, legend swatches or the matrix meet and none leaves the picture,
// for 2 CPUs as for 384 and for a long host name as for a short one.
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
// A CPU with itself (the diagonal): no pair, drawn as its legend entry is.
constexpr const char* kSelfFill = "#ffffff";
constexpr const char* kSelfStroke = "#8c8c8c";

// Cells carry their figures as hover text up to this many CPUs; beyond, the
// file would grow by half for text nobody hovers over.
constexpr int kTitledCells = 64;
// Outliers named below the picture; the text output names them all.
constexpr int kFootOutliers = 20;

// The box of a text, estimated from its font size and its length: a
// character at most kCharEm of the size wide (kBoldCharEm in bold), where
// DejaVu Sans, the first font named, has digits of 0.64 em and letters of
// about 0.55 em on average (0.64 and 0.60 at most as Chromium sets them); the
// line reaching kAscent of the size above its baseline and kDescent below
// it (0.94 and 0.27 there). tests/svg_boxes.py checks a picture with
// the same estimate.
constexpr double kCharEm = 0.65;
constexpr double kBoldCharEm = 0.72;
constexpr double kAscent = 0.95;
constexpr double kDescent = 0.3;

constexpr double kMargin = 10;
constexpr double kTitleSize = 16, kHeadSize = 12, kLabelSize = 10, kLegendSize = 11,
                 kFootSize = 11, kFigureSize = 10;
constexpr double kSwatch = 16;     // a legend swatch's side
constexpr double kSwatchGap = 6;   // between a swatch and its text
constexpr double kEntryStep = 24;  // from one legend entry to the next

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

// Characters of a UTF-8 text (continuation bytes do not count).
size_t chars(const std::string& s) {
  size_t k = 0;
  for (unsigned char c : s) k += (c & 0xC0) != 0x80 ? 1 : 0;
  return k;
}

double text_width(const std::string& s, double size, bool bold = false) {
  return static_cast<double>(chars(s)) * size * (bold ? kBoldCharEm : kCharEm);
}

// Sets a line whose box begins at *top: returns its baseline and moves *top
// below the box by gap.
double set_line(double* top, double size, double gap) {
  const double base = *top + kAscent * size;
  *top = base + kDescent * size + gap;
  return base;
}

// The baseline that centres a line of this size on y.
double centred(double y, double size) { return y + (kAscent - kDescent) / 2 * size; }

// A text element; anchor "start", "middle" or "end"; cls may be null.
std::string text_at(double x, double y, double size, const char* anchor, const std::string& text,
                    const char* cls = nullptr, bool bold = false, const char* fill = nullptr) {
  std::string s = fmt("<text x=\"%.1f\" y=\"%.1f\" font-size=\"%g\"", x, y, size);
  if (std::strcmp(anchor, "start") != 0) s += fmt(" text-anchor=\"%s\"", anchor);
  if (bold) s += " font-weight=\"bold\"";
  if (fill != nullptr) s += fmt(" fill=\"%s\"", fill);
  if (cls != nullptr) s += fmt(" class=\"%s\"", cls);
  return s + ">" + esc(text) + "</text>\n";
}

// The lines of a boundary: package (solid) and L3 (dashed), or the two
// coarsest band levels in measured order.
constexpr const char* kSolid = "stroke=\"#000000\" stroke-width=\"1.5\"";
constexpr const char* kDashed = "stroke=\"#555555\" stroke-width=\"1\" stroke-dasharray=\"4 3\"";

struct boundary {
  const char* style;
  std::string label;
  std::vector<int> at;  // matrix indices k where it runs between k - 1 and k
};

std::vector<boundary> boundaries(const kaltor_map_matrix& m) {
  std::vector<boundary> out;
  const int n = m.n;
  if (m.order == KALTOR_MAP_ORDER_MEASURED) {
    // The two coarsest levels that split the CPUs, coarsest solid.
    std::vector<const kaltor_map_block_level*> split;
    for (const kaltor_map_block_level& l : m.blocks) {
      bool apart = false;
      for (int i = 1; i < n && !apart; i++) apart = l.of[i] != l.of[0];
      if (apart) split.push_back(&l);
    }
    for (int k = 0; k < 2 && k < static_cast<int>(split.size()); k++) {
      const kaltor_map_block_level& l = *split[split.size() - 1 - k];
      boundary b{k == 0 ? kSolid : kDashed, fmt("blocks of pairs within %.0f ns", l.up_to_ns), {}};
      for (int i = 1; i < n; i++)
        if (l.of[i] != l.of[i - 1]) b.at.push_back(i);
      out.push_back(b);
    }
    return out;
  }
  boundary package{kSolid, "package boundary", {}}, l3{kDashed, "L3 boundary", {}};
  for (int k = 1; k < n; k++) {
    const platform_cpu_place& a = m.places[k - 1];
    const platform_cpu_place& b = m.places[k];
    if (a.package != b.package)
      package.at.push_back(k);
    else if (a.l3 != b.l3)
      l3.at.push_back(k);
  }
  out.push_back(package);
  out.push_back(l3);
  return out;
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

  // The head: title, the order of the axes, what a figure is.
  const bool measured_order = m.order == KALTOR_MAP_ORDER_MEASURED;
  const std::string title = std::string("kaltor hand-off map: ") + host + ", " + date;
  const std::string axes =
      measured_order
          ? fmt("%d CPUs in measured order on both axes: the CPUs the fastest bands join side "
                "by side, in blocks.",
                n)
          : fmt("%d CPUs in topology order (package, L3, core) on both axes.", n);
  const std::string how =
      fmt("One-way time of a cache line in ns: the median of %ld round trips a pair, halved%s.",
          m.round_trips, m.serial ? "; one pair at a time" : "");
  double top = kMargin;
  const double title_y = set_line(&top, kTitleSize, 5);
  const double axes_y = set_line(&top, kHeadSize, 3);
  const double how_y = set_line(&top, kHeadSize, 12);

  // The matrix, a label every so many CPUs so that labels never meet.
  const int cell = std::max(2, std::min(36, 560 / std::max(n, 1)));
  const int side = n * cell;
  double label_w = 0;
  for (int i = 0; i < n; i++)
    label_w = std::max(label_w, text_width(std::to_string(m.cpu(i)), kLabelSize));
  const int top_step = std::max(1, static_cast<int>(std::ceil((label_w + 3) / cell)));
  const int side_step = std::max(
      1, static_cast<int>(std::ceil(((kAscent + kDescent) * kLabelSize + 2) / cell)));
  const double label_y = set_line(&top, kLabelSize, 7);
  const double x0 = kMargin + label_w + 5, y0 = top;
  double matrix_bottom = y0 + side;
  for (int k = 0; k < n; k += side_step)
    matrix_bottom = std::max(matrix_bottom, y0 + k * cell + cell / 2.0 +
                                                (kAscent + kDescent) / 2 * kLabelSize);

  // The legend, right of the matrix and clear of its last top label.
  const double lx = x0 + side + std::max(24.0, label_w / 2 + 12);
  const double tx = lx + kSwatch + kSwatchGap;
  const int bar = std::max(160, std::min(side, 320));
  struct tick {
    double y;
    std::string text;
  };
  std::vector<tick> ticks;
  if (any) {
    const int k = hi > lo ? 5 : 1;
    for (int t = 0; t < k; t++) {
      const double q = k > 1 ? static_cast<double>(t) / (k - 1) : 0;
      const bool clipped_top = t == k - 1 && hi_all > hi;
      const bool clipped_low = t == 0 && lo_all < lo;
      ticks.push_back({y0 + bar - q * bar, fmt("%.0f%s", lo + q * (hi - lo),
                                               clipped_top   ? " and above"
                                               : clipped_low ? " and below"
                                                             : "")});
    }
  }
  const std::vector<boundary> lines = boundaries(m);
  struct entry {
    const char* key;
    std::string label;
    const char* line_style;  // a line swatch, or null for a square
  };
  std::vector<entry> entries = {
      {"outlier", fmt("outlier (%d)", static_cast<int>(f.outliers.size())), nullptr},
      {"unmeasured", "not measured", nullptr},
      {"self", "same CPU (no pair)", nullptr},
  };
  for (size_t k = 0; k < lines.size(); k++)
    entries.push_back({k == 0 ? "boundary-1" : "boundary-2", lines[k].label, lines[k].style});
  const double entries_y = y0 + bar + 18;
  const double legend_bottom = entries_y + (entries.size() - 1) * kEntryStep + kSwatch;
  double legend_w = text_width("ns", kLegendSize);
  for (const tick& t : ticks)
    legend_w = std::max(legend_w, kSwatch + kSwatchGap + text_width(t.text, kLegendSize));
  for (const entry& e : entries)
    legend_w = std::max(legend_w, kSwatch + kSwatchGap + text_width(e.label, kLegendSize));

  // The findings, below the matrix and the legend.
  std::vector<std::string> foot;
  for (const kaltor_map_group& g : f.groups)
    foot.push_back(fmt("%s: %d pairs, median %.1f ns, median absolute deviation %.1f ns, %d band%s",
                       kaltor_map_share_names[g.share], g.pairs, g.median, g.mad,
                       static_cast<int>(g.bands.size()), g.bands.size() == 1 ? "" : "s"));
  for (size_t k = 0; k < f.outliers.size(); k++) {
    if (k == static_cast<size_t>(kFootOutliers)) {
      foot.push_back(fmt("and %d more outliers (the text output names them all)",
                         static_cast<int>(f.outliers.size() - k)));
      break;
    }
    const kaltor_map_outlier& o = f.outliers[k];
    foot.push_back(fmt("outlier: CPUs %d and %d, %.1f ns (%s, band median %.1f ns)", m.cpu(o.i),
                       m.cpu(o.j), o.ns, kaltor_map_share_names[o.share], o.median));
  }
  for (const std::string& t : f.notices) foot.push_back(t);
  double foot_top = std::max(matrix_bottom, legend_bottom) + 20;
  std::vector<double> foot_y;
  for (size_t k = 0; k < foot.size(); k++) foot_y.push_back(set_line(&foot_top, kFootSize, 5));

  double width = std::max(lx + legend_w, x0 + side) + kMargin;
  for (const std::string* t : {&title, &axes, &how})
    width = std::max(width, 2 * kMargin + text_width(*t, t == &title ? kTitleSize : kHeadSize,
                                                     t == &title));
  for (const std::string& t : foot) width = std::max(width, 2 * kMargin + text_width(t, kFootSize));
  const int w = static_cast<int>(std::ceil(width));
  const int h = static_cast<int>(std::ceil(foot_top + kMargin));

  std::string s;
  s.reserve(static_cast<size_t>(n) * n * (n <= kTitledCells ? 160 : 96) + 8192);
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += fmt(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
      "font-family=\"DejaVu Sans, Arial, sans-serif\">\n",
      w, h, w, h);
  s += "<title>" + esc(title) + "</title>\n";
  s += fmt("<rect class=\"background\" width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", w, h);
  s += text_at(kMargin, title_y, kTitleSize, "start", title, "title", true);
  s += text_at(kMargin, axes_y, kHeadSize, "start", axes, "head", false, "#333");
  s += text_at(kMargin, how_y, kHeadSize, "start", how, "head", false, "#333");

  s += "<g class=\"labels\" fill=\"#333\">\n";
  for (int k = 0; k < n; k += top_step)
    s += text_at(x0 + k * cell + cell / 2.0, label_y, kLabelSize, "middle",
                 std::to_string(m.cpu(k)));
  for (int k = 0; k < n; k += side_step)
    s += text_at(x0 - 5, centred(y0 + k * cell + cell / 2.0, kLabelSize), kLabelSize, "end",
                 std::to_string(m.cpu(k)));
  s += "</g>\n";

  s += "<g class=\"cells\">\n";
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      const double x = x0 + j * cell, y = y0 + i * cell;
      if (i == j) {
        s += fmt(
            "<rect class=\"self\" x=\"%.1f\" y=\"%.1f\" width=\"%d\" height=\"%d\" fill=\"%s\" "
            "stroke=\"%s\" stroke-width=\"0.5\"/>\n",
            x, y, cell, cell, kSelfFill, kSelfStroke);
        continue;
      }
      const double v = m.at(i, j);
      const bool measured = std::isfinite(v);
      s += fmt(
          "<rect class=\"cell\" data-cpus=\"%d %d\" x=\"%.1f\" y=\"%.1f\" width=\"%d\" "
          "height=\"%d\" fill=\"%s\"%s",
          m.cpu(i), m.cpu(j), x, y, cell, cell, measured ? colour(level(v)).c_str() : kNotMeasured,
          measured ? "" : " data-measured=\"no\"");
      if (n <= kTitledCells) {
        s += "><title>";
        s += measured ? fmt("CPU %d and CPU %d: %.1f ns (spread %.1f ns)", m.cpu(i), m.cpu(j), v,
                            m.spread_at(i, j))
                      : fmt("CPU %d and CPU %d: not measured", m.cpu(i), m.cpu(j));
        s += "</title></rect>\n";
      } else {
        s += "/>\n";
      }
      // The figure in its cell where it fits there.
      const std::string figure = measured ? std::to_string(std::lround(v)) : "";
      if (measured && cell >= 30 && text_width(figure, kFigureSize) <= cell - 4)
        s += text_at(x + cell / 2.0, centred(y + cell / 2.0, kFigureSize), kFigureSize, "middle",
                     figure, "figure", false, level(v) > kLevels / 2 ? "#ffffff" : "#000000");
    }
  s += "</g>\n";

  s += "<g class=\"domains\" fill=\"none\">\n";
  for (const boundary& b : lines)
    for (int k : b.at) {
      const int at = k * cell;
      s += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" %s/>\n", x0 + at, y0,
               x0 + at, y0 + side, b.style);
      s += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" %s/>\n", x0, y0 + at,
               x0 + side, y0 + at, b.style);
    }
  s += "</g>\n";

  s += "<g class=\"outliers\" fill=\"none\">\n";
  const double sw = std::max(1.5, std::min(3.0, cell / 8.0));
  for (const kaltor_map_outlier& o : f.outliers)
    for (int half = 0; half < 2; half++) {
      const int i = half ? o.j : o.i, j = half ? o.i : o.j;
      const double x = x0 + j * cell, y = y0 + i * cell;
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

  // Legend: slow at the top, fast at the bottom, in ns; then one entry for
  // each other thing the picture draws, drawn as the picture draws it.
  s += "<g class=\"legend\" fill=\"#333\">\n";
  s += text_at(lx, label_y, kLegendSize, "start", "ns");
  const double step = static_cast<double>(bar) / kLevels;
  for (int q = 0; q < kLevels; q++)
    s += fmt("<rect class=\"scale\" x=\"%.1f\" y=\"%.2f\" width=\"%g\" height=\"%.2f\" "
             "fill=\"%s\"/>\n",
             lx, y0 + (kLevels - 1 - q) * step, kSwatch, q == 0 ? step : step + 0.5,
             colour(q).c_str());
  for (const tick& t : ticks) s += text_at(tx, centred(t.y, kLegendSize), kLegendSize, "start", t.text);
  for (size_t k = 0; k < entries.size(); k++) {
    const entry& e = entries[k];
    const double y = entries_y + k * kEntryStep;
    if (e.line_style != nullptr)
      s += fmt("<line class=\"swatch\" data-key=\"%s\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" "
               "y2=\"%.1f\" %s/>\n",
               e.key, lx, y + kSwatch / 2, lx + kSwatch, y + kSwatch / 2, e.line_style);
    else if (std::strcmp(e.key, "outlier") == 0)
      s += fmt("<rect class=\"swatch\" data-key=\"outlier\" x=\"%.1f\" y=\"%.1f\" width=\"%g\" "
               "height=\"%g\" fill=\"none\" stroke=\"%s\" stroke-width=\"2\"/>\n",
               lx + 1, y + 1, kSwatch - 2, kSwatch - 2, kOutlier);
    else if (std::strcmp(e.key, "unmeasured") == 0)
      s += fmt("<rect class=\"swatch\" data-key=\"unmeasured\" x=\"%.1f\" y=\"%.1f\" "
               "width=\"%g\" height=\"%g\" fill=\"%s\"/>\n",
               lx, y, kSwatch, kSwatch, kNotMeasured);
    else
      s += fmt("<rect class=\"swatch\" data-key=\"self\" x=\"%.1f\" y=\"%.1f\" width=\"%g\" "
               "height=\"%g\" fill=\"%s\" stroke=\"%s\" stroke-width=\"0.5\"/>\n",
               lx, y, kSwatch, kSwatch, kSelfFill, kSelfStroke);
    s += text_at(tx, centred(y + kSwatch / 2, kLegendSize), kLegendSize, "start", e.label);
  }
  s += "</g>\n";

  s += "<g class=\"findings\" fill=\"#333\">\n";
  for (size_t k = 0; k < foot.size(); k++)
    s += text_at(kMargin, foot_y[k], kFootSize, "start", foot[k]);
  s += "</g>\n</svg>\n";
  return s;
}
