// Rimpost.generate: the shared edge of every pair of adjacent faces whose
// normals differ by more than the obstacle's angle threshold, handed through
// the process_edges hook, then published with its cylinder grid.
#include <numbers>
#include <vector>

#include <pybind11/numpy.h>

#include "rimpost.hpp"

namespace orvo::rimpost {

namespace {

using Pairs = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// One pass over the adjacency angles, one gather of both end points per sharp
// pair: rows [a, b] in the mesh library's pair order, vertex element type kept.
template <typename T>
py::array gather_sharp_edges(const std::vector<py::ssize_t>& sharp, const Pairs& pairs, py::handle vertices_obj) {
  auto vertices = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(vertices_obj);
  if (!vertices) throw py::error_already_set();
  if (vertices.ndim() != 2 || vertices.shape(1) != 3) value_error("mesh vertices must be an array of shape (V, 3).");
  const py::ssize_t n_vertices = vertices.shape(0);
  const T* v = vertices.data();
  const int64_t* p = pairs.data();
  py::array_t<T> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(sharp.size()), 6});
  T* o = out.mutable_data();
  for (py::ssize_t k : sharp) {
    for (int end = 0; end < 2; ++end) {
      const int64_t index = p[2 * k + end];
      if (index < 0 || index >= n_vertices)
        raise(PyExc_IndexError, "face adjacency edge refers to vertex " + std::to_string(index) + " of a mesh with " +
                                    std::to_string(n_vertices) + " vertices.");
      for (int axis = 0; axis < 3; ++axis) *o++ = v[3 * index + axis];
    }
  }
  return out;
}

}  // namespace

void generate_from_face_angles(py::handle self, py::handle mesh, py::handle device) {
  const double degrees = as_double(self.attr("angle_threshold"));
  const double threshold = degrees * std::numbers::pi / 180.0;
  auto angles =
      py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(mesh.attr("face_adjacency_angles"));
  if (!angles) throw py::error_already_set();
  const py::ssize_t n_pairs = angles.size();
  std::vector<py::ssize_t> sharp;
  const double* a = angles.data();
  for (py::ssize_t k = 0; k < n_pairs; ++k)
    if (a[k] > threshold) sharp.push_back(k);

  py::object edges;
  if (sharp.empty()) {
    edges = py::array_t<float>(std::vector<py::ssize_t>{0, 6});
    print("[WARNING] No sharp edges detected.");
  } else {
    auto pairs = Pairs::ensure(mesh.attr("face_adjacency_edges"));
    if (!pairs) throw py::error_already_set();
    if (pairs.ndim() != 2 || pairs.shape(0) != n_pairs || pairs.shape(1) != 2)
      value_error("face adjacency edges must be an array of shape (" + std::to_string(n_pairs) + ", 2).");
    // float32 vertices stay float32; any other type is read as float64 (trimesh's own).
    py::object vertices = np_asarray(mesh.attr("vertices"));
    py::object raw = vertices.attr("dtype").attr("char").cast<std::string>() == "f"
                         ? gather_sharp_edges<float>(sharp, pairs, vertices)
                         : gather_sharp_edges<double>(sharp, pairs, vertices);
    edges = self.attr("process_edges")(raw);
    // A result without any element is no row, whatever its shape.
    const py::ssize_t m =
        edges.attr("size").cast<py::ssize_t>() == 0 ? 0 : edges.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    print("Detected " + std::to_string(m) + " edges after processing.");
  }
  commit(self, publish(edges, self.attr("cfg"), resolve_device(device)));
}

}  // namespace orvo::rimpost
