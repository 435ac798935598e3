// FeatureRimpost.generate: one cylinder per edge of the mesh's feature-edge
// extraction (open border, non-manifold and feature-angle edges). The line
// cells are walked here over the raw VTK cell array.
#include <vector>

#include "rimpost.hpp"

namespace orvo::rimpost {

namespace {

// Rows [3, a, b, c]: the VTK cell-array layout of a triangle list. VTK reads
// the indices unchecked, so they are checked against the vertex array first.
py::array_t<int64_t> vtk_faces(py::handle faces_obj, py::ssize_t num_vertices) {
  Array<int32_t> faces = checked_faces(faces_obj, num_vertices);
  const py::ssize_t n = faces.shape(0);
  py::array_t<int64_t> out(std::vector<py::ssize_t>{n * 4});
  int64_t* o = out.mutable_data();
  const int32_t* f = faces.data();
  without_gil([&] {
    for (py::ssize_t i = 0; i < n; ++i) {
      *o++ = 3;
      for (int c = 0; c < 3; ++c) *o++ = f[3 * i + c];
    }
  });
  return out;
}

// Two-point cells become segments (start point, then end point, from the line
// set's own points); cells of any other size are skipped whole.
std::vector<float> two_point_segments(py::handle lines_obj, py::handle points_obj) {
  auto lines = as_array<int64_t>(lines_obj, "The feature edges' line cells");
  auto points = as_array<float>(points_obj, "The feature edges' points");
  if (points.ndim() != 2 || points.shape(1) != 3) value_error("feature-edge points must be an array of shape (P, 3).");
  const int64_t* l = lines.data();
  const float* p = points.data();
  const py::ssize_t length = lines.size();
  const py::ssize_t n_points = points.shape(0);
  std::vector<float> segments;
  // The walk stops at its first fault, reported once the lock is held again.
  enum class Fault { none, malformed_cell, unknown_point } fault = Fault::none;
  py::ssize_t at = 0;
  int64_t value = 0;
  without_gil([&] {
    for (py::ssize_t i = 0; i < length;) {
      const int64_t n = l[i];
      if (n < 0 || n >= length - i) {
        fault = Fault::malformed_cell, at = i, value = n;
        return;
      }
      if (n == 2) {
        for (int end = 1; end <= 2; ++end) {
          const int64_t index = l[i + end];
          if (index < 0 || index >= n_points) {
            fault = Fault::unknown_point, value = index;
            return;
          }
          segments.insert(segments.end(), p + 3 * index, p + 3 * index + 3);
        }
      }
      i += n + 1;
    }
  });
  if (fault == Fault::malformed_cell)
    value_error("malformed line cell array: cell at " + std::to_string(at) + " claims " + std::to_string(value) +
                " points.");
  if (fault == Fault::unknown_point)
    index_error("line cell refers to point " + std::to_string(value) + " of " + std::to_string(n_points) + " points.");
  return segments;
}

}  // namespace

void generate_from_feature_edges(py::handle self, py::handle mesh, py::handle device_arg) {
  // The device first: a name that is no device fails before any mesh work.
  py::object device = resolve_device(device_arg);
  // The settings next, before any mesh work. The extraction compares the
  // faces' angle with feature_angle: a NaN or an infinite one takes no edge,
  // a negative one every edge, flat ones included.
  py::object cfg = self.attr("cfg");
  py::object feature_angle = cfg.attr("feature_angle");
  angle_setting(feature_angle, "feature_angle");
  const GridSettings grid = grid_settings(cfg);
  auto vertices = as_array<float>(mesh.attr("vertices"), "mesh.vertices");
  if (vertices.ndim() != 2 || vertices.shape(1) != 3) value_error("mesh vertices must be an array of shape (V, 3).");
  py::object faces = vtk_faces(mesh.attr("faces"), vertices.shape(0));
  py::object poly = import_from("pyvista", "PolyData")(vertices, faces);
  py::object lines_set = poly.attr("extract_feature_edges")(
      py::arg("feature_angle") = feature_angle, py::arg("boundary_edges") = true, py::arg("non_manifold_edges") = true,
      py::arg("feature_edges") = true, py::arg("manifold_edges") = false);

  py::array_t<float> edges(std::vector<py::ssize_t>{0, 6});
  if (py::object(lines_set.attr("n_cells")) > py::int_(0)) {
    std::vector<float> segments = two_point_segments(lines_set.attr("lines"), lines_set.attr("points"));
    if (segments.empty()) {
      print("[WARNING] No edges extracted from features.");
    } else {
      const py::ssize_t k = static_cast<py::ssize_t>(segments.size() / 6);
      edges = py::array_t<float>(std::vector<py::ssize_t>{k, 6});
      std::copy(segments.begin(), segments.end(), edges.mutable_data());
      print("Detected " + std::to_string(k) + " edges from feature extraction.");
    }
  } else {
    print("[WARNING] No sharp edges detected.");
  }
  commit(self, publish(edges, grid, device));
}

}  // namespace orvo::rimpost
