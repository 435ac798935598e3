// The virtual-obstacle interface: the configuration base that names the
// obstacle class and its markers, and the abstract obstacle every concrete
// obstacle implements. An obstacle is built once from the terrain mesh, may be
// drawn, and answers penetration queries for batches of points.
#include "orvo/records.hpp"

namespace orvo::phantomwall_base {
namespace {

constexpr const char* kNotImplemented = "This method should be implemented by subclasses.";

[[noreturn]] void unimplemented() { not_implemented(kNotImplemented); }

py::object make_cfg(const py::module_& m, py::handle markers_cfg) {
  RecordBuilder b(m, "PhantomwallCfg");
  b.doc("Configuration of a virtual obstacle: the obstacle class it builds and the markers it draws with.");
  b.field("class_type", builtin("type"), missing());
  b.field("visualizer", markers_cfg, missing());
  return b.build();
}

py::object make_base(py::handle cfg_type) {
  ClassBuilder b(module_name(), "PhantomwallBase", {}, import_from("abc", "ABCMeta"));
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
  py::object markers_cfg = import_from("isaaclab.markers", "VisualizationMarkersCfg");
  // Their types appear in the operations' annotations.
  import("trimesh");
  import("torch");
  py::object cfg = phantomwall_base::make_cfg(m, markers_cfg);
  m.attr("PhantomwallBase") = phantomwall_base::make_base(cfg);
  set_all(m, {"PhantomwallCfg", "PhantomwallBase"});
}
