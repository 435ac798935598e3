// The last stage of RayRimpost.generate: the edge points of every camera
// joined and cut by height, clustered with DBSCAN, fitted with straight
// segments per cluster in worker processes, and published as the obstacle's
// edge rows and cylinder grid.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "ray.hpp"

namespace orvo::rimpost::ray {

namespace {

Cached np_empty("numpy", "empty");

// The entries joined in camera order, keeping the rows whose z is at least `cutoff`.
template <typename T>
py::array join_above(const py::list& points_list, double cutoff) {
  std::vector<Array<T>> entries;
  py::ssize_t total = 0;
  for (py::handle entry : points_list) {
    Array<T> rows = as_array<T>(entry, "Edge points");
    if (rows.ndim() != 2 || rows.shape(1) != 3) value_error("Edge points must be an array of shape (K, 3).");
    total += rows.shape(0);
    entries.push_back(std::move(rows));
  }
  std::vector<T> kept;
  kept.reserve(3 * total);
  without_gil([&] {
    for (const Array<T>& rows : entries) {
      const T* p = rows.data();
      for (py::ssize_t r = 0; r < rows.shape(0); ++r, p += 3)
        if (static_cast<double>(p[2]) >= cutoff) kept.insert(kept.end(), p, p + 3);
    }
  });
  const py::ssize_t m = static_cast<py::ssize_t>(kept.size() / 3);
  py::array_t<T> out(std::vector<py::ssize_t>{m, 3});
  std::copy(kept.begin(), kept.end(), out.mutable_data());
  return out;
}

// The rows of every cluster, in ascending label order, each in row order.
// Noise (label -1) is no cluster and is not fitted: its points may lie
// anywhere, and one line through them could cross open ground.
template <typename T>
py::list clusters(const py::array& points_obj, py::handle labels_obj) {
  auto points = as_array<T>(points_obj, "Edge points");
  auto labels = as_array<int64_t>(labels_obj, "The clustering's labels");
  const py::ssize_t m = points.shape(0);
  if (labels.ndim() != 1 || labels.shape(0) != m) value_error("The clustering must give one label per edge point.");
  const int64_t* l = labels.data();
  const int64_t top = without_gil([&] {
    int64_t most = -1;
    for (py::ssize_t r = 0; r < m; ++r) most = std::max(most, l[r]);
    return most;
  });
  if (top >= m) value_error("The clustering gave a label beyond the point count.");
  std::vector<py::ssize_t> count(static_cast<size_t>(top + 1), 0);
  without_gil([&] {
    for (py::ssize_t r = 0; r < m; ++r)
      if (l[r] >= 0) ++count[static_cast<size_t>(l[r])];
  });
  std::vector<py::array_t<T>> groups;
  std::vector<T*> cursor;
  for (py::ssize_t n : count) {
    groups.emplace_back(std::vector<py::ssize_t>{n, 3});
    cursor.push_back(groups.back().mutable_data());
  }
  const T* p = points.data();
  without_gil([&] {
    for (py::ssize_t r = 0; r < m; ++r)
      if (l[r] >= 0)
        cursor[static_cast<size_t>(l[r])] = std::copy(p + 3 * r, p + 3 * r + 3, cursor[static_cast<size_t>(l[r])]);
  });
  py::list out;
  for (size_t g = 0; g < groups.size(); ++g)
    if (count[g] > 0) out.append(groups[g]);
  return out;
}

}  // namespace

void check_settings(py::handle cfg) {
  check_scan_settings(cfg);
  canny_thresholds(cfg, "depth_canny_thresholds");
  canny_thresholds(cfg, "normal_canny_thresholds");
  // A cut-off that is not finite keeps every edge point or none.
  finite_setting(cfg.attr("cutoff_z_height"), "cutoff_z_height");
  cluster_eps(cfg);
  fit_settings(fit_dict(cfg));
  grid_settings(cfg);
}

void build(py::handle self, py::list points_list, const py::object& device) {
  py::object cfg = self.attr("cfg");
  const double cutoff = finite_setting(cfg.attr("cutoff_z_height"), "cutoff_z_height");
  // Every entry has the element type of the hit points.
  py::array first =
      py::len(points_list) > 0 ? py::array(np_asarray(points_list[0])) : py::array(py::array_t<double>(0));
  py::array kept = dispatch_floating(first, [&]<typename T>() { return join_above<T>(points_list, cutoff); });

  py::list all_segments;
  if (kept.shape(0) > 0) {
    py::object dbscan =
        import_from("sklearn.cluster", "DBSCAN")(py::arg("eps") = cluster_eps(cfg), py::arg("min_samples") = 2,
                                                 py::arg("metric") = "euclidean", py::arg("n_jobs") = 8);
    py::object labels = dbscan.attr("fit_predict")(kept);
    py::list groups = dispatch_floating(kept, [&]<typename T>() { return clusters<T>(kept, labels); });
    py::dict cfg_dict = fit_dict(cfg);
    if (py::len(groups) > 0)
      all_segments = fit_groups(groups, cfg_dict, std::max<py::ssize_t>(processor_count() - 1, 1));
  }

  const py::ssize_t e = static_cast<py::ssize_t>(py::len(all_segments));
  py::object edges = e > 0 ? np_asarray(all_segments, py::arg("dtype") = np_float32.get()).attr("reshape")(e, 6)
                           : np_empty(py::make_tuple(0, 6), py::arg("dtype") = np_float32.get());
  if (e == 0)
    print("[WARNING] No sharp edges detected.");
  else
    print("Detected " + std::to_string(e) + " edges after processing.");
  // Points, edge rows and grid are published together, so a failed run
  // leaves the obstacle as it was.
  Build result = publish(edges, grid_settings(cfg), device);
  self.attr("points_list") = torch_tensor(kept, py::arg("device") = device);
  commit(self, result);
}

}  // namespace orvo::rimpost::ray

namespace orvo::rimpost {

void generate_from_ray_scan(py::handle self, py::handle mesh, py::handle device_arg) {
  // Before the scan: a worker starting up would only fail later, at the pool.
  refuse_while_worker_starts();
  py::object device = resolve_device(device_arg);
  py::object cfg = self.attr("cfg");
  ray::check_settings(cfg);
  ray::Scan scan = ray::scan(cfg, mesh, device);
  py::list points_list;
  if (scan.hit) {
    points_list = ray::edge_points(scan, cfg);
  } else {
    // No ray hit the mesh: no edge point, an obstacle without cylinders.
    points_list.append(scan.ray_hits_w.attr("new_empty")(py::make_tuple(0, 3)).attr("cpu")().attr("numpy")());
  }
  ray::build(self, points_list, device);
}

}  // namespace orvo::rimpost
