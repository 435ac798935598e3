// After a restore the physics engine still holds the drive commands and external
// wrenches of the moment before it; hand it the restored ones.
#include "lifecycle.hpp"

namespace orvo::lifecycle {

// Restore calls this after the scene, environment and component writes and before the simulation's
// forward call. It takes no values from the snapshot itself: it reads the buffers and composers as
// those writes left them, so calling it earlier would send the old commands again.
void write_restored_articulation_targets(py::handle self) {
  static Name n_scene("scene"), n_articulations("articulations"), n_propkit("propkit"),
      n_root_physx_view("root_physx_view"), n_all_indices("_ALL_INDICES"), n_set_efforts("set_dof_actuation_forces"),
      n_set_positions("set_dof_position_targets"), n_set_velocities("set_dof_velocity_targets"),
      n_efforts("_joint_effort_target_sim"), n_positions("_joint_pos_target_sim"),
      n_velocities("_joint_vel_target_sim"), n_implicit("_has_implicit_actuators"),
      n_instantaneous("_instantaneous_wrench_composer"), n_permanent("_permanent_wrench_composer"),
      n_force("composed_force_as_torch"), n_torque("composed_torque_as_torch"), n_active("active"), n_view("view"),
      n_apply("apply_forces_and_torques_at_position");
  static KwNames kw_wrench{"force_data", "torque_data", "position_data", "indices", "is_global"};
  py::object scene = get(env_of(self), n_scene);

  // Joint drive commands, articulation by articulation.
  py::object articulations = get(scene, n_articulations);
  for (py::handle name : mapping_keys(articulations)) {
    py::object articulation = item(articulations, name);
    py::object view = get(articulation, n_root_physx_view);
    py::object indices = get(articulation, n_all_indices);
    call_method(view, n_set_efforts, get(articulation, n_efforts), indices);
    // Efforts go out for every articulation, but position and velocity targets only where this
    // flag is truthy; otherwise the view's own targets stay untouched.
    if (truthy(get(articulation, n_implicit))) {
      call_method(view, n_set_positions, get(articulation, n_positions), indices);
      call_method(view, n_set_velocities, get(articulation, n_velocities), indices);
    }
  }

  // External wrenches: every articulation, then every rigid object, one call each.
  py::list assets;
  articulations = get(scene, n_articulations);
  for (py::handle name : mapping_keys(articulations)) assets.append(item(articulations, name));
  // A scene without this attribute adds nothing, and the list then holds the articulations alone.
  py::object propkit = get_if_present(scene, n_propkit);
  if (propkit) {
    for (py::handle name : mapping_keys(propkit)) assets.append(item(propkit, name));
  }
  for (py::handle asset : assets) {
    py::object view = get(asset, n_root_physx_view);
    py::object indices = get(asset, n_all_indices);
    py::object instantaneous = get(asset, n_instantaneous);
    py::object permanent = get(asset, n_permanent);
    // The permanent composer's active flag is not consulted, so every asset gets a call below,
    // even when neither composer is active.
    py::object forces = get(permanent, n_force);
    py::object torques = get(permanent, n_torque);
    // An inactive instantaneous composer is left out of the sum. When active, permanent (0, 0, 5)
    // and instantaneous (1, 0, 0) give (1, 0, 5).
    if (truthy(get(instantaneous, n_active))) {
      // New tensors: neither composer changes.
      forces = forces + get(instantaneous, n_force);
      torques = torques + get(instantaneous, n_torque);
    }
    // Flattens to one row of three per body: shape (4, 2, 3) becomes (8, 3). No positions are
    // passed, and the last argument marks the vectors as not global.
    call_method_kw(view, n_apply, kw_wrench, call_method(forces, n_view, py::int_(-1), py::int_(3)),
                   call_method(torques, n_view, py::int_(-1), py::int_(3)), py::handle(Py_None), indices,
                   py::handle(Py_False));
  }
}

}  // namespace orvo::lifecycle
