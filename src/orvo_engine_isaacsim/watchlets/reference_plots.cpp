// Plot monitors of a single-environment run: the reference's joint values, and
// the robot's and the reference's base positions, taken from frame 0 of the
// reference frame.
#include "watchlets.hpp"

namespace orvo::watchlets::reference_plots {
namespace {

// Both texts serve as class name and warning text; the registry takes its keys from the class
// names.
constexpr const char* kJointKind = "ShadowingJointReferenceMonitorTerm";
constexpr const char* kBaseKind = "ShadowingBasePosMonitorTerm";

Name n_reference_cfg("reference_cfg");
Name n_motion_reference("_motion_reference"), n_reference_joint_ids("_reference_joint_ids"), n_robot("_robot");
Name n_joint_pos_ref("_joint_pos_ref"), n_joint_vel_ref("_joint_vel_ref");
Name n_robot_base_pos("_robot_base_pos"), n_reference_base_pos("_reference_base_pos");
Name n_reference_frame("reference_frame");
// Two different sources: the first is read from the reference frame, the second from the robot's
// data.
Name n_base_pos_w("base_pos_w"), n_root_pos_w("root_pos_w");

// Mean of all elements, as a plain number.
py::object mean_number(py::handle tensor) { return host_number(call_method(tensor, n_mean)); }

// ---- ShadowingJointReferenceMonitorTerm ----

void construct_joint(const ClassRef& cls, py::object self, py::object cfg, py::object env) {
  // Must come first: the parameters and the device are read from `self` below.
  construct_base(cls, self, cfg, env);
  warn_unless_single_env(env, kJointKind);
  // The plotted joints come from the selector itself, so it is required.
  py::object selector = item(params_of(self), n_reference_cfg);
  set(self, n_motion_reference, scene_entity(env, selector));
  // The ids need a length, because the buffers get one column per id; a slice would raise at
  // `py::len` below.
  py::object ids = get(selector, n_joint_ids);
  set(self, n_reference_joint_ids, ids);
  // One environment and four selected joints give buffers of shape (1, 4).
  py::object shape = py::make_tuple(get(env, n_num_envs), py::int_(py::len(ids)));
  py::object device = get(self, n_device);
  set(self, n_joint_pos_ref, zeros(shape, torch_float32.get(), device));
  set(self, n_joint_vel_ref, zeros(shape, torch_float32.get(), device));
}

// The term is refreshed only here. It defines no `reset_idx`, so the base's empty one runs at a
// reset and the buffers keep their last copied values until the next update.
void update_joint(py::object self, py::object /*dt*/) {
  py::object entity = get(self, n_motion_reference);
  // Selects every environment, frame 0 and the chosen joints. The integer drops the frame
  // dimension, so the result has the buffers' shape of environments by joints.
  py::object columns = py::make_tuple(full_slice(), py::int_(0), get(self, n_reference_joint_ids));
  // Copying in place detaches the logged values from the reference's own tensors, which may change
  // before the log is read.
  call_method(get(self, n_joint_pos_ref), n_copy_, item(get(get(entity, n_reference_frame), n_joint_pos), columns));
  call_method(get(self, n_joint_vel_ref), n_copy_, item(get(get(entity, n_reference_frame), n_joint_vel), columns));
}

// The flag is ignored, so the same two keys go into both the step and the episode log. Before the
// first update both are 0.
py::dict log_joint(py::object self, py::object /*is_episode*/) {
  py::dict log;
  // Averages over environments and joints together: joint values 0.2 and 0.6 in one environment
  // log 0.4.
  log["joint_pos_ref"] = mean_number(get(self, n_joint_pos_ref));
  log["joint_vel_ref"] = mean_number(get(self, n_joint_vel_ref));
  return log;
}

// ---- ShadowingBasePosMonitorTerm ----

// The entity named by an optional selector parameter; only the default's
// name is used, nothing is stored.
py::object entity_named(py::handle env, py::handle params, Name& key, const char* fallback) {
  // None marks absence, so a missing parameter and one explicitly set to None both select the
  // fallback name.
  py::object selector = param_or(params, key, py::none());
  py::object name = selector.is_none() ? py::str(fallback) : get(selector, n_name);
  return item(get(env, n_scene), name);
}

// Unlike the joint term, this one can be built without parameters for its entities, since both
// selectors have default scene names.
void construct_base_pos(const ClassRef& cls, py::object self, py::object cfg, py::object env) {
  construct_base(cls, self, cfg, env);
  warn_unless_single_env(env, kBaseKind);
  py::object params = params_of(self);
  set(self, n_motion_reference, entity_named(env, params, n_reference_cfg, "motion_reference"));
  set(self, n_robot, entity_named(env, params, n_robot_cfg, "robot"));
  // One row per environment and one column per axis; `log_base_pos` relies on the columns being x,
  // y, z in that order.
  py::object shape = py::make_tuple(get(env, n_num_envs), py::int_(3));
  py::object device = get(self, n_device);
  set(self, n_robot_base_pos, zeros(shape, torch_float32.get(), device));
  set(self, n_reference_base_pos, zeros(shape, torch_float32.get(), device));
}

void update_base_pos(py::object self, py::object /*dt*/) {
  // Built once and reused, since this index does not depend on the term, unlike the joint term's,
  // which holds that term's joint ids.
  static Lazy frame_zero([] { return py::object(py::make_tuple(full_slice(), py::int_(0))); });
  // Positions are copied as they are, with no offset subtracted, so robot and reference are
  // comparable only as far as their sources share a frame.
  call_method(get(self, n_robot_base_pos), n_copy_, get(get(get(self, n_robot), n_data), n_root_pos_w));
  py::object frame = get(get(self, n_motion_reference), n_reference_frame);
  // Dropping the frame dimension leaves one three-component row per environment, matching the
  // buffer.
  call_method(get(self, n_reference_base_pos), n_copy_, item(get(frame, n_base_pos_w), frame_zero));
}

// As in the joint term, the flag is ignored and both logs get the same keys, here six.
py::dict log_base_pos(py::object self, py::object /*is_episode*/) {
  static const char* const robot_keys[] = {"robot_base_pos_x", "robot_base_pos_y", "robot_base_pos_z"};
  static const char* const reference_keys[] = {"reference_base_pos_x", "reference_base_pos_y", "reference_base_pos_z"};
  py::dict log;
  // Pairs each buffer with its own key list; position in the list is the column index, so
  // reordering the keys would mislabel the axes.
  for (auto [buffer, keys] :
       {std::pair{&n_robot_base_pos, robot_keys}, std::pair{&n_reference_base_pos, reference_keys}}) {
    py::object values = get(self, *buffer);
    // Each axis is averaged over the environments: x values 1.0 and 3.0 log 2.0, which is neither
    // robot's position. With a single environment the mean is the position itself. Each entry is a
    // separate read to the host.
    for (int axis = 0; axis < 3; ++axis)
      log[keys[axis]] = mean_number(item(values, py::make_tuple(full_slice(), py::int_(axis))));
  }
  return log;
}

}  // namespace

// Leaves `reset_idx` to the base class, which does nothing; `get_log` has to be defined because
// the base declares it abstract.
py::object make_joint_term() {
  ClassBuilder b(module_name(), kJointKind, {monitor_term_base()});
  ClassRef cls = b.ref();
  b.doc("The reference's joint positions and velocities at frame 0, for plots of a single-environment run.");
  b.method<"__init__(self, cfg, env)">(
      [cls](py::object self, py::object cfg, py::object env) { construct_joint(cls, self, cfg, env); },
      "Take the reference and the joints its selector names.");
  b.method<"update(self, dt)">(&update_joint, "Copy the selected frame-0 reference joint values.");
  b.method<"get_log(self, is_episode=False)">(&log_joint, "Mean reference joint position and velocity.");
  return b.build();
}

// The returned class is listed in the registry after the joint term, following the order in the
// module's class array.
py::object make_base_pos_term() {
  ClassBuilder b(module_name(), kBaseKind, {monitor_term_base()});
  ClassRef cls = b.ref();
  b.doc(
      "The robot's root position and the reference's frame-0 base position, axis by axis, for plots of a "
      "single-environment run.");
  b.method<"__init__(self, cfg, env)">(
      [cls](py::object self, py::object cfg, py::object env) { construct_base_pos(cls, self, cfg, env); },
      "Take the robot and the reference.");
  b.method<"update(self, dt)">(&update_base_pos, "Copy the robot's and the reference's base positions.");
  b.method<"get_log(self, is_episode=False)">(&log_base_pos, "Mean robot and reference base position per axis.");
  return b.build();
}

}  // namespace orvo::watchlets::reference_plots
