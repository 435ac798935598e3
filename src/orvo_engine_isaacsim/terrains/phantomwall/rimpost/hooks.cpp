// The fitting variants' `process_edges` hooks and the per-cluster fitting
// function: thin layers that hand NumPy arrays to the cores in fitting.hpp.
#include <cstring>

#include "fitting.hpp"
#include "hooks.hpp"
#include "rimpost.hpp"

namespace orvo::rimpost {
namespace {

using fitting::Row;

py::object numpy() { return import("numpy"); }

// The (N, 6) edge array as given; anything else is refused by name.
py::array edge_array(py::handle edge_coords) {
  py::array arr = as_numpy_array(edge_coords, "edge_coords", py::dtype::of<double>());
  if (arr.ndim() != 2 || arr.shape(1) != 6)
    value_error("edge_coords must be an (N, 6) array of edge rows, got shape " + str(arr.attr("shape")) + ".");
  return arr;
}

py::array_t<float> rows_array(const std::vector<Row>& rows) {
  py::array_t<float> out({static_cast<py::ssize_t>(rows.size()), py::ssize_t{6}});
  if (!rows.empty()) std::memcpy(out.mutable_data(), rows.data(), rows.size() * sizeof(Row));
  return out;
}

// A draw of the interpreter's or NumPy's generator, as an index into `n`
// things: what it indexes is read unchecked.
py::ssize_t drawn_index(py::handle value, py::ssize_t n, const char* source) {
  const py::ssize_t k = reported_count(value, source);
  if (k < 0 || k >= n)
    index_error(std::string(source) + " gave " + std::to_string(k) + " for " + std::to_string(n) + " choices.");
  return k;
}

// A chain continues while its turns stay below the angle, a piece is straight
// while its vertices stay closer than the distance, and it counts from
// min_points vertices on (fewer than 2 count as 2). An angle without a cosine,
// a distance nothing lies below and a count that is no finite number are
// refused.
struct GreedySettings {
  double cos_adjacent, distance;
  std::int64_t min_points;
};
GreedySettings greedy_settings(py::handle cfg) {
  const double radians = angle_setting(cfg.attr("adjacent_angle_threshold"), "adjacent_angle_threshold");
  GreedySettings settings{};
  settings.distance = positive_setting(cfg.attr("point_distance_threshold"), "point_distance_threshold");
  settings.min_points = least_count(cfg.attr("min_points"), "min_points");
  // cos(angle in radians), computed by the interpreter's math module.
  settings.cos_adjacent = as_double(import("math").attr("cos")(radians));
  return settings;
}

template <typename T>
std::vector<Row> greedy_rows(const py::array& edges, const GreedySettings& settings) {
  auto pts = as_array<T>(edges.attr("reshape")(-1, 3), "edge_coords");
  py::tuple found = numpy().attr("unique")(pts, py::arg("axis") = 0, py::arg("return_inverse") = true);
  auto vertices = as_array<T>(found[0], "The edges' distinct end points");
  auto numbers = as_array<std::int64_t>(found[1].attr("reshape")(-1), "The edges' vertex numbers");
  const py::ssize_t num_vertices = vertices.ndim() == 2 && vertices.shape(1) == 3 ? vertices.shape(0) : 0;
  // The vertex numbers index the vertex table unchecked further on.
  const std::int64_t* number = numbers.data();
  const py::ssize_t count = numbers.size();
  const py::ssize_t k = without_gil([&] {
    py::ssize_t first_bad = 0;
    while (first_bad < count && number[first_bad] >= 0 && number[first_bad] < num_vertices) ++first_bad;
    return first_bad;
  });
  if (k < count)
    index_error("Edge end point " + std::to_string(k) + " has vertex number " + std::to_string(number[k]) + " of " +
                std::to_string(num_vertices) + " vertices.");
  // One draw per chain from the interpreter's global generator.
  py::object randrange = import("random").attr("randrange");
  return fitting::greedy_concat<T>(
      vertices.data(), static_cast<std::size_t>(num_vertices), numbers.data(),
      static_cast<std::size_t>(numbers.size() / 2), settings.cos_adjacent, settings.distance, settings.min_points,
      [&](std::size_t n) {
        const auto count = static_cast<py::ssize_t>(n);
        return static_cast<std::size_t>(drawn_index(randrange(count), count, "random.randrange()"));
      });
}

template <typename T>
py::list ransac_fit(const py::array& grp, const FitSettings& settings) {
  auto pts = as_array<T>(grp, "grp");
  if (pts.ndim() != 2 || pts.shape(1) != 3)
    value_error("grp must be a (K, 3) array of points, got shape " + str(grp.attr("shape")) + ".");
  // Draws come from the process's global NumPy generator, as a pair of
  // distinct indices.
  py::object choice = numpy().attr("random").attr("choice");
  auto segments = fitting::ransac_segments<T>(
      pts.data(), static_cast<std::size_t>(pts.shape(0)), settings.max_iters, static_cast<T>(settings.thresh),
      settings.min_points, [&](std::int64_t n) {
        auto pair = as_array<std::int64_t>(choice(n, 2, py::arg("replace") = false), "numpy.random.choice()");
        if (pair.size() != 2)
          value_error("numpy.random.choice() gave " + std::to_string(pair.size()) + " values, not 2.");
        const std::int64_t i1 = pair.data()[0], i2 = pair.data()[1];
        // The indices read the points unchecked.
        if (i1 < 0 || i1 >= n || i2 < 0 || i2 >= n)
          index_error("numpy.random.choice() gave " + std::to_string(i1) + " and " + std::to_string(i2) + " for " +
                      std::to_string(n) + " points.");
        return std::array<std::int64_t, 2>{i1, i2};
      });
  py::list out;
  for (const auto& s : segments) {
    py::array_t<T> a(3), b(3);
    std::memcpy(a.mutable_data(), s.start.data(), sizeof(s.start));
    std::memcpy(b.mutable_data(), s.end.data(), sizeof(s.end));
    out.append(py::make_tuple(a, b));
  }
  return out;
}

}  // namespace

FitSettings fit_settings(py::handle cfg_dict) {
  // Every key is looked up, in this order, before any value is read.
  py::object max_iter = item(cfg_dict, py::str("max_iter"));
  py::object thresh = item(cfg_dict, py::str("point_distance_threshold"));
  py::object min_points = item(cfg_dict, py::str("min_points"));
  // Draws are counted, so max_iter is an integer; min_points is compared with
  // counts of points. No draw (max_iter below 1), no inlier (a threshold not
  // above 0) or a count that stops nothing (NaN) would fit nothing; an
  // infinite threshold takes every point as an inlier, and an infinite count
  // stops every cycle or none: refused.
  FitSettings settings{};
  settings.max_iters = whole_setting(max_iter, "max_iter");
  if (settings.max_iters < 1) value_error(must_be("max_iter", "a positive integer", max_iter));
  settings.thresh = positive_setting(thresh, "point_distance_threshold");
  settings.min_points = least_count(min_points, "min_points");
  return settings;
}

py::dict fit_dict(py::handle cfg) {
  py::dict cfg_dict;
  for (const char* key : {"max_iter", "point_distance_threshold", "min_points"}) cfg_dict[key] = cfg.attr(key);
  return cfg_dict;
}

double cluster_eps(py::handle cfg) { return positive_setting(cfg.attr("cluster_eps"), "cluster_eps"); }

namespace {
// Held for the life of the process, as their module is.
PyObject* greedy_type = nullptr;
PyObject* ransac_type = nullptr;
}  // namespace

void bind_variants(py::handle greedy, py::handle ransac) {
  greedy_type = greedy.inc_ref().ptr();
  ransac_type = ransac.inc_ref().ptr();
}

void check_hook_settings(py::handle self) {
  py::object cfg = self.attr("cfg");
  if (orvo::isinstance(self, greedy_type)) {
    greedy_settings(cfg);
  } else if (orvo::isinstance(self, ransac_type)) {
    cluster_eps(cfg);
    fit_settings(fit_dict(cfg));
  }
}

py::object greedy_process_edges(py::object self, py::object edge_coords) {
  const GreedySettings settings = greedy_settings(self.attr("cfg"));
  py::array edges = edge_array(edge_coords);
  if (edges.shape(0) == 0) return rows_array({});
  return rows_array(dispatch_floating(edges, [&]<typename T>() { return greedy_rows<T>(edges, settings); }));
}

py::object plucker_process_edges(py::object /*self*/, py::object edge_coords) {
  auto edges = as_array<double>(edge_array(edge_coords), "edge_coords");
  const double* rows = edges.data();
  const auto num_rows = static_cast<std::size_t>(edges.shape(0));
  return rows_array(without_gil([&] { return fitting::plucker_merge(rows, num_rows); }));
}

py::object fit_segments_for_group(py::object grp, py::object cfg_dict) {
  const FitSettings settings = fit_settings(cfg_dict);
  py::array arr = as_numpy_array(grp, "grp", py::dtype::of<double>());
  return dispatch_floating(arr, [&]<typename T>() { return ransac_fit<T>(arr, settings); });
}

py::ssize_t processor_count() {
  py::object count = import("os").attr("cpu_count")();
  return count.is_none() ? 1 : std::max<py::ssize_t>(reported_count(count, "os.cpu_count()"), 1);
}

py::object ransac_process_edges(py::object self, py::object edge_coords) {
  py::object np = numpy();
  py::object cfg = self.attr("cfg");
  // Every setting before the edges: a setting that fits nothing fails alike
  // whatever clusters the edges form.
  const double eps = cluster_eps(cfg);
  py::dict cfg_dict = fit_dict(cfg);
  fit_settings(cfg_dict);
  py::array edges = edge_array(edge_coords);
  // Each vertex once: the distinct end points, in lexicographic order.
  py::handle all_rows = full_slice();
  py::object ends = np.attr("concatenate")(py::make_tuple(edges[py::make_tuple(all_rows, py::slice(0, 3, 1))],
                                                          edges[py::make_tuple(all_rows, py::slice(3, 6, 1))]),
                                           py::arg("axis") = 0);
  py::object unique_endpoints = np.attr("unique")(ends, py::arg("axis") = 0);
  py::object dbscan = import_from("sklearn.cluster", "DBSCAN")(py::arg("eps") = eps, py::arg("min_samples") = 2,
                                                               py::arg("metric") = "euclidean");
  py::object labels = dbscan.attr("fit_predict")(unique_endpoints);

  // One group per cluster, in ascending label order. Noise points (-1) lie
  // on no common edge: fitting them together could lay a cylinder across
  // open ground, so they are left out.
  py::list groups;
  for (py::handle label : np.attr("unique")(labels)) {
    if (label < py::int_(0)) continue;
    groups.append(unique_endpoints[labels.attr("__eq__")(label)]);
  }

  // An unknown processor count means one worker.
  py::list all_segments;
  if (py::len(groups) > 0) all_segments = fit_groups(groups, cfg_dict, std::max<py::ssize_t>(processor_count() - 2, 1));
  std::vector<Row> rows;
  rows.reserve(py::len(all_segments));
  for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(py::len(all_segments)); ++k) {
    py::object segment = item(all_segments, py::int_(k));
    auto a = as_array<double>(item(segment, py::int_(0)), "A fitted segment's start");
    auto b = as_array<double>(item(segment, py::int_(1)), "A fitted segment's end");
    Row row;
    for (int c = 0; c < 3; ++c) {
      row[c] = static_cast<float>(a.at(c));
      row[3 + c] = static_cast<float>(b.at(c));
    }
    rows.push_back(row);
  }
  return rows_array(rows);
}

}  // namespace orvo::rimpost
