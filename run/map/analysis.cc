// What the hand-off map shows beyond its figures: the pairs grouped by what
// the topology says they share, the bands a group's times fall in (two
// bands in one L3 means the reported topology hides a boundary), and the
// pairs far from their band.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "run/map/analysis.h"
#include "mputil.h"

namespace {

// Where a notice says the CPUs of a group are: "two bands in one L3".
const char* const kShareWhere[KALTOR_MAP_NSHARES] = {"in one core", "in one L2", "in one L3",
                                                     "in one package", "between packages"};

// Two consecutive pair times (sorted) belong to different bands when the
// upper one is more than 1.5 times the lower one, and the gap is far above
// what a pair's own figure moves (six times the group's typical spread).
// So times within a factor of 1.5 of each other are never split: a
// virtual machine's fast pairs (45, 51, 61 ns here) stay one band however
// its host spreads them.
constexpr double kBandRatio = 1.5;
constexpr double kBandGapSpreads = 6.0;
// A cluster of fewer pairs than this is no band (a pair or two far off are
// outliers of the nearest band): at least 2, and a twentieth of the group.
int min_band_pairs(int pairs) { return std::max(2, pairs / 20); }
// A pair is an outlier when it is both more than this many deviations from
// the median of its band (the deviation is never taken below the group's
// typical spread, the resolution of a single pair's figure) and more than
// this share of the median away from it: a band whose pairs are all alike
// has a tiny deviation, and 10 to 25 ns from a median of 228 ns is no
// finding.
constexpr double kOutlierDeviations = 3.0;
constexpr double kOutlierShare = 0.25;

// How far apart two times are as a ratio (the larger over the smaller).
double ratio_apart(double a, double b) {
  return a > b ? a / std::max(b, 1e-9) : b / std::max(a, 1e-9);
}

const char* count_word(int k) {
  static const char* const kWords[] = {"no",   "one", "two",   "three", "four",
                                       "five", "six", "seven", "eight", "nine"};
  return k >= 0 && k < 10 ? kWords[k] : nullptr;
}

struct pair_value {
  int i, j;
  double ns, spread;
};

// A cluster of the sorted values [first, last).
struct cluster {
  int first, last;
  double median, mad;
};

cluster make_cluster(const std::vector<pair_value>& v, int first, int last) {
  std::vector<double> x;
  for (int k = first; k < last; k++) x.push_back(v[k].ns);
  cluster c{first, last, kaltor_map_median(x), 0};
  c.mad = kaltor_map_mad(x, c.median);
  return c;
}

// The CPUs the pairs of a band link, as the groups of CPUs joined through
// them ("among CPUs 0-3, and among 4-7"): in the fastest band, the CPUs
// that hand off fast among themselves.
std::string linked_cpus(const kaltor_map_matrix& m, const std::vector<pair_value>& v,
                        const cluster& c) {
  std::vector<int> parent(m.n);
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](int x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (int k = c.first; k < c.last; k++) parent[find(v[k].i)] = find(v[k].j);
  std::vector<std::vector<int>> parts(m.n);
  for (int i = 0; i < m.n; i++) parts[find(i)].push_back(m.cpu(i));
  std::vector<std::vector<int>> linked;
  for (auto& p : parts)
    if (p.size() >= 2) {
      std::sort(p.begin(), p.end());
      linked.push_back(p);
    }
  std::sort(linked.begin(), linked.end());
  std::string out;
  for (size_t k = 0; k < linked.size(); k++) {
    if (k == 8) {
      out += ", and more";
      break;
    }
    char list[256];
    kaltor_cpu_list_text(linked[k].data(), static_cast<int>(linked[k].size()), list, sizeof list);
    out += std::string(k == 0                   ? "among CPUs "
                       : k + 1 == linked.size() ? ", and among "
                                                : ", among ") +
           list;
  }
  return out;
}

// "two bands in one L3: 12 pairs near 50 ns (among CPUs 0-3, and among
// 4-7), 16 pairs near 228 ns"
std::string bands_notice(const kaltor_map_matrix& m, int share, const std::vector<pair_value>& v,
                         const std::vector<cluster>& bands) {
  char head[96];
  const char* word = count_word(static_cast<int>(bands.size()));
  if (word != nullptr)
    snprintf(head, sizeof head, "%s bands %s:", word, kShareWhere[share]);
  else
    snprintf(head, sizeof head, "%d bands %s:", static_cast<int>(bands.size()), kShareWhere[share]);
  std::string text = head;
  for (size_t b = 0; b < bands.size(); b++) {
    const cluster& c = bands[b];
    char part[160];
    snprintf(part, sizeof part, "%s %d pairs near %.0f ns", b ? "," : "", c.last - c.first,
             c.median);
    text += part;
    if (b == 0) {
      const std::string linked = linked_cpus(m, v, c);
      if (!linked.empty()) text += " (" + linked + ")";
    }
  }
  return text;
}

}  // namespace

kaltor_map_findings kaltor_map_analyse(const kaltor_map_matrix& m) {
  kaltor_map_findings f;
  std::vector<std::vector<pair_value>> by_share(KALTOR_MAP_NSHARES);
  for (int i = 0; i < m.n; i++)
    for (int j = i + 1; j < m.n; j++)
      if (std::isfinite(m.at(i, j)))
        by_share[kaltor_map_share_of(m.places[i], m.places[j])].push_back(
            {i, j, m.at(i, j), m.spread_at(i, j)});

  for (int share = 0; share < KALTOR_MAP_NSHARES; share++) {
    std::vector<pair_value>& v = by_share[share];
    if (v.empty()) continue;
    std::sort(v.begin(), v.end(), [](const pair_value& x, const pair_value& y) {
      return x.ns < y.ns || (x.ns == y.ns && (x.i < y.i || (x.i == y.i && x.j < y.j)));
    });
    const int n = static_cast<int>(v.size());
    std::vector<double> values, spreads;
    for (const pair_value& p : v) {
      values.push_back(p.ns);
      if (std::isfinite(p.spread)) spreads.push_back(p.spread);
    }
    kaltor_map_group g;
    g.share = share;
    g.pairs = n;
    g.median = kaltor_map_median(values);
    g.mad = kaltor_map_mad(values, g.median);
    g.typical_spread = spreads.empty() ? 0 : kaltor_map_median(spreads);

    // Clusters at the wide gaps; those big enough are the bands.
    std::vector<cluster> bands;
    int first = 0;
    for (int k = 1; k <= n; k++) {
      const bool gap = k == n || (v[k].ns > kBandRatio * v[k - 1].ns &&
                                  v[k].ns - v[k - 1].ns > kBandGapSpreads * g.typical_spread);
      if (!gap) continue;
      if (k - first >= min_band_pairs(n)) bands.push_back(make_cluster(v, first, k));
      first = k;
    }
    if (bands.empty()) bands.push_back(make_cluster(v, 0, n));
    for (const cluster& c : bands)
      g.bands.push_back({c.last - c.first, v[c.first].ns, v[c.last - 1].ns, c.median});

    // Each pair against the band it lies in, or the nearest one.
    for (int k = 0; k < n; k++) {
      const cluster* home = nullptr;
      for (const cluster& c : bands)
        if (k >= c.first && k < c.last) home = &c;
      if (home == nullptr)
        for (const cluster& c : bands)
          if (home == nullptr ||
              ratio_apart(v[k].ns, c.median) < ratio_apart(v[k].ns, home->median))
            home = &c;
      const double dev = std::max(home->mad, g.typical_spread);
      const double away = std::fabs(v[k].ns - home->median);
      if (away > kOutlierDeviations * dev && away > kOutlierShare * home->median)
        f.outliers.push_back({v[k].i, v[k].j, v[k].ns, share, home->median, dev});
    }
    if (bands.size() >= 2) f.notices.push_back(bands_notice(m, share, v, bands));
    f.groups.push_back(g);
  }
  std::sort(f.outliers.begin(), f.outliers.end(),
            [](const kaltor_map_outlier& x, const kaltor_map_outlier& y) {
              return x.i < y.i || (x.i == y.i && x.j < y.j);
            });
  return f;
}
