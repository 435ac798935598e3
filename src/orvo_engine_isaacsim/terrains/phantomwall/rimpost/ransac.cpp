// Sequential RANSAC over one cluster of points: the line through a random
// pair that gathers the most inliers becomes one segment (the span of its
// inliers' projections), its inliers leave, and the next cycle starts.
#include <algorithm>
#include <cmath>
#include <limits>

#include "fitting.hpp"

namespace orvo::rimpost::fitting {

// Fits straight segments to packed xyz triples by working on a private copy that shrinks each
// cycle, so the caller's array stays untouched. The `draw` callback receives the current point
// count and must return two indices below it, which refer to the shrunken copy and not to the
// input rows. The search ends at the first cycle whose best line has too few inliers, and the
// points still left then belong to no segment.
template <typename T>
std::vector<Segment<T>> ransac_segments(const T* points, std::size_t num_points, std::int64_t max_iters, T thresh,
                                        std::int64_t min_points,
                                        const std::function<std::array<std::int64_t, 2>(std::int64_t)>& draw) {
  std::vector<std::array<T, 3>> remaining(num_points);
  for (std::size_t i = 0; i < num_points; ++i) remaining[i] = {points[3 * i], points[3 * i + 1], points[3 * i + 2]};

  std::vector<Segment<T>> segments;
  std::vector<std::size_t> best, inliers;
  for (;;) {
    const auto n = static_cast<std::int64_t>(remaining.size());
    if (n < min_points) break;
    // Pair counts pass 2^31 from 65,537 points on: 64-bit arithmetic.
    const std::int64_t max_pairs = n * (n - 1) / 2;
    // With 4 points left there are 6 pairs, so a max_iters of 100 is cut to 6 draws.
    const std::int64_t draws = std::min(max_iters, max_pairs);
    best.clear();
    bool have_model = false;
    std::array<T, 3> best_p1{}, best_dir{};
    for (std::int64_t k = 0; k < draws; ++k) {
      auto [i1, i2] = draw(n);
      const auto& p1 = remaining[i1];
      const auto& p2 = remaining[i2];
      std::array<T, 3> v{p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
      T norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      // Coincident points, or the same index twice, give no direction; the draw is still used up.
      if (norm == T(0)) continue;
      std::array<T, 3> u{v[0] / norm, v[1] / norm, v[2] / norm};
      inliers.clear();
      for (std::size_t q = 0; q < remaining.size(); ++q) {
        const auto& p = remaining[q];
        T a = p[0] - p1[0], b = p[1] - p1[1], c = p[2] - p1[2];
        // Cross product with the unit vector u: its length is the point's distance from the line.
        T x = b * u[2] - c * u[1], y = c * u[0] - a * u[2], z = a * u[1] - b * u[0];
        if (std::sqrt(x * x + y * y + z * z) < thresh) inliers.push_back(q);
      }
      if (inliers.size() > best.size()) {  // the earliest of equally good lines stays
        best.swap(inliers);
        best_p1 = p1;
        best_dir = u;
        have_model = true;
      }
    }
    // A model has at least one inlier, so every completed cycle shrinks `remaining` and the loop
    // ends even for min_points of 0.
    if (!have_model || static_cast<std::int64_t>(best.size()) < min_points) break;

    // Positions of the inliers' projections along the line, from p1.
    T tmin = std::numeric_limits<T>::infinity(), tmax = -std::numeric_limits<T>::infinity();
    for (std::size_t q : best) {
      const auto& p = remaining[q];
      T t = (p[0] - best_p1[0]) * best_dir[0] + (p[1] - best_p1[1]) * best_dir[1] + (p[2] - best_p1[2]) * best_dir[2];
      tmin = std::min(tmin, t);
      tmax = std::max(tmax, t);
    }
    // Inliers at t = -1, 0 and 3 give a segment from p1 - u to p1 + 3u.
    Segment<T> seg;
    for (int c = 0; c < 3; ++c) {
      seg.start[c] = best_p1[c] + tmin * best_dir[c];
      seg.end[c] = best_p1[c] + tmax * best_dir[c];
    }
    segments.push_back(seg);

    // `best` is ascending because inliers were collected in index order, so one cursor suffices:
    // best {1, 3} of 5 points keeps 0, 2, 4. Since keep never passes q, no unread point is
    // overwritten.
    std::size_t keep = 0, next = 0;
    for (std::size_t q = 0; q < remaining.size(); ++q) {
      if (next < best.size() && best[next] == q) {
        ++next;
        continue;
      }
      remaining[keep++] = remaining[q];
    }
    remaining.resize(keep);
  }
  return segments;
}

// The template's body lives in this source file, so other translation units can link only the
// element types instantiated here.
template std::vector<Segment<float>> ransac_segments<float>(
    const float*, std::size_t, std::int64_t, float, std::int64_t,
    const std::function<std::array<std::int64_t, 2>(std::int64_t)>&);
template std::vector<Segment<double>> ransac_segments<double>(
    const double*, std::size_t, std::int64_t, double, std::int64_t,
    const std::function<std::array<std::int64_t, 2>(std::int64_t)>&);

}  // namespace orvo::rimpost::fitting
