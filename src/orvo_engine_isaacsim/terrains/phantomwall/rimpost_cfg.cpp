// Configurations of the edge-cylinder obstacles: the obstacle class each one
// builds, the thresholds and sizes of edge finding and cylinder laying, and
// the markers. Lists and nested configurations are copied per instance by
// configclass, so an obstacle that writes into its configuration (the ray-cast
// pattern size) changes neither the class default nor other instances.
#include <numbers>

#include "orvo/records.hpp"

namespace orvo::rimpost_cfg {
namespace {

// The platform's configuration types the records use as annotations and defaults.
struct Platform {
  // These initializers run in declaration order when a Platform is constructed, so a failed import
  // surfaces as an exception there, before any record is built.
  py::object markers_cfg = import_from("isaaclab.markers", "VisualizationMarkersCfg");
  py::object cylinder_cfg = import_from("isaaclab.sim", "CylinderCfg");
  py::object sphere_cfg = import_from("isaaclab.sim", "SphereCfg");
  py::object surface_cfg = import_from("isaaclab.sim", "PreviewSurfaceCfg");
  py::object grid_pattern_cfg = import_from("isaaclab.sensors.patterns", "GridPatternCfg");
};

py::tuple color(double r, double g, double b) { return py::make_tuple(r, g, b); }

// Edge markers: a unit cylinder (radius 1, height 1) that each row scales.
py::object edge_markers(const Platform& p) {
  // An opacity of 0.2 keeps the cylinders see-through, so the terrain edge inside them stays
  // visible.
  py::object material = p.surface_cfg(py::arg("diffuse_color") = color(0.0, 0.0, 0.9), py::arg("opacity") = 0.2);
  py::dict prototypes;
  prototypes["cylinder"] =
      p.cylinder_cfg(py::arg("radius") = 1, py::arg("height") = 1, py::arg("visual_material") = material);
  return p.markers_cfg(py::arg("prim_path") = "/Visuals/edgeMarkers", py::arg("markers") = prototypes);
}

py::object edge_points(const Platform& p) {
  py::object material = p.surface_cfg(py::arg("diffuse_color") = color(0.0, 0.5, 0.5));
  py::dict prototypes;
  prototypes["sphere"] = p.sphere_cfg(py::arg("radius") = 0.01, py::arg("visual_material") = material);
  return p.markers_cfg(py::arg("prim_path") = "/Visuals/edgePoints", py::arg("markers") = prototypes);
}

// The face-angle record and its three fitting variants, then the feature-edge record on it.
void face_angle_records(py::module_& m, const Platform& p, py::handle base, py::handle rimpost) {
  py::object type = builtin("type"), float_ = builtin("float"), int_ = builtin("int");

  RecordBuilder rb(m, "RimpostCfg", {py::reinterpret_borrow<py::object>(base)});
  rb.doc("Configuration of the face-angle edge-cylinder obstacles; class_type stays to be set by the caller.");
  // There is no usable default here: the variants below replace the field with their own class,
  // while a caller using RimpostCfg directly has to supply one.
  rb.field("class_type", type, missing());
  // In degrees; angle_setting converts such thresholds to radians, so 70 becomes about 1.222.
  rb.field("angle_threshold", float_, py::float_(70.0));
  rb.field("cylinder_radius", float_, py::float_(0.2));
  // 262144 is 2^18, or 64 cubed. grid_settings takes integers from 1 up, so a float such as
  // 262144.0 is refused with a TypeError.
  rb.field("num_grid_cells", int_, py::int_(262144));
  rb.field("visualizer", p.markers_cfg, edge_markers(p));
  // Kept because the three variants below inherit from this record and add or override only their
  // own fields.
  py::object rimpost_cfg = rb.build();

  RecordBuilder pb(m, "PluckerRimpostCfg", {rimpost_cfg});
  pb.doc("Face-angle obstacle whose collinear edges are merged in Pluecker coordinates.");
  pb.field("class_type", type, rimpost.attr("PluckerRimpost"));
  pb.build();

  RecordBuilder sb(m, "RansacRimpostCfg", {rimpost_cfg});
  sb.doc("Face-angle obstacle whose edge end points are clustered (cluster_eps) and refitted by RANSAC.");
  sb.field("class_type", type, rimpost.attr("RansacRimpost"));
  sb.field("max_iter", int_, py::int_(500));
  sb.field("point_distance_threshold", float_, py::float_(0.04));
  sb.field("min_points", int_, py::int_(5));
  sb.field("cluster_eps", float_, py::float_(0.08));
  sb.build();

  RecordBuilder gb(m, "GreedyconcatRimpostCfg", {rimpost_cfg});
  gb.doc("Face-angle obstacle whose edges are chained greedily into straight pieces.");
  gb.field("class_type", type, rimpost.attr("GreedyconcatRimpost"));
  gb.field("adjacent_angle_threshold", float_, py::float_(30.0));
  gb.field("point_distance_threshold", float_, py::float_(0.06));
  gb.field("min_points", int_, py::int_(5));
  gb.build();
}

// Derives from the common base rather than RimpostCfg, so the radius, cell count and edge markers
// are declared again and there is no angle_threshold.
void ray_record(py::module_& m, const Platform& p, py::handle base, py::handle rimpost) {
  py::object type = builtin("type"), float_ = builtin("float"), int_ = builtin("int"), list = builtin("list");
  RecordBuilder yb(m, "RayRimpostCfg", {py::reinterpret_borrow<py::object>(base)});
  yb.doc("Ray-cast edge-cylinder obstacle: cameras, edge detection, clustering and segment fitting.");
  yb.field("class_type", type, rimpost.attr("RayRimpost"));
  yb.field("cylinder_radius", float_, py::float_(0.2));
  yb.field("num_grid_cells", int_, py::int_(262144));
  yb.field("max_iter", int_, py::int_(500));
  yb.field("point_distance_threshold", float_, py::float_(0.005));
  yb.field("min_points", int_, py::int_(15));
  yb.field("cluster_eps", float_, py::float_(0.08));
  // Only the spacing and direction last: size_grid overwrites the 6 x 6 size on every scan. A mesh
  // 8 m across with a vertical offset of 1 gives a 7 m square, and at 0.01 spacing 701 x 701 rays
  // per camera. The direction must not be all zeros.
  yb.field("ray_pattern", p.grid_pattern_cfg,
           p.grid_pattern_cfg(py::arg("resolution") = 0.01, py::arg("size") = list_of<int>({6, 6}),
                              py::arg("direction") = py::make_tuple(0.0, 0.0, -1.0)));
  // The third entry counts twice in the scan: it is subtracted from the mesh extent to size the
  // grid, and when positive it is the clearance above the mesh top for starts that need lifting.
  yb.field("ray_offset_pos", list, list_of<double>({0.0, 0.0, 1.0}));
  py::list axes;
  // Only the first pair names its type; the others are converted to it. The axes need not have
  // unit length, since camera_rotations normalises them, but none may be all zeros.
  for (auto [x, y] : {std::pair{1.0, 1.0}, {-1.0, 1.0}, {1.0, -1.0}, {-1.0, -1.0}})
    axes.append(list_of<double>({x, y, 0.0}));
  yb.field("ray_rotate_axes", list, axes);
  // Radians, unlike the degree thresholds above, with one angle per axis row. About (1, 1, 0), a
  // quarter of pi turns the downward ray (0, 0, -1) into about (-0.5, 0.5, -0.707); the four axes
  // tilt it towards the four diagonals.
  const double quarter = std::numbers::pi * 0.25;
  yb.field("ray_rotate_angle", list, list_of<double>({quarter, quarter, quarter, quarter}));
  // Measured along the ray, not vertically: at a 45 degree tilt, 8 m reaches about 5.66 m down.
  // Longer distances are cut to this value after holes are filled.
  yb.field("max_ray_depth", float_, py::float_(8.0));
  yb.field("depth_canny_thresholds", list, list_of<int>({250, 300}));
  yb.field("normal_canny_thresholds", list, list_of<int>({80, 250}));
  yb.field("cutoff_z_height", float_, py::float_(0.1));
  yb.field("visualizer", p.markers_cfg, edge_markers(p));
  yb.field("points_visualizer", p.markers_cfg, edge_points(p));
  yb.build();
}

// Looks its base up on the module, so face_angle_records must have run first.
void feature_record(py::module_& m, py::handle rimpost) {
  RecordBuilder fb(m, "FeatureRimpostCfg", {m.attr("RimpostCfg")});
  fb.doc("Feature-edge obstacle: one cylinder per feature edge found at feature_angle degrees.");
  fb.field("class_type", builtin("type"), rimpost.attr("FeatureRimpost"));
  fb.field("cylinder_radius", builtin("float"), py::float_(0.2));
  fb.field("feature_angle", builtin("float"), py::float_(15.0));
  fb.build();
}

}  // namespace
}  // namespace orvo::rimpost_cfg

// Each record is listed in __all__ as it is built, in this order.
ORVO_MODULE(rimpost_cfg, m) {
  using namespace orvo;
  using namespace orvo::rimpost_cfg;
  Platform p;
  py::object base = import_from("orvo_engine_isaacsim.terrains.phantomwall.phantomwall_base", "PhantomwallCfg");
  // Loaded before any record because their class_type defaults are read from it. If it imported
  // this module back while loading, it would find no records yet.
  py::object rimpost = import("orvo_engine_isaacsim.terrains.phantomwall.rimpost");
  face_angle_records(m, p, base, rimpost);
  ray_record(m, p, base, rimpost);
  feature_record(m, rimpost);
}
