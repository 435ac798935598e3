// Edge post-processing of the edge-cylinder obstacles: the cores of the
// fitting variants as plain array-in, array-out functions (no Python), and
// the class hooks that feed them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace orvo::rimpost::fitting {

using Row = std::array<float, 6>;

// Greedy chain concatenation. `vertices` are K distinct points (K x 3, in
// ascending lexicographic order), `pairs` the N edges as vertex numbers
// (N x 2). A chain continues through a turn whose cosine is strictly above
// `cos_adjacent_threshold`. `draw(n)` returns a uniform index in [0, n); it
// picks each chain's seed among the vertices that still have a free edge, in
// ascending order.
template <typename T>
std::vector<Row> greedy_concat(const T* vertices, std::size_t num_vertices, const std::int64_t* pairs,
                               std::size_t num_pairs, double cos_adjacent_threshold, double point_distance_threshold,
                               std::int64_t min_points, const std::function<std::size_t(std::size_t)>& draw);

// Collinear merging in Plucker coordinates over N rows of six doubles
// (start x, y, z, end x, y, z).
std::vector<Row> plucker_merge(const double* rows, std::size_t num_rows);

// Sequential RANSAC over K points (K x 3). `draw(n)` returns two distinct
// indices in [0, n). Segments come back in extraction order.
template <typename T>
struct Segment {
  std::array<T, 3> start, end;
};
template <typename T>
std::vector<Segment<T>> ransac_segments(const T* points, std::size_t num_points, std::int64_t max_iters, T thresh,
                                        std::int64_t min_points,
                                        const std::function<std::array<std::int64_t, 2>(std::int64_t)>& draw);

}  // namespace orvo::rimpost::fitting
