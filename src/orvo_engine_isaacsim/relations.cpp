// Collision exclusions between a robot's own bodies: a spawn configuration
// whose spawn function, after the robot is spawned, marks every listed pair of
// bodies as a filtered collision pair on the stage. Loads before the simulator
// boots: the stage layer is imported only while spawning.
#include "orvo/closure.hpp"

namespace orvo::relations {
namespace {

py::object spawn_with_exclusions(py::tuple exclusions, py::object inner, py::object prim_path, py::object cfg,
                                 py::object translation, py::object orientation) {
  py::object sdf = import_from("pxr", "Sdf");
  py::object usd_physics = import_from("pxr", "UsdPhysics");
  py::object find_matching_prim_paths = import_from("isaaclab.sim", "find_matching_prim_paths");
  py::object get_current_stage = import_from("isaaclab.sim", "get_current_stage");

  // The inner spawn function never sees this wrapper as its configuration's func.
  py::object inner_cfg = cfg.attr("replace")(py::arg("func") = inner);
  py::object spawned =
      inner(prim_path, inner_cfg, py::arg("translation") = translation, py::arg("orientation") = orientation);
  py::object stage = get_current_stage();
  py::object robots = find_matching_prim_paths(prim_path);
  if (py::len(robots) == 0) {
    runtime_error("Isaac collision exclusions matched no articulation at " + quoted(prim_path) + ".");
  }
  py::object filtered_pairs = usd_physics.attr("FilteredPairsAPI");
  for (py::handle robot : robots) {
    std::string root = str(robot) + "/";
    for (py::handle exclusion : exclusions) {
      std::string path_a = root + str(exclusion.attr("body_a"));
      std::string path_b = root + str(exclusion.attr("body_b"));
      py::object prim_a = stage.attr("GetPrimAtPath")(path_a);
      py::object prim_b = stage.attr("GetPrimAtPath")(path_b);
      if (!truthy(prim_a.attr("IsValid")()) || !truthy(prim_b.attr("IsValid")())) {
        runtime_error("Isaac collision exclusion " + quoted(exclusion.attr("pair")) + " did not resolve under " +
                      quoted(robot) + ".");
      }
      // One direction only: body B's prim is left as it is.
      filtered_pairs.attr("Apply")(prim_a).attr("CreateFilteredPairsRel")().attr("AddTarget")(sdf.attr("Path")(path_b));
    }
  }
  return spawned;
}

py::object with_collision_exclusions(py::object spawn, py::handle exclusions) {
  // Taken once: later changes to the caller's sequence do not reach the spawn function.
  py::tuple pairs = steal(PySequence_Tuple(exclusions.ptr()));
  if (pairs.empty()) return spawn;
  static Lazy core([] {
    return function<"spawn_with_exclusions(exclusions, inner, /, prim_path, cfg, translation=None, orientation=None)">(
        module_name(), &spawn_with_exclusions,
        "Spawn with the inner spawn function, then author the collision exclusions under every matched robot.", {},
        "with_collision_exclusions.<locals>.spawn_with_exclusions");
  });
  py::object fn = bind_front(core, py::make_tuple(pairs, spawn.attr("func")));
  return spawn.attr("replace")(py::arg("func") = fn);
}

}  // namespace
}  // namespace orvo::relations

ORVO_MODULE(relations, m) {
  using namespace orvo;
  def<"with_collision_exclusions(spawn: typing.Any, exclusions: collections.abc.Sequence[typing.Any]) -> typing.Any">(
      m, &relations::with_collision_exclusions,
      "A copy of the spawn configuration whose spawn function also filters the collisions of every listed pair "
      "of the robot's bodies; the configuration itself when there is no pair.");
  set_all(m, {"with_collision_exclusions"});
}
