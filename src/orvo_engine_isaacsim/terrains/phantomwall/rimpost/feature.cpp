// FeatureRimpost.generate: one cylinder per edge of the mesh's feature-edge
// extraction (open border, non-manifold and feature-angle edges). The line
// cells are walked here over the raw VTK cell array.
#include <vector>

#include <pybind11/numpy.h>

#include "rimpost.hpp"

namespace orvo::rimpost {

namespace {

// Rows [3, a, b, c]: the VTK cell-array layout of a triangle list.
py::array_t<int64_t> vtk_faces(py::handle faces_obj) {
  auto faces = py::array_t<int32_t, py::array::c_style | py::array::forcecast>::ensure(faces_obj);
  if (!faces) throw py::error_already_set();
  if (faces.ndim() != 2 || faces.shape(1) != 3) value_error("mesh faces must be an array of shape (F, 3).");
  const py::ssize_t n = faces.shape(0);
  py::array_t<int64_t> out(std::vector<py::ssize_t>{n * 4});
  int64_t* o = out.mutable_data();
  const int32_t* f = faces.data();
  for (py::ssize_t i = 0; i < n; ++i) {
    *o++ = 3;
    for (int c = 0; c < 3; ++c) *o++ = f[3 * i + c];
  }
  return out;
}

// Two-point cells become segments (start point, then end point, from the line
// set's own points); cells of any other size are skipped whole.
std::vector<float> two_point_segments(py::handle lines_obj, py::handle points_obj) {
  auto lines = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(lines_obj);
  auto points = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(points_obj);
  if (!lines || !points) throw py::error_already_set();
  if (points.ndim() != 2 || points.shape(1) != 3) value_error("feature-edge points must be an array of shape (P, 3).");
  const int64_t* l = lines.data();
  const float* p = points.data();
  const py::ssize_t length = lines.size();
  const py::ssize_t n_points = points.shape(0);
  std::vector<float> segments;
  for (py::ssize_t i = 0; i < length;) {
    const int64_t n = l[i];
    if (n < 0 || n >= length - i)
      value_error("malformed line cell array: cell at " + std::to_string(i) + " claims " + std::to_string(n) +
                  " points.");
    if (n == 2) {
      for (int end = 1; end <= 2; ++end) {
        const int64_t index = l[i + end];
        if (index < 0 || index >= n_points)
          raise(PyExc_IndexError,
                "line cell refers to point " + std::to_string(index) + " of " + std::to_string(n_points) + " points.");
        segments.insert(segments.end(), p + 3 * index, p + 3 * index + 3);
      }
    }
    i += n + 1;
  }
  return segments;
}

}  // namespace

void generate_from_feature_edges(py::handle self, py::handle mesh, py::handle device_arg) {
  // The device first: a name that is no device fails before any mesh work.
  py::object device = resolve_device(device_arg);
  py::object cfg = self.attr("cfg");
  py::object vertices = np_asarray(mesh.attr("vertices"), py::arg("dtype") = np_float32.get());
  py::object faces = vtk_faces(np_asarray(mesh.attr("faces"), py::arg("dtype") = np_int32.get()));
  py::object poly = import_from("pyvista", "PolyData")(vertices, faces);
  py::object lines_set = poly.attr("extract_feature_edges")(
      py::arg("feature_angle") = cfg.attr("feature_angle"), py::arg("boundary_edges") = true,
      py::arg("non_manifold_edges") = true, py::arg("feature_edges") = true, py::arg("manifold_edges") = false);

  py::array_t<float> edges(std::vector<py::ssize_t>{0, 6});
  if (lines_set.attr("n_cells").cast<py::ssize_t>() > 0) {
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
  commit(self, publish(edges, cfg, device));
}

}  // namespace orvo::rimpost
