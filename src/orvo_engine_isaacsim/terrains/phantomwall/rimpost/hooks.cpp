// The fitting variants' `process_edges` hooks and the per-cluster fitting
// function: thin layers that hand NumPy arrays to the cores in fitting.hpp.
#include <pybind11/numpy.h>

#include <cstring>

#include "fitting.hpp"
#include "hooks.hpp"
#include "rimpost.hpp"

namespace orvo::rimpost {
namespace {

using fitting::Row;
constexpr auto kCast = py::array::c_style | py::array::forcecast;

py::object numpy() { return import("numpy"); }

// A C-contiguous array of T converted from any array-like (NumPy's errors
// on what cannot convert).
template <typename T>
py::array_t<T, kCast> as_array(py::handle obj) {
  return py::array_t<T, kCast>(py::reinterpret_borrow<py::object>(obj));
}

// The (N, 6) edge array as given; anything else is refused by name.
py::array edge_array(py::handle edge_coords) {
  py::array arr = numpy().attr("asarray")(edge_coords);
  if (arr.ndim() != 2 || arr.shape(1) != 6)
    value_error("edge_coords must be an (N, 6) array of edge rows, got shape " + str(arr.attr("shape")) + ".");
  return arr;
}

bool is_float32(const py::array& arr) { return arr.dtype().is(py::dtype::of<float>()); }

py::array_t<float> rows_array(const std::vector<Row>& rows) {
  py::array_t<float> out({static_cast<py::ssize_t>(rows.size()), py::ssize_t{6}});
  if (!rows.empty()) std::memcpy(out.mutable_data(), rows.data(), rows.size() * sizeof(Row));
  return out;
}

template <typename T>
std::vector<Row> greedy_rows(const py::array& edges, py::handle cfg) {
  auto pts = as_array<T>(edges.attr("reshape")(-1, 3));
  py::tuple found = numpy().attr("unique")(pts, py::arg("axis") = 0, py::arg("return_inverse") = true);
  auto vertices = as_array<T>(found[0]);
  auto numbers = as_array<std::int64_t>(found[1].attr("reshape")(-1));
  // cos(angle in radians), computed by the interpreter's math module.
  py::object math = import("math");
  double adjacent =
      math.attr("cos")(cfg.attr("adjacent_angle_threshold").cast<double>() * 3.141592653589793 / 180.0).cast<double>();
  double distance = cfg.attr("point_distance_threshold").cast<double>();
  auto min_points = cfg.attr("min_points").cast<std::int64_t>();
  // One draw per chain from the interpreter's global generator.
  py::object randrange = import("random").attr("randrange");
  return fitting::greedy_concat<T>(vertices.data(), static_cast<std::size_t>(vertices.shape(0)), numbers.data(),
                                   static_cast<std::size_t>(numbers.size() / 2), adjacent, distance, min_points,
                                   [&](std::size_t n) { return randrange(n).cast<std::size_t>(); });
}

template <typename T>
py::list ransac_fit(const py::array& grp, std::int64_t max_iters, double thresh, std::int64_t min_points) {
  auto pts = as_array<T>(grp);
  if (pts.ndim() != 2 || pts.shape(1) != 3)
    value_error("grp must be a (K, 3) array of points, got shape " + str(grp.attr("shape")) + ".");
  // Draws come from the process's global NumPy generator, as a pair of
  // distinct indices.
  py::object choice = numpy().attr("random").attr("choice");
  auto segments = fitting::ransac_segments<T>(pts.data(), static_cast<std::size_t>(pts.shape(0)), max_iters,
                                              static_cast<T>(thresh), min_points, [&](std::int64_t n) {
                                                auto pair =
                                                    as_array<std::int64_t>(choice(n, 2, py::arg("replace") = false));
                                                return std::array<std::int64_t, 2>{pair.at(0), pair.at(1)};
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

py::object greedy_process_edges(py::object self, py::object edge_coords) {
  py::array edges = edge_array(edge_coords);
  py::object cfg = self.attr("cfg");
  if (edges.shape(0) == 0) return rows_array({});
  return rows_array(is_float32(edges) ? greedy_rows<float>(edges, cfg) : greedy_rows<double>(edges, cfg));
}

py::object plucker_process_edges(py::object /*self*/, py::object edge_coords) {
  auto edges = as_array<double>(edge_array(edge_coords));
  return rows_array(fitting::plucker_merge(edges.data(), static_cast<std::size_t>(edges.shape(0))));
}

py::object fit_segments_for_group(py::object grp, py::object cfg_dict) {
  // Keys are read in this order before anything else happens.
  // Counts must be integers (the interpreter's own TypeError otherwise), the
  // threshold any real number.
  auto as_count = [](py::handle value) { return steal(PyNumber_Index(value.ptr())).cast<std::int64_t>(); };
  auto max_iters = as_count(cfg_dict[py::str("max_iter")]);
  auto thresh = steal(PyNumber_Float(py::object(cfg_dict[py::str("point_distance_threshold")]).ptr())).cast<double>();
  auto min_points = as_count(cfg_dict[py::str("min_points")]);
  py::array arr = numpy().attr("asarray")(grp);
  return is_float32(arr) ? ransac_fit<float>(arr, max_iters, thresh, min_points)
                         : ransac_fit<double>(arr, max_iters, thresh, min_points);
}

py::ssize_t processor_count() {
  py::object count = import("os").attr("cpu_count")();
  return count.is_none() ? 1 : std::max<py::ssize_t>(count.cast<py::ssize_t>(), 1);
}

// Workers are forked from the fork server, a process of its own that runs no
// thread: forking this process could hand a worker a lock that one of its
// many threads (thread pools, OpenMP, Warp) held at that moment. The server
// loads this module once, so a worker starts without importing the libraries
// again (a spawned worker would spend seconds on that at every call).
py::list fit_groups(const py::list& groups, const py::dict& cfg_dict, py::ssize_t workers) {
  py::object fit = import_from(kModule, "_fit_segments_for_group");
  py::object futures = import("concurrent.futures");
  py::object context = import("multiprocessing").attr("get_context")("forkserver");
  // Takes effect when the server starts (on the first pool), ignored afterwards.
  py::list preload;
  preload.append(kModule);
  context.attr("set_forkserver_preload")(preload);
  py::object pool =
      futures.attr("ProcessPoolExecutor")(py::arg("max_workers") = workers, py::arg("mp_context") = context);
  py::list all_segments;
  // A scoped resource: leaving waits for every submitted job, on success and
  // on failure alike.
  with(pool, [&] {
    py::list jobs;
    for (py::handle grp : groups) jobs.append(pool.attr("submit")(fit, grp, cfg_dict));
    for (py::handle done : futures.attr("as_completed")(jobs))
      for (py::handle segment : done.attr("result")()) all_segments.append(segment);
  });
  return all_segments;
}

py::object ransac_process_edges(py::object self, py::object edge_coords) {
  py::object np = numpy();
  py::array edges = edge_array(edge_coords);
  py::object cfg = self.attr("cfg");
  // Each vertex once: the distinct end points, in lexicographic order.
  py::object all_rows = py::slice(py::none(), py::none(), py::none());
  py::object ends = np.attr("concatenate")(py::make_tuple(edges[py::make_tuple(all_rows, py::slice(0, 3, 1))],
                                                          edges[py::make_tuple(all_rows, py::slice(3, 6, 1))]),
                                           py::arg("axis") = 0);
  py::object unique_endpoints = np.attr("unique")(ends, py::arg("axis") = 0);
  py::object dbscan = import_from("sklearn.cluster", "DBSCAN")(
      py::arg("eps") = cfg.attr("cluster_eps"), py::arg("min_samples") = 2, py::arg("metric") = "euclidean");
  py::object labels = dbscan.attr("fit_predict")(unique_endpoints);

  // One group per cluster, in ascending label order. Noise points (-1) lie
  // on no common edge: fitting them together could lay a cylinder across
  // open ground, so they are left out.
  py::list groups;
  for (py::handle label : np.attr("unique")(labels)) {
    if (label.cast<std::int64_t>() < 0) continue;
    groups.append(unique_endpoints[labels.attr("__eq__")(label)]);
  }
  py::dict cfg_dict;
  for (const char* key : {"max_iter", "point_distance_threshold", "min_points"}) cfg_dict[key] = cfg.attr(key);

  // An unknown processor count means one worker.
  py::list all_segments;
  if (py::len(groups) > 0) all_segments = fit_groups(groups, cfg_dict, std::max<py::ssize_t>(processor_count() - 2, 1));
  std::vector<Row> rows;
  rows.reserve(py::len(all_segments));
  for (py::handle segment : all_segments) {
    auto a = as_array<double>(segment[py::int_(0)]);
    auto b = as_array<double>(segment[py::int_(1)]);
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
