// Greedy chain concatenation: raw sharp edges -> fewer, longer straight
// segments. Chains grow through the edge graph while each turn stays below
// the angle threshold; each chain is then cut into straight pieces.
#include <algorithm>
#include <cmath>
#include <deque>

#include "fitting.hpp"

namespace orvo::rimpost::fitting {
namespace {

// Vertices that still have a free edge, as an order-statistic set over the
// vertex numbers (a Fenwick tree of 0/1 counts): the k-th member in
// ascending order is found in O(log K), so each seed draw stays cheap.
class AvailableSet {
 public:
  explicit AvailableSet(std::size_t n) : tree_(n + 1, 0), member_(n, 0) {
    while ((std::size_t{1} << log_) <= n) ++log_;
  }
  void insert(std::size_t v) {
    if (member_[v]) return;
    member_[v] = 1;
    ++size_;
    for (std::size_t i = v + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
  }
  void erase(std::size_t v) {
    if (!member_[v]) return;
    member_[v] = 0;
    --size_;
    for (std::size_t i = v + 1; i < tree_.size(); i += i & (~i + 1)) --tree_[i];
  }
  std::size_t size() const { return size_; }
  // The k-th smallest member, k in [0, size()).
  std::size_t nth(std::size_t k) const {
    std::size_t pos = 0;
    for (int b = log_; b >= 0; --b) {
      std::size_t next = pos + (std::size_t{1} << b);
      if (next < tree_.size() && tree_[next] <= k) {
        pos = next;
        k -= tree_[next];
      }
    }
    return pos;  // 0-based vertex number
  }

 private:
  std::vector<std::size_t> tree_;
  std::vector<char> member_;
  std::size_t size_ = 0;
  int log_ = 0;
};

template <typename T>
struct Graph {
  const T* v;
  std::vector<std::vector<std::int64_t>> adj;  // ascending neighbour numbers over free edges
  AvailableSet available;

  Graph(const T* vertices, std::size_t k) : v(vertices), adj(k), available(k) {}

  std::array<T, 3> at(std::int64_t i) const { return {v[3 * i], v[3 * i + 1], v[3 * i + 2]}; }

  void use_edge(std::int64_t a, std::int64_t b) {
    auto drop = [&](std::int64_t from, std::int64_t to) {
      auto& n = adj[from];
      n.erase(std::lower_bound(n.begin(), n.end(), to));
      if (n.empty()) available.erase(static_cast<std::size_t>(from));
    };
    drop(a, b);
    drop(b, a);
  }
};

template <typename T>
std::array<T, 3> unit(const std::array<T, 3>& from, const std::array<T, 3>& to) {
  std::array<T, 3> d{to[0] - from[0], to[1] - from[1], to[2] - from[2]};
  T n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  return {d[0] / n, d[1] / n, d[2] / n};
}

template <typename T>
T dot(const std::array<T, 3>& a, const std::array<T, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// First neighbour q of `end` (ascending order) whose edge continues the chain
// with a turn below the threshold; `outward(q)` is the unit vector of the
// candidate edge oriented along the chain, `dir` the chain's direction there.
template <typename T, typename Outward>
std::int64_t first_qualifying(const Graph<T>& g, std::int64_t end, const std::array<T, 3>& dir, double cos_threshold,
                              Outward outward) {
  for (std::int64_t q : g.adj[end])
    if (static_cast<double>(dot(outward(q), dir)) > cos_threshold) return q;
  return -1;
}

// Greatest distance of chain[first..last] from the line through the two
// ends; 0 when the ends coincide.
template <typename T>
T max_distance_to_line(const Graph<T>& g, const std::vector<std::int64_t>& chain, std::size_t first, std::size_t last) {
  auto a = g.at(chain[first]);
  auto b = g.at(chain[last]);
  std::array<T, 3> ab{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  T chord = std::sqrt(ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2]);
  if (chord == T(0)) return T(0);
  T worst = T(0);
  for (std::size_t i = first; i <= last; ++i) {
    auto p = g.at(chain[i]);
    std::array<T, 3> pa{p[0] - a[0], p[1] - a[1], p[2] - a[2]};
    std::array<T, 3> pb{p[0] - b[0], p[1] - b[1], p[2] - b[2]};
    std::array<T, 3> c{pa[1] * pb[2] - pa[2] * pb[1], pa[2] * pb[0] - pa[0] * pb[2], pa[0] * pb[1] - pa[1] * pb[0]};
    T d = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) / chord;
    if (d > worst || std::isnan(d)) worst = d;
  }
  return worst;
}

// Cuts an open chain into straight pieces, from its last vertex backwards.
// A tail whose two ends are the same vertex is never taken as a piece: its
// row would have no length.
template <typename T>
void split_chain(const Graph<T>& g, std::vector<std::int64_t> chain, T thresh, std::size_t min_points,
                 std::vector<Row>& out) {
  while (chain.size() >= min_points) {
    const std::size_t last = chain.size() - 1;
    std::size_t i = 0;
    bool straight = false;
    for (; i < last; ++i) {
      if (chain[i] == chain[last]) continue;
      if (max_distance_to_line(g, chain, i, last) < thresh) {
        straight = true;
        break;
      }
    }
    if (!straight) i = last - 1;
    if (last + 1 - i >= min_points) {
      auto a = g.at(chain[i]);
      auto b = g.at(chain[last]);
      out.push_back({static_cast<float>(a[0]), static_cast<float>(a[1]), static_cast<float>(a[2]),
                     static_cast<float>(b[0]), static_cast<float>(b[1]), static_cast<float>(b[2])});
    }
    chain.resize(i + 1);
  }
}

}  // namespace

template <typename T>
std::vector<Row> greedy_concat(const T* vertices, std::size_t num_vertices, const std::int64_t* pairs,
                               std::size_t num_pairs, double cos_adjacent_threshold, double point_distance_threshold,
                               std::int64_t min_points, const std::function<std::size_t(std::size_t)>& draw) {
  Graph<T> g(vertices, num_vertices);
  for (std::size_t j = 0; j < num_pairs; ++j) {
    std::int64_t u = pairs[2 * j], w = pairs[2 * j + 1];
    if (u == w) continue;
    g.adj[u].push_back(w);
    g.adj[w].push_back(u);
  }
  for (std::size_t k = 0; k < num_vertices; ++k) {
    auto& n = g.adj[k];
    std::sort(n.begin(), n.end());
    n.erase(std::unique(n.begin(), n.end()), n.end());  // a repeated edge is one edge
    if (!n.empty()) g.available.insert(k);
  }
  const double cos_threshold = cos_adjacent_threshold;
  // A straight piece needs two vertices at least; a smaller setting means two.
  const std::size_t min_pts = static_cast<std::size_t>(std::max<std::int64_t>(min_points, 2));
  const T thresh = static_cast<T>(point_distance_threshold);

  std::vector<Row> out;
  while (g.available.size() > 0) {
    std::int64_t s = static_cast<std::int64_t>(g.available.nth(draw(g.available.size())));
    std::int64_t t = g.adj[s].front();
    std::deque<std::int64_t> chain{s, t};
    g.use_edge(s, t);
    for (bool extended = true; extended;) {
      extended = false;
      std::int64_t a = chain.front();
      if (!g.adj[a].empty()) {
        auto va = g.at(a);
        auto dir = unit(va, g.at(chain[1]));
        std::int64_t q = first_qualifying(g, a, dir, cos_threshold, [&](std::int64_t q) { return unit(g.at(q), va); });
        if (q >= 0) {
          chain.push_front(q);
          g.use_edge(a, q);
          extended = true;
        }
      }
      std::int64_t e = chain.back();
      if (!g.adj[e].empty()) {
        auto ve = g.at(e);
        auto dir = unit(g.at(chain[chain.size() - 2]), ve);
        std::int64_t q = first_qualifying(g, e, dir, cos_threshold, [&](std::int64_t q) { return unit(ve, g.at(q)); });
        if (q >= 0) {
          chain.push_back(q);
          g.use_edge(e, q);
          extended = true;
        }
      }
    }
    std::vector<std::int64_t> v_set(chain.begin(), chain.end());
    if (v_set.front() == v_set.back()) {
      // A closed chain has no chord: open it at the vertex farthest from its
      // start and cut each half on its own, the later half first.
      auto origin = g.at(v_set.front());
      std::size_t far = 1;
      T best = T(-1);
      for (std::size_t i = 1; i + 1 < v_set.size(); ++i) {
        auto p = g.at(v_set[i]);
        T d = (p[0] - origin[0]) * (p[0] - origin[0]) + (p[1] - origin[1]) * (p[1] - origin[1]) +
              (p[2] - origin[2]) * (p[2] - origin[2]);
        if (d > best) best = d, far = i;
      }
      split_chain(g, std::vector<std::int64_t>(v_set.begin() + far, v_set.end()), thresh, min_pts, out);
      split_chain(g, std::vector<std::int64_t>(v_set.begin(), v_set.begin() + far + 1), thresh, min_pts, out);
    } else {
      split_chain(g, std::move(v_set), thresh, min_pts, out);
    }
  }
  return out;
}

template std::vector<Row> greedy_concat<float>(const float*, std::size_t, const std::int64_t*, std::size_t, double,
                                               double, std::int64_t, const std::function<std::size_t(std::size_t)>&);
template std::vector<Row> greedy_concat<double>(const double*, std::size_t, const std::int64_t*, std::size_t, double,
                                                double, std::int64_t, const std::function<std::size_t(std::size_t)>&);

}  // namespace orvo::rimpost::fitting
