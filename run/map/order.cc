// The map in measured order: the bands of each group are the times a line
// takes between CPUs that share something the topology may not say (a host
// core's L3 behind a virtual machine's single one). Joining the CPUs of
// each band's pairs, fastest band first, gives nested blocks; the CPUs laid
// out block by block put each band on the diagonal as a square.
#include "run/map/order.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

// The band of group g that holds time ns, or null.
const kaltor_map_band* band_of(const kaltor_map_group& g, double ns) {
  for (const kaltor_map_band& b : g.bands)
    if (ns >= b.lo && ns <= b.hi) return &b;
  return nullptr;
}

int find(std::vector<int>& parent, int x) {
  while (parent[x] != x) x = parent[x] = parent[parent[x]];
  return x;
}

}  // namespace

std::vector<kaltor_map_block_level> kaltor_map_band_levels(const kaltor_map_matrix& m,
                                                           const kaltor_map_findings& f) {
  const int n = m.n;
  std::vector<char> outlier(static_cast<size_t>(n) * n, 0);
  for (const kaltor_map_outlier& o : f.outliers) outlier[static_cast<size_t>(o.i) * n + o.j] = 1;
  // Each pair of a band, with the band's slowest time: the level it joins at.
  struct join {
    double level;
    int i, j;
  };
  std::vector<join> joins;
  for (int i = 0; i < n; i++)
    for (int j = i + 1; j < n; j++) {
      const double ns = m.at(i, j);
      if (!std::isfinite(ns) || outlier[static_cast<size_t>(i) * n + j]) continue;
      const int share = kaltor_map_share_of(m.places[i], m.places[j]);
      for (const kaltor_map_group& g : f.groups)
        if (g.share == share)
          if (const kaltor_map_band* b = band_of(g, ns)) joins.push_back({b->hi, i, j});
    }
  std::sort(joins.begin(), joins.end(),
            [](const join& a, const join& b) { return a.level < b.level; });

  std::vector<kaltor_map_block_level> levels;
  std::vector<int> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  for (size_t k = 0; k < joins.size();) {
    const double level = joins[k].level;
    for (; k < joins.size() && joins[k].level == level; k++) {
      const int a = find(parent, joins[k].i), b = find(parent, joins[k].j);
      if (a != b) parent[std::max(a, b)] = std::min(a, b);  // a block is named by its first index
    }
    kaltor_map_block_level l{level, std::vector<int>(n)};
    for (int i = 0; i < n; i++) l.of[i] = find(parent, i);
    // A level that splits the CPUs as the one below does adds nothing.
    if (!levels.empty() && levels.back().of == l.of) continue;
    levels.push_back(l);
  }
  return levels;
}

std::vector<int> kaltor_map_measured_order(const std::vector<kaltor_map_block_level>& levels,
                                           int n) {
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Blocks are numbered by their first index and every finer block lies in
  // one coarser block, so sorting by the blocks, coarsest first, keeps each
  // block of every level together.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    for (size_t k = levels.size(); k-- > 0;)
      if (levels[k].of[a] != levels[k].of[b]) return levels[k].of[a] < levels[k].of[b];
    return a < b;
  });
  return order;
}

kaltor_map_matrix kaltor_map_reordered(const kaltor_map_matrix& m, const std::vector<int>& order) {
  std::vector<platform_cpu_place> places;
  for (int k : order) places.push_back(m.places[k]);
  kaltor_map_matrix r = m;
  kaltor_map_matrix_init(&r, places);
  const int n = m.n;
  for (int a = 0; a < n; a++)
    for (int b = a + 1; b < n; b++)
      kaltor_map_set(&r, a, b, m.at(order[a], order[b]), m.spread_at(order[a], order[b]));
  // The blocks keep their names: the first new index of each.
  for (kaltor_map_block_level& l : r.blocks) {
    std::vector<int> first(n, -1), of(n);
    for (int a = 0; a < n; a++) {
      int& f = first[l.of[order[a]]];
      if (f < 0) f = a;
      of[a] = f;
    }
    l.of = of;
  }
  return r;
}

kaltor_map_matrix kaltor_map_in_measured_order(const kaltor_map_matrix& m,
                                               const kaltor_map_findings& f) {
  kaltor_map_matrix with = m;
  with.blocks = kaltor_map_band_levels(m, f);
  kaltor_map_matrix r = kaltor_map_reordered(with, kaltor_map_measured_order(with.blocks, m.n));
  r.order = KALTOR_MAP_ORDER_MEASURED;
  return r;
}
