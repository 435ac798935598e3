// Configurations of the edge-cylinder obstacles: the obstacle class each one
// builds, the thresholds and sizes of edge finding and cylinder laying, and
// the markers. Lists and nested configurations are copied per instance by
// configclass, so an obstacle that writes into its configuration (the ray-cast
// pattern size) changes neither the class default nor other instances.
#include <numbers>

#include "orvo/support.hpp"

namespace orvo::rimpost_cfg {
namespace {

constexpr const char* kModule = "orvo_engine_isaacsim.terrains.phantomwall.rimpost_cfg";

struct Platform {
  py::object configclass, missing, markers_cfg, cylinder_cfg, sphere_cfg, surface_cfg, grid_pattern_cfg;
  py::object type = py::module_::import("builtins").attr("type");
  py::object float_ = py::module_::import("builtins").attr("float");
  py::object int_ = py::module_::import("builtins").attr("int");
  py::object list = py::module_::import("builtins").attr("list");
};

py::tuple color(double r, double g, double b) { return py::make_tuple(r, g, b); }

// Edge markers: a unit cylinder (radius 1, height 1) that each row scales.
py::object edge_markers(const Platform& p) {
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

// A field: annotation and class default, in declaration order.
void field(ClassBuilder& b, const char* name, py::handle type, py::object value) {
  b.annotate(name, py::reinterpret_borrow<py::object>(type));
  b.attr(name, std::move(value));
}

py::object finish(const Platform& p, ClassBuilder& b) { return p.configclass(b.build()); }

py::object obstacle(const py::module_& rimpost, const char* name) { return rimpost.attr(name); }

}  // namespace
}  // namespace orvo::rimpost_cfg

ORVO_MODULE(rimpost_cfg, m) {
  using namespace orvo;
  using namespace orvo::rimpost_cfg;
  Platform p;
  p.configclass = import_from("isaaclab.utils", "configclass");
  p.missing = import_from("isaaclab.utils", "MISSING");
  p.markers_cfg = import_from("isaaclab.markers", "VisualizationMarkersCfg");
  p.cylinder_cfg = import_from("isaaclab.sim", "CylinderCfg");
  p.sphere_cfg = import_from("isaaclab.sim", "SphereCfg");
  p.surface_cfg = import_from("isaaclab.sim", "PreviewSurfaceCfg");
  p.grid_pattern_cfg = import_from("isaaclab.sensors.patterns", "GridPatternCfg");
  py::object base = import_from("orvo_engine_isaacsim.terrains.phantomwall.phantomwall_base", "PhantomwallCfg");
  auto rimpost = py::module_::import("orvo_engine_isaacsim.terrains.phantomwall.rimpost");
  py::list exports;
  auto add = [&](const char* name, py::object cls) {
    m.attr(name) = cls;
    exports.append(name);
    return cls;
  };

  ClassBuilder rb(kModule, "RimpostCfg", {base});
  rb.doc("Configuration of the face-angle edge-cylinder obstacles; class_type stays to be set by the caller.");
  field(rb, "class_type", p.type, p.missing);
  field(rb, "angle_threshold", p.float_, py::float_(70.0));
  field(rb, "cylinder_radius", p.float_, py::float_(0.2));
  field(rb, "num_grid_cells", p.int_, py::int_(262144));
  field(rb, "visualizer", p.markers_cfg, edge_markers(p));
  py::object rimpost_cfg = add("RimpostCfg", finish(p, rb));

  ClassBuilder pb(kModule, "PluckerRimpostCfg", {rimpost_cfg});
  pb.doc("Face-angle obstacle whose collinear edges are merged in Pluecker coordinates.");
  field(pb, "class_type", p.type, obstacle(rimpost, "PluckerRimpost"));
  add("PluckerRimpostCfg", finish(p, pb));

  ClassBuilder sb(kModule, "RansacRimpostCfg", {rimpost_cfg});
  sb.doc("Face-angle obstacle whose edge end points are clustered (cluster_eps) and refitted by RANSAC.");
  field(sb, "class_type", p.type, obstacle(rimpost, "RansacRimpost"));
  field(sb, "max_iter", p.int_, py::int_(500));
  field(sb, "point_distance_threshold", p.float_, py::float_(0.04));
  field(sb, "min_points", p.int_, py::int_(5));
  field(sb, "cluster_eps", p.float_, py::float_(0.08));
  add("RansacRimpostCfg", finish(p, sb));

  ClassBuilder gb(kModule, "GreedyconcatRimpostCfg", {rimpost_cfg});
  gb.doc("Face-angle obstacle whose edges are chained greedily into straight pieces.");
  field(gb, "class_type", p.type, obstacle(rimpost, "GreedyconcatRimpost"));
  field(gb, "adjacent_angle_threshold", p.float_, py::float_(30.0));
  field(gb, "point_distance_threshold", p.float_, py::float_(0.06));
  field(gb, "min_points", p.int_, py::int_(5));
  add("GreedyconcatRimpostCfg", finish(p, gb));

  ClassBuilder yb(kModule, "RayRimpostCfg", {base});
  yb.doc("Ray-cast edge-cylinder obstacle: cameras, edge detection, clustering and segment fitting.");
  field(yb, "class_type", p.type, obstacle(rimpost, "RayRimpost"));
  field(yb, "cylinder_radius", p.float_, py::float_(0.2));
  field(yb, "num_grid_cells", p.int_, py::int_(262144));
  field(yb, "max_iter", p.int_, py::int_(500));
  field(yb, "point_distance_threshold", p.float_, py::float_(0.005));
  field(yb, "min_points", p.int_, py::int_(15));
  field(yb, "cluster_eps", p.float_, py::float_(0.08));
  field(yb, "ray_pattern", p.grid_pattern_cfg,
        p.grid_pattern_cfg(py::arg("resolution") = 0.01, py::arg("size") = list_of<int>({6, 6}),
                           py::arg("direction") = py::make_tuple(0.0, 0.0, -1.0)));
  field(yb, "ray_offset_pos", p.list, list_of<double>({0.0, 0.0, 1.0}));
  py::list axes;
  for (auto [x, y] : {std::pair{1.0, 1.0}, {-1.0, 1.0}, {1.0, -1.0}, {-1.0, -1.0}})
    axes.append(list_of<double>({x, y, 0.0}));
  field(yb, "ray_rotate_axes", p.list, axes);
  const double quarter = std::numbers::pi * 0.25;
  field(yb, "ray_rotate_angle", p.list, list_of<double>({quarter, quarter, quarter, quarter}));
  field(yb, "max_ray_depth", p.float_, py::float_(8.0));
  field(yb, "depth_canny_thresholds", p.list, list_of<int>({250, 300}));
  field(yb, "normal_canny_thresholds", p.list, list_of<int>({80, 250}));
  field(yb, "cutoff_z_height", p.float_, py::float_(0.1));
  field(yb, "visualizer", p.markers_cfg, edge_markers(p));
  field(yb, "points_visualizer", p.markers_cfg, edge_points(p));
  add("RayRimpostCfg", finish(p, yb));

  ClassBuilder fb(kModule, "FeatureRimpostCfg", {rimpost_cfg});
  fb.doc("Feature-edge obstacle: one cylinder per feature edge found at feature_angle degrees.");
  field(fb, "class_type", p.type, obstacle(rimpost, "FeatureRimpost"));
  field(fb, "cylinder_radius", p.float_, py::float_(0.2));
  field(fb, "feature_angle", p.float_, py::float_(15.0));
  add("FeatureRimpostCfg", finish(p, fb));

  m.attr("__all__") = exports;
}
