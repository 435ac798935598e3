// The framework's entry into this backend: announces the adapter, the terrain
// builders and the scene-entity binding under the engine name "isaacsim".
//
// Everything is named by lazy reference; nothing of the simulator layer or of
// another module of this package is imported here.
#include "orvo/support.hpp"

namespace orvo::plugin {
namespace {

constexpr const char* kEngine = "isaacsim";
constexpr const char* kAdapterRef = "orvo_engine_isaacsim.facade:IsaacSimAdapter";
constexpr const char* kTerrainPrefix = "orvo_engine_isaacsim.groundsmith:";
constexpr const char* kStandardTileRef = "orvo_engine_isaacsim.groundsmith:build_standard_tile";

Globals globals;

void register_all() {
  // Looked up at call time, so a rebinding in the module namespace is seen.
  globals["register_adapter"](kEngine, kAdapterRef);
  py::dict terrains = globals["WHOLE_TERRAINS"];
  for (auto item : terrains) {
    globals["register_terrain"](kEngine, item.first, py::str(kTerrainPrefix) + py::str(item.second));
  }
  for (auto kind : py::iter(globals["_STANDARD_TILES"])) {
    globals["register_sub_terrain"](kEngine, kind, kStandardTileRef);
  }
  globals["_entity"].attr("register")(
      kEngine, py::arg("kinds") = py::make_tuple("joint", "body", "fixed_tendon", "object_collection"),
      py::arg("cfg") = py::make_tuple("isaaclab.managers", "SceneEntityCfg"), py::arg("container") = builtin("list"));
}

}  // namespace
}  // namespace orvo::plugin

ORVO_MODULE(plugin, m) {
  using namespace orvo;
  m.doc() =
      "The framework's entry into the isaacsim backend: `register()` announces the adapter, the terrain builders and "
      "the scene-entity binding.\n\n"
      "WHOLE_TERRAINS maps each whole-terrain kind to the name of its builder in "
      "orvo_engine_isaacsim.groundsmith: the builders `register()` registers, and the ones the scene builds "
      "with where the framework's terrain registry offers no whole-terrain lookup.";
  m.attr("register_adapter") = import_from("orvo_engine", "register_adapter");
  m.attr("register_sub_terrain") = import_from("orvo_engine", "register_sub_terrain");
  m.attr("register_terrain") = import_from("orvo_engine", "register_terrain");
  m.attr("_entity") = import_from("orvo_engine.bridge", "entity");

  py::dict terrains;
  terrains["plane"] = "build_plane";
  terrains["generator"] = "build_generator";
  terrains["rough"] = "build_rough";
  terrains["motion_matched"] = "build_motion_matched";
  m.attr("WHOLE_TERRAINS") = terrains;
  m.attr("_STANDARD_TILES") = py::make_tuple("pyramid_stairs", "pyramid_stairs_inv", "boxes", "random_rough",
                                             "hf_pyramid_slope", "hf_pyramid_slope_inv");

  plugin::globals.bind(m);
  py::object reg =
      def<"register()">(m, &plugin::register_all,
                        "Register the isaacsim adapter, terrain builders and scene-entity binding with the framework.");
  reg.attr("orvo_engine_api") = ">=0.1,<0.2";
}
