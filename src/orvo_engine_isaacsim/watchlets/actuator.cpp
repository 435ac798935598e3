// ActuatorMonitorTerm: joint-averaged actuator signals of one articulation,
// for plots of a single-environment run.
#include <array>

#include "watchlets.hpp"

namespace orvo::watchlets::actuator {
namespace {

// Names the class as well as the warning, and the module registers classes by `__name__`, so
// changing this text changes the key a task requests.
constexpr const char* kKind = "ActuatorMonitorTerm";

Name n_asset("asset"), n_asset_joint_ids("asset_joint_ids");
Name n_torque_scale("torque_plot_scale"), n_vel_scale("joint_vel_plot_scale"), n_power_scale("joint_power_plot_scale");
Name n_pos_cmd("_joint_pos_cmd"), n_applied("_applied_torque"), n_computed("_computed_torque");
Name n_skeleton("_joint_pos_skeleton"), n_vel("_joint_vel"), n_power("_joint_power");
Name f_pos_target("joint_pos_target"), f_applied("applied_torque"), f_computed("computed_torque");

// Buffer and the articulation data field it averages, in update order.
struct Signal {
  Name* buffer;
  Name* field;
};
// Only addresses are stored, so it does not matter whether the shared names from the header are
// constructed yet. Power is left out because it has no data field: `update` derives it once these
// five are filled.
const std::array<Signal, 5> kSignals = {{{&n_pos_cmd, &f_pos_target},
                                         {&n_applied, &f_applied},
                                         {&n_computed, &f_computed},
                                         {&n_skeleton, &n_joint_pos},
                                         {&n_vel, &n_joint_vel}}};
// Allocation and reset both walk this list, so a buffer added to the class belongs here too.
const std::array<Name*, 6> kBuffers = {&n_pos_cmd, &n_applied, &n_computed, &n_skeleton, &n_vel, &n_power};

// The base constructor runs first because the parameters and the device are read back from `self`.
// The buffers become plain tensor attributes, which is what the manager's snapshot captures and
// restores.
void construct(const ClassRef& cls, py::object self, py::object cfg, py::object env) {
  construct_base(cls, self, cfg, env);
  warn_unless_single_env(env, kKind);
  py::object params = params_of(self);
  py::object selector = item(params, n_asset_cfg);
  set(self, n_asset, scene_entity(env, selector));
  set(self, n_asset_joint_ids, get(selector, n_joint_ids));
  py::object one = py::float_(1.0);
  // Each scale is stored under its parameter's own name; a missing one becomes 1.0 and leaves its
  // signal unscaled.
  for (Name* scale : {&n_torque_scale, &n_vel_scale, &n_power_scale}) set(self, *scale, param_or(params, *scale, one));
  // The bare environment count as shape gives one-dimensional buffers, one slot per environment.
  py::object shape = get(env, n_num_envs);
  py::object device = get(self, n_device);
  for (Name* buffer : kBuffers) set(self, *buffer, zeros(shape, torch_float32.get(), device));
}

void update(py::object self, py::object /*dt*/) {
  py::object data = get(get(self, n_asset), n_data);
  py::object columns = py::make_tuple(full_slice(), get(self, n_asset_joint_ids));
  for (const Signal& s : kSignals) {
    // Indexing keeps the environment dimension and picks the joints; the mean over the last
    // dimension leaves one value per environment. Joint torques 2 and 4 store 3.
    py::object mean = call_method(item(get(data, *s.field), columns), n_mean, py::int_(-1));
    // Written in place, so the buffer keeps its own storage, dtype and device and does not alias
    // the articulation's data.
    call_method(get(self, *s.buffer), n_copy_, mean);
  }
  // A product of the two joint means, averaged over the environments into
  // every slot; not the mean of per-joint powers.
  py::object power = get(self, n_applied) * get(self, n_vel);
  // The scalar mean is broadcast by `copy_`. Torques 2 and 4 with velocities 1 and 3 give 3 * 2 =
  // 6, where per-joint powers would average (2 + 12) / 2 = 7. Two environments with products 6 and
  // 2 both store 4.
  call_method(get(self, n_power), n_copy_, call_method(power, n_mean));
}

void reset_idx(py::object self, py::object env_ids) {
  py::object zero = py::float_(0.0);
  py::object rows = reset_rows(self, env_ids);
  for (Name* buffer : kBuffers) set_item(get(self, *buffer), rows, zero);
}

// An empty mapping for the episode log makes the manager add no keys for this term.
py::dict get_log(py::object self, py::object is_episode) {
  py::dict log;
  if (truthy(is_episode)) return log;
  auto mean = [&](Name& buffer) { return call_method(get(self, buffer), n_mean); };
  // Scaling happens only on the way out: a mean of 30 with scale 0.1 logs 3 while the buffer still
  // holds 30. The two position signals are logged without a scale.
  auto scaled = [&](Name& buffer, Name& scale) { return mean(buffer) * get(self, scale); };
  log["zeros"] = py::float_(0.0);
  log["joint_pos_cmd"] = mean(n_pos_cmd);
  log["applied_torque"] = scaled(n_applied, n_torque_scale);
  log["computed_torque"] = scaled(n_computed, n_torque_scale);
  log["joint_pos_skeleton"] = mean(n_skeleton);
  log["joint_vel"] = scaled(n_vel, n_vel_scale);
  log["joint_power"] = scaled(n_power, n_power_scale);
  return log;
}

}  // namespace

py::object make_term() {
  ClassBuilder b(module_name(), kKind, {monitor_term_base()});
  // Taken before `build` because the constructor lambda needs the class to find its base's
  // `__init__`.
  ClassRef cls = b.ref();
  b.doc(
      "Joint-averaged position command, torques, joint state and power of one articulation, for plots of a "
      "single-environment run.");
  b.method<"__init__(self, cfg, env)">(
      [cls](py::object self, py::object cfg, py::object env) { construct(cls, self, cfg, env); },
      "Take the articulation, its joint selection and the plot scales.");
  b.method<"update(self, dt)">(&update, "Refresh the signals from the articulation's data.");
  b.method<"reset_idx(self, env_ids)">(&reset_idx, "Zero the signals of `env_ids`.");
  b.method<"get_log(self, is_episode=False)">(&get_log,
                                              "The scaled signal means of the step; nothing for the episode log.");
  return b.build();
}

}  // namespace orvo::watchlets::actuator
