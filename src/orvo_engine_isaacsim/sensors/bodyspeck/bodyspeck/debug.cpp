// Debug drawing of the points and the end of a simulation run.
#include "bodyspeck.hpp"

namespace orvo::bodyspeck {

void set_debug_vis(py::object self, py::object debug_vis) {
  bool exists = orvo::hasattr(self, "points_visualizer");
  if (truthy(debug_vis)) {
    if (!exists) self.attr("points_visualizer") = visualization_markers(self.attr("cfg").attr("visualizer_cfg"));
    self.attr("points_visualizer").attr("set_visibility")(true);
  } else if (exists) {
    self.attr("points_visualizer").attr("set_visibility")(false);
  }
}

void debug_vis_callback(py::object self, py::object /*event*/) {
  // Nothing to draw before the first initialisation, after a stop, or once
  // a stop has dropped the markers.
  if (getattr_or_none(self, "_body_physx_view").is_none()) return;
  if (!orvo::hasattr(self, "points_visualizer")) return;
  py::object data = self.attr("_data");
  py::object points = data.attr("points_pos_w").attr("view")(-1, 3);
  if (points.attr("shape")[py::int_(0)].cast<long long>() == 0) return;  // a pattern without points
  py::object penetrated =
      torch_norm(data.attr("penetration_offset").attr("view")(-1, 3), py::arg("dim") = -1).attr("__gt__")(0.0);
  if (!truthy(penetrated.attr("any")())) {
    // One extra point at the origin, flagged penetrated: every prototype is drawn.
    points = torch_cat(py::make_tuple(points, torch_zeros_like(points[py::slice(0, 1, 1)])));
    penetrated = torch_cat(py::make_tuple(
        penetrated, torch_ones(1, py::arg("dtype") = torch_bool.get(), py::arg("device") = self.attr("device"))));
  }
  self.attr("points_visualizer")
      .attr("visualize")(py::arg("translations") = points, py::arg("marker_indices") = penetrated.attr("long")());
}

void invalidate(const ClassRef& cls, py::object self, py::object event) {
  cls.super(self).attr("_invalidate_initialize_callback")(event);
  if (orvo::hasattr(self, "points_visualizer")) self.attr("__delattr__")("points_visualizer");
  self.attr("_physics_sim_view") = py::none();
  self.attr("_body_physx_view") = py::none();
}

}  // namespace orvo::bodyspeck
