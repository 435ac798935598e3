// Rimpost.generate: the shared edge of every pair of adjacent faces whose
// normals differ by more than the obstacle's angle threshold, handed through
// the process_edges hook, then published with its cylinder grid.
#include <optional>
#include <vector>

#include "hooks.hpp"
#include "rimpost.hpp"

namespace orvo::rimpost {

namespace {

// One pass over the adjacency angles, one gather of both end points per sharp
// pair: rows [a, b] in the mesh library's pair order, vertex element type kept.
template <typename T>
py::array gather_sharp_edges(const std::vector<py::ssize_t>& sharp, const Array<int64_t>& pairs,
                             py::handle vertices_obj) {
  auto vertices = as_array<T>(vertices_obj, "mesh.vertices");
  if (vertices.ndim() != 2 || vertices.shape(1) != 3) value_error("mesh vertices must be an array of shape (V, 3).");
  const py::ssize_t n_vertices = vertices.shape(0);
  const T* v = vertices.data();
  const int64_t* p = pairs.data();
  py::array_t<T> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(sharp.size()), 6});
  T* o = out.mutable_data();
  // The first end point that names no vertex, if any.
  const std::optional<int64_t> bad = without_gil([&]() -> std::optional<int64_t> {
    for (py::ssize_t k : sharp) {
      for (int end = 0; end < 2; ++end) {
        const int64_t index = p[2 * k + end];
        if (index < 0 || index >= n_vertices) return index;
        for (int axis = 0; axis < 3; ++axis) *o++ = v[3 * index + axis];
      }
    }
    return std::nullopt;
  });
  if (bad)
    index_error("face adjacency edge refers to vertex " + std::to_string(*bad) + " of a mesh with " +
                std::to_string(n_vertices) + " vertices.");
  return out;
}

}  // namespace

void generate_from_face_angles(py::handle self, py::handle mesh, py::handle device) {
  // The settings first, the hook's too (it runs only where edges are sharp):
  // a NaN threshold passes no comparison, an infinite one makes every edge
  // sharp or none, and a negative one every edge, flat ones included.
  const double threshold = angle_setting(self.attr("angle_threshold"), "angle_threshold");
  py::object cfg = self.attr("cfg");
  const GridSettings grid = grid_settings(cfg);
  check_hook_settings(self);
  // The faces next: the mesh library computes the adjacency from them.
  py::array vertices = np_asarray(mesh.attr("vertices"));
  checked_faces(mesh.attr("faces"), vertices.ndim() > 0 ? vertices.shape(0) : 0);
  py::object angles_obj = mesh.attr("face_adjacency_angles");
  // NumPy reads None as a NaN angle, which no threshold passes.
  if (angles_obj.is_none()) value_error("mesh.face_adjacency_angles cannot be read as an array of float64: got None.");
  auto angles = as_array<double>(angles_obj, "mesh.face_adjacency_angles");
  const py::ssize_t n_pairs = angles.size();
  std::vector<py::ssize_t> sharp;
  const double* a = angles.data();
  without_gil([&] {
    for (py::ssize_t k = 0; k < n_pairs; ++k)
      if (a[k] > threshold) sharp.push_back(k);
  });

  py::array edges;
  if (sharp.empty()) {
    edges = py::array_t<float>(std::vector<py::ssize_t>{0, 6});
    print("[WARNING] No sharp edges detected.");
  } else {
    auto pairs = as_array<int64_t>(mesh.attr("face_adjacency_edges"), "mesh.face_adjacency_edges");
    if (pairs.ndim() != 2 || pairs.shape(0) != n_pairs || pairs.shape(1) != 2)
      value_error("face adjacency edges must be an array of shape (" + std::to_string(n_pairs) + ", 2).");
    // float32 vertices stay float32; any other type is read as float64 (trimesh's own).
    py::object raw = dispatch_floating(
        vertices, [&]<typename T>() -> py::object { return gather_sharp_edges<T>(sharp, pairs, vertices); });
    // The hook's result as a host array: an array stays the very object.
    edges = np_asarray(self.attr("process_edges")(raw));
    // A result without any element is no row, whatever its shape.
    const py::ssize_t m = edges.size() == 0 ? 0 : edges.shape(0);
    print("Detected " + std::to_string(m) + " edges after processing.");
  }
  commit(self, publish(edges, grid, resolve_device(device)));
}

}  // namespace orvo::rimpost
