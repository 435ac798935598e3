// What the three edge-cylinder obstacles share: the device, the published edge
// tensor, the cylinder grid over the edge rows, and the penetration query.
#include "rimpost.hpp"

namespace orvo::rimpost {

namespace {
Cached torch_device("torch", "device");
Cached np_ones("numpy", "ones");
Cached np_concatenate("numpy", "concatenate");
}  // namespace

py::object resolve_device(py::handle device) {
  if (orvo::isinstance(device, torch_device.get())) return py::reinterpret_borrow<py::object>(device);
  return torch_device(device);
}

Build publish(py::handle edges, py::handle cfg, py::object device) {
  Build build{device, torch_tensor(edges, py::arg("dtype") = torch_float32.get(), py::arg("device") = device),
              py::none()};
  if (edges.attr("size").cast<py::ssize_t>() > 0) {
    // Cylinder rows keep the edge array's element type: the radius column is
    // ones of that type times the radius.
    py::object dtype = edges.attr("dtype");
    py::tuple column_shape = py::make_tuple(edges.attr("shape")[py::int_(0)], 1);
    py::object radius = np_ones(column_shape, py::arg("dtype") = dtype) * cfg.attr("cylinder_radius");
    py::object rows = np_concatenate(py::make_tuple(edges, radius), py::arg("axis") = 1);
    py::object grid_type = import_from("orvo_engine.geometry.cylinder", "CylinderSpatialGrid");
    build.cylinders = grid_type(py::arg("cylinders") = rows, py::arg("num_grid_cells") = cfg.attr("num_grid_cells"),
                                py::arg("device") = device);
  }
  return build;
}

void commit(py::handle self, const Build& build) {
  self.attr("device") = build.device;
  self.attr("edges_pyt") = build.edges_pyt;
  self.attr("cylinders") = build.cylinders;
}

py::object penetration_offset(py::handle self, py::handle points) {
  // Hot path: the volume-points sensor asks every registered obstacle at every update.
  static Name n_cylinders("cylinders"), n_query("get_points_penetration_offset");
  py::object grid = get(self, n_cylinders);
  // Without cylinders: zeros on the points' own device and element type, so an
  // obstacle built on another device cannot break the caller's merge.
  if (grid.is_none()) return call(torch_zeros_like, points);
  return call_method(grid, n_query, points);
}

}  // namespace orvo::rimpost
