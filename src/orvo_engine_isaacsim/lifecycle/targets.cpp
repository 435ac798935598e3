// After a restore the physics engine still holds the drive commands and external
// wrenches of the moment before it; hand it the restored ones.
#include "lifecycle.hpp"

namespace orvo::lifecycle {

namespace {}  // namespace

void write_restored_articulation_targets(py::handle self) {
  py::object scene = env_of(self).attr("scene");

  // Joint drive commands, articulation by articulation.
  py::object articulations = scene.attr("articulations");
  for (py::handle name : mapping_keys(articulations)) {
    py::object articulation = articulations[name];
    py::object view = articulation.attr("root_physx_view");
    py::object indices = articulation.attr("_ALL_INDICES");
    view.attr("set_dof_actuation_forces")(articulation.attr("_joint_effort_target_sim"), indices);
    if (truthy(articulation.attr("_has_implicit_actuators"))) {
      view.attr("set_dof_position_targets")(articulation.attr("_joint_pos_target_sim"), indices);
      view.attr("set_dof_velocity_targets")(articulation.attr("_joint_vel_target_sim"), indices);
    }
  }

  // External wrenches: every articulation, then every rigid object, one call each.
  py::list assets;
  articulations = scene.attr("articulations");
  for (py::handle name : mapping_keys(articulations)) assets.append(articulations[name]);
  py::object propkit = getattr_or(scene, "propkit", missing());
  if (!propkit.is(missing())) {
    for (py::handle name : mapping_keys(propkit)) assets.append(propkit[name]);
  }
  for (py::handle asset : assets) {
    py::object view = asset.attr("root_physx_view");
    py::object indices = asset.attr("_ALL_INDICES");
    py::object instantaneous = asset.attr("_instantaneous_wrench_composer");
    py::object permanent = asset.attr("_permanent_wrench_composer");
    py::object forces = permanent.attr("composed_force_as_torch");
    py::object torques = permanent.attr("composed_torque_as_torch");
    if (truthy(instantaneous.attr("active"))) {
      // New tensors: neither composer changes.
      forces = forces + instantaneous.attr("composed_force_as_torch");
      torques = torques + instantaneous.attr("composed_torque_as_torch");
    }
    view.attr("apply_forces_and_torques_at_position")(
        py::arg("force_data") = forces.attr("view")(-1, 3), py::arg("torque_data") = torques.attr("view")(-1, 3),
        py::arg("position_data") = py::none(), py::arg("indices") = indices, py::arg("is_global") = false);
  }
}

}  // namespace orvo::lifecycle
