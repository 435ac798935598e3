// Module orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck_cfg: the sensor's
// configuration and its default debug markers. It imports the sensor module
// (for class_type); the sensor module never imports this one.
#include "orvo/support.hpp"

namespace orvo::bodyspeck_cfg {
namespace {

constexpr const char* kModule = "orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck_cfg";

py::object sphere(py::handle sim_utils, double r, double g, double b) {
  py::object material = sim_utils.attr("PreviewSurfaceCfg")(py::arg("diffuse_color") = py::make_tuple(r, g, b));
  return sim_utils.attr("SphereCfg")(py::arg("radius") = 0.01, py::arg("visual_material") = material);
}

}  // namespace
}  // namespace orvo::bodyspeck_cfg

ORVO_MODULE(bodyspeck_cfg, m) {
  using namespace orvo;
  using namespace orvo::bodyspeck_cfg;
  py::object missing = import_from("dataclasses", "MISSING");
  py::object sim_utils = import("isaaclab.sim");
  py::object markers_cfg = import_from("isaaclab.markers", "VisualizationMarkersCfg");
  py::object sensor_base_cfg = import_from("isaaclab.sensors", "SensorBaseCfg");
  py::object configclass = import_from("isaaclab.utils", "configclass");
  py::object dotsower_cfg = import_from("orvo_engine_isaacsim.sensors.bodyspeck.dotsower_cfg", "DotsowerCfg");
  py::object bodyspeck = import_from("orvo_engine_isaacsim.sensors.bodyspeck.bodyspeck", "Bodyspeck");

  // Marker index 0: points outside every obstacle; index 1: penetrated points.
  py::dict prototypes;
  prototypes["sphere"] = sphere(sim_utils, 0.0, 1.0, 0.0);
  prototypes["sphere_penetrated"] = sphere(sim_utils, 1.0, 0.0, 0.0);
  py::object visualizer = markers_cfg(py::arg("prim_path") = "/Visuals/bodyspeck", py::arg("markers") = prototypes);
  m.attr("BODYSPECK_VISUALIZER_CFG") = visualizer;

  py::object typing = import("typing");
  py::object list_of_str = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(
      &PyList_Type))[py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type))];
  ClassBuilder b(kModule, "BodyspeckCfg", {sensor_base_cfg});
  b.doc(
      "Configuration of the volume-points sensor: the bodies (prim_path), the point generator (dotsower), an "
      "optional declared body order and the debug markers.");
  b.annotate("class_type", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type)))
      .attr("class_type", bodyspeck);
  b.annotate("filter_prim_paths_expr", list_of_str).attr("filter_prim_paths_expr", py::list());
  b.annotate("dotsower", dotsower_cfg).attr("dotsower", missing);
  b.annotate("body_order", typing.attr("Optional")[list_of_str]).attr("body_order", py::none());
  b.annotate("visualizer_cfg", markers_cfg).attr("visualizer_cfg", visualizer);
  m.attr("BodyspeckCfg") = configclass(b.build());
  set_all(m, {"BODYSPECK_VISUALIZER_CFG", "BodyspeckCfg"});
}
