// The model the parts of the hand-off map share (model.h): the groups of
// pairs by what the topology says two CPUs share, the topology order, the
// matrix of one-way times, and the median and deviation every part uses.
#include "run/map/model.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "mp_xcall_lwp.h"

const char* const kaltor_map_share_names[KALTOR_MAP_NSHARES] = {
    "SMT siblings", "same L2", "same L3", "same package", "different packages"};
const char* const kaltor_map_order_names[2] = {"topology", "measured"};

namespace {

bool same(int x, int y) { return x >= 0 && x == y; }

// An unknown key sorts after the known ones of its level.
int order_key(int k) { return k >= 0 ? k : INT_MAX; }

}  // namespace

int kaltor_map_share_of(const platform_cpu_place& a, const platform_cpu_place& b) {
  if (same(a.core, b.core)) return KALTOR_MAP_SMT;
  if (same(a.l2, b.l2)) return KALTOR_MAP_L2;
  if (same(a.l3, b.l3)) return KALTOR_MAP_L3;
  if (same(a.package, b.package)) return KALTOR_MAP_PACKAGE;
  return KALTOR_MAP_APART;
}

void kaltor_map_topology_order(std::vector<platform_cpu_place>* places) {
  std::stable_sort(places->begin(), places->end(),
                   [](const platform_cpu_place& x, const platform_cpu_place& y) {
                     const int kx[5] = {order_key(x.package), order_key(x.l3), order_key(x.l2),
                                        order_key(x.core), x.cpu};
                     const int ky[5] = {order_key(y.package), order_key(y.l3), order_key(y.l2),
                                        order_key(y.core), y.cpu};
                     return std::lexicographical_compare(kx, kx + 5, ky, ky + 5);
                   });
}

void kaltor_map_matrix_init(kaltor_map_matrix* m, const std::vector<platform_cpu_place>& places) {
  m->n = static_cast<int>(places.size());
  m->places = places;
  const size_t cells = static_cast<size_t>(m->n) * m->n;
  m->ns.assign(cells, NAN);
  m->spread.assign(cells, NAN);
}

void kaltor_map_set(kaltor_map_matrix* m, int i, int j, double ns, double spread) {
  m->ns[static_cast<size_t>(i) * m->n + j] = m->ns[static_cast<size_t>(j) * m->n + i] = ns;
  m->spread[static_cast<size_t>(i) * m->n + j] = m->spread[static_cast<size_t>(j) * m->n + i] =
      spread;
}

int kaltor_map_pairs_measured(const kaltor_map_matrix& m) {
  int measured = 0;
  for (int i = 0; i < m.n; i++)
    for (int j = i + 1; j < m.n; j++) measured += std::isfinite(m.at(i, j)) ? 1 : 0;
  return measured;
}

double kaltor_map_median(std::vector<double> v) {
  if (v.empty()) return NAN;
  const size_t h = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + h, v.end());
  const double upper = v[h];
  if (v.size() % 2 != 0) return upper;
  const double lower = *std::max_element(v.begin(), v.begin() + h);
  return (lower + upper) / 2;
}

double kaltor_map_mad(const std::vector<double>& v, double median) {
  std::vector<double> d;
  d.reserve(v.size());
  for (double x : v) d.push_back(std::fabs(x - median));
  return kaltor_map_median(d);
}

std::vector<std::vector<kaltor_map_pair>> kaltor_map_rounds(int n, bool serial) {
  std::vector<std::vector<kaltor_map_pair>> rounds;
  if (n < 2) return rounds;
  std::vector<int> ids(n);
  for (int i = 0; i < n; i++) ids[i] = i;
  const int m = mp_xcall_sig_positions(n);
  std::vector<int> pos(m + 1);
  mp_xcall_sig_fill_positions(ids.data(), n, pos.data());
  std::vector<mp_xcall_pair> pairs(m / 2 + 1);
  // The odd stages of the signal method's schedule meet every pair once;
  // each even stage plays them the other way round and turns the circle.
  for (int q = 0; q < m - 1; q++) {
    const int k = mp_xcall_sig_stage(pos.data(), m, 2 * q + 1, pairs.data());
    std::vector<kaltor_map_pair> round;
    for (int i = 0; i < k; i++) round.push_back({pairs[i].master, pairs[i].slave});
    mp_xcall_sig_stage(pos.data(), m, 2 * q + 2, pairs.data());
    if (serial)
      for (const kaltor_map_pair& p : round) rounds.push_back({p});
    else
      rounds.push_back(round);
  }
  return rounds;
}
