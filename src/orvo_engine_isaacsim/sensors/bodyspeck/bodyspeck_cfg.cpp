// Module orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck_cfg: the sensor's
// configuration and its default debug markers. It imports the sensor module
// (for class_type); the sensor module never imports this one.
#include "orvo/records.hpp"

namespace orvo::bodyspeck_cfg {
namespace {

// Both marker prototypes come from here and differ only in colour, given as red, green and blue
// from 0 to 1.
py::object sphere(py::handle sim_utils, double r, double g, double b) {
  py::object material = sim_utils.attr("PreviewSurfaceCfg")(py::arg("diffuse_color") = py::make_tuple(r, g, b));
  return sim_utils.attr("SphereCfg")(py::arg("radius") = 0.01, py::arg("visual_material") = material);
}

}  // namespace
}  // namespace orvo::bodyspeck_cfg

ORVO_MODULE(bodyspeck_cfg, m) {
  using namespace orvo;
  using namespace orvo::bodyspeck_cfg;
  py::object sim_utils = import("isaaclab.sim");
  py::object markers_cfg = import_from("isaaclab.markers", "VisualizationMarkersCfg");
  py::object sensor_base_cfg = import_from("isaaclab.sensors", "SensorBaseCfg");
  py::object dotsower_cfg = import_from("orvo_engine_isaacsim.sensors.bodyspeck.dotsower_cfg", "DotsowerCfg");
  // `class_type` below holds the class itself, not its name, so the sensor module has to be loaded
  // before the record is built.
  py::object bodyspeck = import_from("orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck", "Bodyspeck");

  // Marker index 0: points outside every obstacle; index 1: penetrated points.
  py::dict prototypes;
  // The dict keeps insertion order and that order gives the marker indices, so swapping these two
  // entries would draw penetrated points green and free ones red.
  prototypes["sphere"] = sphere(sim_utils, 0.0, 1.0, 0.0);
  prototypes["sphere_penetrated"] = sphere(sim_utils, 1.0, 0.0, 0.0);
  py::object visualizer = markers_cfg(py::arg("prim_path") = "/Visuals/bodyspeck", py::arg("markers") = prototypes);
  m.attr("BODYSPECK_VISUALIZER_CFG") = visualizer;
  set_all(m, {"BODYSPECK_VISUALIZER_CFG"});

  py::object list_of_str = builtin("list")[builtin("str")];
  RecordBuilder b(m, "BodyspeckCfg", {sensor_base_cfg});
  b.doc(
      "Configuration of the volume-points sensor: the bodies (prim_path), the point generator (dotsower), an "
      "optional declared body order and the debug markers.");
  b.field("class_type", builtin("type"), bodyspeck);
  b.field("filter_prim_paths_expr", list_of_str, py::list());
  // Has no usable default: `generator_of` refuses to initialise the sensor until this holds a
  // configuration whose `func` is callable.
  b.field("dotsower", dotsower_cfg, missing());
  // None skips the check. A list must equal the view's names in number and order: a view of
  // ["left", "right"] refuses a declared ["right", "left"], because the record's body axis follows
  // the view.
  b.field("body_order", import("typing").attr("Optional")[list_of_str], py::none());
  b.field("visualizer_cfg", markers_cfg, visualizer);
  b.build();
}
