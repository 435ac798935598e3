// The virtual-obstacle interface: the configuration base that names the
// obstacle class and its markers, and the abstract obstacle every concrete
// obstacle implements. An obstacle is built once from the terrain mesh, may be
// drawn, and answers penetration queries for batches of points.
#include "orvo/support.hpp"

namespace orvo::phantomwall_base {
namespace {

constexpr const char* kModule = "orvo_engine_isaacsim.terrains.phantomwall.phantomwall_base";
constexpr const char* kNotImplemented = "This method should be implemented by subclasses.";

[[noreturn]] void unimplemented() { not_implemented(kNotImplemented); }

py::object make_cfg(py::handle configclass, py::handle missing, py::handle markers_cfg) {
  ClassBuilder b(kModule, "PhantomwallCfg", {});
  b.doc("Configuration of a virtual obstacle: the obstacle class it builds and the markers it draws with.");
  b.annotate("class_type", py::module_::import("builtins").attr("type"));
  b.attr("class_type", py::reinterpret_borrow<py::object>(missing));
  b.annotate("visualizer", py::reinterpret_borrow<py::object>(markers_cfg));
  b.attr("visualizer", py::reinterpret_borrow<py::object>(missing));
  return py::reinterpret_borrow<py::object>(configclass)(b.build());
}

py::object make_base(py::handle cfg_type) {
  ClassBuilder b(kModule, "PhantomwallBase", {}, import_from("abc", "ABCMeta"));
  b.doc("A virtual obstacle: built from a terrain mesh, drawn as markers, queried for point penetration.");
  b.method<"__init__(self, cfg: PhantomwallCfg)">([](py::object self, py::object cfg) { self.attr("cfg") = cfg; },
                                                  "Keep the configuration (by reference).",
                                                  {{"PhantomwallCfg", cfg_type}});
  b.method<"generate(self, mesh: trimesh.Trimesh, device: torch.device | str = 'cpu') -> None">(
      [](py::object, py::object, py::object) { unimplemented(); },
      "Build the obstacle from the terrain mesh and keep its tensors on `device`.");
  b.method<"disable_visualizer(self) -> None">([](py::object) { unimplemented(); },
                                               "Hide the markers that visualize created.");
  b.method<"visualize(self)">([](py::object) { unimplemented(); }, "Draw the built obstacle as markers.");
  b.method<"get_points_penetration_offset(self, points: torch.Tensor) -> torch.Tensor">(
      [](py::object, py::object) -> py::object { unimplemented(); },
      "Penetration offset of every point (last dimension 3), in a tensor of the points' shape.");
  for (const char* name : {"generate", "disable_visualizer", "visualize", "get_points_penetration_offset"})
    b.abstract(name);
  return b.build();
}

}  // namespace
}  // namespace orvo::phantomwall_base

ORVO_MODULE(phantomwall_base, m) {
  using namespace orvo;
  py::object configclass = import_from("isaaclab.utils", "configclass");
  py::object missing = import_from("isaaclab.utils", "MISSING");
  py::object markers_cfg = import_from("isaaclab.markers", "VisualizationMarkersCfg");
  // Their types appear in the operations' annotations.
  import("trimesh");
  import("torch");
  py::object cfg = phantomwall_base::make_cfg(configclass, missing, markers_cfg);
  m.attr("PhantomwallCfg") = cfg;
  m.attr("PhantomwallBase") = phantomwall_base::make_base(cfg);
  set_all(m, {"PhantomwallCfg", "PhantomwallBase"});
}
