// Debug markers of the edge-cylinder obstacles: one unit-cylinder instance per
// edge row, at the row's midpoint, turned onto the row and scaled to the
// cylinder radius and the row's length; the ray-cast obstacle adds its edge
// points. All rows are handled in one batch of tensor operations.
#include <numbers>

#include "rimpost.hpp"

namespace orvo::rimpost {

namespace {

Cached quat_from_angle_axis("isaaclab.utils.math", "quat_from_angle_axis");
Cached quat_mul("isaaclab.utils.math", "quat_mul");

// Rows whose alignment axis is this short are along -x within float32
// rounding: the angle-axis turn has no axis there, so a half turn about z
// stands in (it maps +x onto -x).
constexpr double kAntiparallelAxis = 1e-6;

py::object slice(py::handle t, int begin, int end) {
  return t.attr("__getitem__")(py::make_tuple(full_slice(), py::slice(begin, end, 1)));
}

py::object column(py::handle t, int index) { return t.attr("__getitem__")(py::make_tuple(full_slice(), index)); }

py::object markers(py::handle marker_cfg) {
  return import_from("isaaclab.markers", "VisualizationMarkers")(marker_cfg);
}

void draw_cylinders(py::handle self, py::handle edges) {
  py::object device = self.attr("device");
  py::object cfg = self.attr("cfg");
  if (!orvo::hasattr(self, "_cylinder_visualizer")) {
    self.attr("_cylinder_visualizer") = markers(cfg.attr("visualizer"));
    py::list angle = list_of<double>({std::numbers::pi / 2.0});
    py::list axis = list_of<py::object>({list_of<double>({0.0, 1.0, 0.0})});
    auto on_device = [&](py::handle values) {
      return torch_tensor(values, py::arg("dtype") = torch_float32.get(), py::arg("device") = device);
    };
    self.attr("_cylinder_rotate_y_90") = quat_from_angle_axis(on_device(angle), on_device(axis));
  }
  py::object n = item(edges.attr("shape"), py::int_(0));
  py::object p1 = slice(edges, 0, 3);
  py::object p2 = slice(edges, 3, 6);
  py::object translations = (p1 + p2) / py::float_(2.0);
  py::object d = p2 - p1;
  py::object e = torch_zeros_like(d);
  column(e, 0).attr("fill_")(1.0);
  py::object length = d.attr("norm")(py::arg("dim") = -1, py::arg("keepdim") = true);
  py::object u = d / length;
  py::object axis = torch_linalg_cross(e, u, py::arg("dim") = -1);
  py::object cosine = (e * u).attr("sum")(py::arg("dim") = -1);
  py::object angle = torch_acos(cosine.attr("clamp")(-1.0, 1.0));
  py::object q = quat_from_angle_axis(angle, axis);

  py::object antiparallel =
      (cosine.attr("__lt__")(0.0))
          .attr("__and__")(axis.attr("norm")(py::arg("dim") = -1).attr("__lt__")(kAntiparallelAxis));
  py::list half_turn_z = list_of<double>({0.0, 0.0, 0.0, 1.0});
  py::list identity = list_of<double>({1.0, 0.0, 0.0, 0.0});
  q = torch_where(antiparallel.attr("unsqueeze")(-1), q.attr("new_tensor")(half_turn_z), q);
  py::object fixed = self.attr("_cylinder_rotate_y_90").attr("expand")(n, 4);
  py::object orientations = quat_mul(q, fixed);
  // A zero-length row has no direction: drawn upright rather than as NaN.
  py::object degenerate = column(length, 0).attr("__eq__")(0.0).attr("unsqueeze")(-1);
  orientations = torch_where(degenerate, orientations.attr("new_tensor")(identity), orientations);

  py::object scales =
      torch_ones(py::make_tuple(n, 3), py::arg("dtype") = torch_float32.get(), py::arg("device") = device);
  slice(scales, 0, 2).attr("fill_")(cylinder_radius(cfg));
  column(scales, 2).attr("copy_")(column(length, 0));
  self.attr("_cylinder_visualizer")
      .attr("visualize")(py::arg("translations") = translations, py::arg("orientations") = orientations,
                         py::arg("scales") = scales);
}

}  // namespace

void visualize(py::handle self, bool with_points) {
  py::object edges = self.attr("edges_pyt");
  if (equal(edges.attr("numel")(), py::int_(0))) return;
  draw_cylinders(self, edges);
  if (with_points) {
    py::object points = self.attr("points_list");
    if (equal(points.attr("numel")(), py::int_(0))) return;
    if (!orvo::hasattr(self, "_points_visualizer"))
      self.attr("_points_visualizer") = markers(self.attr("cfg").attr("points_visualizer"));
    self.attr("_points_visualizer").attr("visualize")(py::arg("translations") = points);
  }
  self.attr("_cylinder_visualizer").attr("set_visibility")(true);
  if (with_points) self.attr("_points_visualizer").attr("set_visibility")(true);
}

void disable_visualizer(py::handle self, bool with_points) {
  if (orvo::hasattr(self, "_cylinder_visualizer")) self.attr("_cylinder_visualizer").attr("set_visibility")(false);
  if (with_points && orvo::hasattr(self, "_points_visualizer"))
    self.attr("_points_visualizer").attr("set_visibility")(false);
}

}  // namespace orvo::rimpost
