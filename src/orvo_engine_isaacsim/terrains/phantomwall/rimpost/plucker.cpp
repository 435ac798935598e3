// Collinear merging in Plucker coordinates: edges on one carrier line are
// swept along it, and the stretches covered by exactly one edge are joined
// into longer segments.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fitting.hpp"

namespace orvo::rimpost::fitting {
namespace {

using Vec = std::array<double, 3>;
using Key = std::array<double, 6>;

// x rounded to 6 decimal places, ties to even: adding and taking away 2^52
// leaves the nearest integer in the default rounding mode (and needs no libm).
double round6(double x) {
  constexpr double kShift = 4503599627370496.0;  // 2^52
  double scaled = x * 1e6;
  double magnitude = std::fabs(scaled);
  if (!(magnitude < kShift)) return x;  // already whole, or not a number
  double rounded = (magnitude + kShift) - kShift;
  return std::copysign(rounded, scaled) / 1e6;
}

// Line keys compare as numbers: -0 equals 0, and a key holding NaN equals
// nothing (such an edge has no direction and forms a group of its own).
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::size_t h = 0;
    for (double x : k) {
      if (x == 0.0) x = 0.0;
      std::uint64_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      h ^= std::hash<std::uint64_t>{}(bits) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
  }
};

bool has_nan(const Key& k) {
  return std::any_of(k.begin(), k.end(), [](double x) { return std::isnan(x); });
}

double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The edges with their unit directions, grouped by carrier line in order of
// first appearance. The key index lives as long as the groups: its nodes
// freed before the sweep slow the sweep's own allocations by about a tenth.
struct Lines {
  std::vector<Vec> p0, p1, dir;
  std::vector<std::vector<std::size_t>> groups;
  std::unordered_map<Key, std::size_t, KeyHash> index;
};

Lines group_by_line(const double* rows, std::size_t num_rows) {
  Lines lines;
  lines.p0.resize(num_rows);
  lines.p1.resize(num_rows);
  lines.dir.resize(num_rows);
  auto& index = lines.index;
  for (std::size_t i = 0; i < num_rows; ++i) {
    const double* r = rows + 6 * i;
    lines.p0[i] = {r[0], r[1], r[2]};
    lines.p1[i] = {r[3], r[4], r[5]};
    Vec d{r[3] - r[0], r[4] - r[1], r[5] - r[2]};
    double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    Vec n{d[0] / length, d[1] / length, d[2] / length};
    // Canonical sign: the first component of magnitude 1e-8 or more decides
    // (NaN decides too, as not negative), so a line's two directions agree.
    for (double c : n) {
      if (std::fabs(c) < 1e-8) continue;
      if (c < 0) n = {-n[0], -n[1], -n[2]};
      break;
    }
    lines.dir[i] = n;
    const Vec& a = lines.p0[i];
    Vec m{n[1] * a[2] - n[2] * a[1], n[2] * a[0] - n[0] * a[2], n[0] * a[1] - n[1] * a[0]};
    Key key{round6(n[0]), round6(n[1]), round6(n[2]), round6(m[0]), round6(m[1]), round6(m[2])};
    if (has_nan(key)) {
      lines.groups.push_back({i});
      continue;
    }
    auto [it, fresh] = index.try_emplace(key, lines.groups.size());
    if (fresh) lines.groups.emplace_back();
    lines.groups[it->second].push_back(i);
  }
  return lines;
}

// The stretches of one carrier line covered by exactly one of its edges, as
// positions along the line from its first edge's start, in ascending order.
// Nothing when an edge of the line has no direction (its positions are NaN).
void covered_once(const Lines& lines, const std::vector<std::size_t>& members,
                  std::vector<std::pair<double, int>>& events, std::vector<std::array<double, 2>>& pieces) {
  const Vec& ref_dir = lines.dir[members.front()];
  const Vec& ref_point = lines.p0[members.front()];
  events.clear();
  pieces.clear();
  for (std::size_t e : members) {
    const Vec& a = lines.p0[e];
    const Vec& b = lines.p1[e];
    double t0 = dot({a[0] - ref_point[0], a[1] - ref_point[1], a[2] - ref_point[2]}, ref_dir);
    double t1 = dot({b[0] - ref_point[0], b[1] - ref_point[1], b[2] - ref_point[2]}, ref_dir);
    if (t0 < t1) {
      events.emplace_back(t0, +1);
      events.emplace_back(t1, -1);
    } else {
      events.emplace_back(t1, +1);
      events.emplace_back(t0, -1);
    }
  }
  if (std::any_of(events.begin(), events.end(), [](const auto& e) { return std::isnan(e.first); })) return;
  // By position, openings before closings at one position.
  std::stable_sort(events.begin(), events.end(), [](const auto& x, const auto& y) {
    if (x.first < y.first) return true;
    if (y.first < x.first) return false;
    return x.second > y.second;
  });
  int count = 0;
  bool has_prev = false;
  double prev = 0.0;
  for (const auto& [t, delta] : events) {
    if (has_prev && t > prev && count == 1) pieces.push_back({prev, t});
    count += delta;
    prev = t;
    has_prev = true;
  }
}

// Pieces that touch (ends within 1e-6) joined into one, as rows of the line
// through `ref_point` along `ref_dir`.
void append_joined(std::vector<std::array<double, 2>>& pieces, const Vec& ref_point, const Vec& ref_dir,
                   std::vector<Row>& out) {
  std::size_t joined = 0;  // pieces[0, joined] hold the joined ones
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    if (std::fabs(pieces[joined][1] - pieces[k][0]) < 1e-6)
      pieces[joined][1] = pieces[k][1];
    else
      pieces[++joined] = pieces[k];
  }
  for (std::size_t k = 0; k <= joined; ++k) {
    const auto& [a, b] = pieces[k];
    Row row;
    for (int c = 0; c < 3; ++c) {
      row[c] = static_cast<float>(ref_point[c] + a * ref_dir[c]);
      row[3 + c] = static_cast<float>(ref_point[c] + b * ref_dir[c]);
    }
    out.push_back(row);
  }
}

}  // namespace

std::vector<Row> plucker_merge(const double* rows, std::size_t num_rows) {
  const Lines lines = group_by_line(rows, num_rows);
  std::vector<Row> out;
  std::vector<std::pair<double, int>> events;
  std::vector<std::array<double, 2>> pieces;
  for (const auto& members : lines.groups) {
    covered_once(lines, members, events, pieces);
    if (pieces.empty()) continue;
    const std::size_t first = members.front();
    append_joined(pieces, lines.p0[first], lines.dir[first], out);
  }
  return out;
}

}  // namespace orvo::rimpost::fitting
