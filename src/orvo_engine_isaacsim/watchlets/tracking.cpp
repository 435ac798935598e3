// The tracking-error monitors: how closely the robot follows the frame its
// motion reference aims at, per environment and episode.
//
// All five kinds are one implementation driven by a member table: which
// reference measure is called with which keywords (some taken from the
// term's parameters), how its result is reduced to per-step values, whether
// the robot selector picks columns, and which accumulators (sum, last step,
// maximum) are kept under which names. The timing gate, the accumulation, the
// episode close and the logs are shared.
//
// A step the timing gate does not admit is excluded by selection, not by
// multiplying with the gate: a NaN in a reference frame that is not aimed at
// (an aimed index of -1 reads the last frame of the window) must not poison
// the episode's sums and maxima.
#include <array>
#include <deque>
#include <string>
#include <vector>

#include "watchlets.hpp"

namespace orvo::watchlets::tracking {
namespace {

enum class Acc { Sum, Current, Max };
enum class Reduction {
  Value,       // the measure gives one value per environment
  AbsMeanMax,  // signed differences per column: mean and maximum of their absolute values
  MeanMax,     // distances per column: their mean and maximum
  NormSplit,   // 3-d differences: distance, horizontal distance, absolute vertical difference
};

struct AccSpec {
  const char* suffix;  // appended to the member's error name
  Acc kind;
  int source;  // index of the per-step value it takes
};

// The member's reference measure, called with the environment, the robot and
// the reference selectors and the member's keywords; a keyword taken from a
// term parameter is read at every update with its default, never stored.
using Measure = py::object (*)(py::handle env, py::handle robot, py::handle reference, py::handle params);

py::object base_position_distance(py::handle env, py::handle robot, py::handle reference, py::handle) {
  static KwNames kw{"masking", "squared", "return_diff"};
  return call_kw(get_base_position_distance, kw, env, robot, reference, Py_True, Py_False, Py_True);
}

py::object base_rotation_distance(py::handle env, py::handle robot, py::handle reference, py::handle params) {
  static Name n_masking("masking");
  static KwNames kw{"masking"};
  py::object masking = param_or(params, n_masking, Py_True);
  return call_kw(get_base_rotation_distance, kw, env, robot, reference, masking);
}

py::object joint_position_difference(py::handle env, py::handle robot, py::handle reference, py::handle) {
  static KwNames kw{"masking"};
  return call_kw(get_joint_position_difference, kw, env, robot, reference, Py_True);
}

py::object joint_velocity_difference(py::handle env, py::handle robot, py::handle reference, py::handle) {
  static KwNames kw{"masking"};
  return call_kw(get_joint_velocity_difference, kw, env, robot, reference, Py_True);
}

py::object link_position_distance(py::handle env, py::handle robot, py::handle reference, py::handle params) {
  static Name n_in_base_frame("in_base_frame");
  static KwNames kw{"in_base_frame", "masking"};
  py::object in_base_frame = param_or(params, n_in_base_frame, Py_False);
  return call_kw(get_link_position_distance, kw, env, robot, reference, in_base_frame, Py_True);
}

struct MemberSpec {
  const char* kind;
  Measure measure;
  Reduction reduction;
  bool robot_joint_columns;  // keep the columns the robot selector's joint_ids list
  const char* error;
  std::vector<AccSpec> accumulators;
  const char* doc;
};

const std::vector<MemberSpec>& members() {
  static const std::vector<MemberSpec> table = {
      {"ShadowingPositionMonitorTerm",
       &base_position_distance,
       Reduction::NormSplit,
       false,
       "base_pos_error",
       {{"", Acc::Sum, 0},
        {"_currently", Acc::Current, 0},
        {"_xy", Acc::Sum, 1},
        {"_z", Acc::Sum, 2},
        {"_z_max", Acc::Max, 2}},
       "Distance of the robot's base from the reference base position at the aimed frame: mean per admitted "
       "step in 3-d, horizontally and vertically, and the largest vertical error of the episode."},
      {"ShadowingRotationMonitorTerm",
       &base_rotation_distance,
       Reduction::Value,
       false,
       "base_rot_error",
       {{"", Acc::Sum, 0}, {"_currently", Acc::Current, 0}, {"_max", Acc::Max, 0}},
       "Angle between the robot's base orientation and the reference base orientation at the aimed frame."},
      {"ShadowingJointPosMonitorTerm",
       &joint_position_difference,
       Reduction::AbsMeanMax,
       true,
       "joint_pos_error",
       {{"", Acc::Sum, 0}, {"_currently", Acc::Current, 0}, {"_max", Acc::Max, 1}},
       "Absolute joint position error against the reference at the aimed frame: mean and maximum over joints."},
      {"ShadowingJointVelMonitorTerm",
       &joint_velocity_difference,
       Reduction::AbsMeanMax,
       true,
       "joint_vel_error",
       {{"", Acc::Sum, 0}, {"_currently", Acc::Current, 0}, {"_max", Acc::Max, 1}},
       "Absolute joint velocity error against the reference at the aimed frame: mean and maximum over joints."},
      {"ShadowingLinkPosMonitorTerm",
       &link_position_distance,
       Reduction::MeanMax,
       false,
       "link_pos_error",
       {{"", Acc::Sum, 0}, {"_currently", Acc::Current, 0}, {"_max", Acc::Max, 1}},
       "Distance of the robot's links from the reference link positions at the aimed frame: mean and maximum "
       "over links."},
  };
  return table;
}

// An accumulator with its names interned; never moved (the names point
// into its texts).
struct Accumulator {
  Accumulator(const AccSpec& spec, const std::string& error)
      : kind(spec.kind),
        source(spec.source),
        key_text(error + spec.suffix),
        attr_text("_" + key_text),
        episodic_text("_episodic_" + key_text) {}
  Accumulator(const Accumulator&) = delete;
  Accumulator& operator=(const Accumulator&) = delete;

  Acc kind;
  int source;
  std::string key_text, attr_text, episodic_text;
  Name key{key_text.c_str()};            // <error><suffix>
  Name attr{attr_text.c_str()};          // _<error><suffix>
  Name episodic{episodic_text.c_str()};  // _episodic_<error><suffix>
};

// A member with its accumulators; lives for the process.
struct Member {
  explicit Member(const MemberSpec& spec) : spec(spec) {
    for (const AccSpec& a : spec.accumulators) accumulators.emplace_back(a, spec.error);
  }
  const MemberSpec& spec;
  std::deque<Accumulator> accumulators;
};

Name n_motion_reference_cfg("motion_reference_cfg"), n_threshold("check_at_keyframe_threshold");
Name n_count("_num_frames_should_reach"), n_all_ones("_all_ones"), n_add_("add_");

py::object default_selector(const char* entity) { return scene_entity_cfg(py::arg("name") = entity); }

// The robot selector's joint_ids are positions in the robot's joint list, the
// reference selector's pick the measure's columns: both at once would address
// columns that are not those joints.
void refuse_double_joint_selection(const Member& m, py::handle params) {
  py::object robot_ids = getattr_or(item(params, n_robot_cfg), "joint_ids", full_slice());
  py::object reference_ids = getattr_or(item(params, n_motion_reference_cfg), "joint_ids", full_slice());
  if (PySlice_Check(robot_ids.ptr()) || is_full_slice(reference_ids)) return;
  value_error(std::string(m.spec.kind) +
              " cannot select joints on both robot_cfg and motion_reference_cfg; select the compared joints "
              "on one of them.");
}

void construct(Member& m, const ClassRef& cls, py::object self, py::object cfg, py::object env) {
  construct_base(cls, self, cfg, env);
  py::object params = params_of(self);
  auto store_default = [&](Name& key, const char* entity) {
    if (!contains(params, key.get())) set_item(params, key, default_selector(entity));
  };
  store_default(n_robot_cfg, "robot");
  store_default(n_motion_reference_cfg, "motion_reference");
  if (m.spec.robot_joint_columns) refuse_double_joint_selection(m, params);

  py::object shape = get(env, n_num_envs);
  py::object device = get(self, n_device);
  for (Accumulator& a : m.accumulators) set(self, a.attr, zeros(shape, torch_float32.get(), device));
  set(self, n_count, zeros(shape, torch_int32.get(), device));
  set(self, n_all_ones, ones(shape, torch_float32.get(), device));
}

// The member's per-step values, reduced from the measure's result (unused
// slots stay empty).
std::array<py::object, 3> per_step_values(Reduction reduction, py::object result) {
  static Name n_abs("abs"), n_amax("amax");
  py::int_ minus_one(-1);
  switch (reduction) {
    case Reduction::Value:
      return {std::move(result)};
    case Reduction::AbsMeanMax: {
      py::object magnitude = call_method(result, n_abs);
      return {call_method(magnitude, n_mean, minus_one), call_method(magnitude, n_amax, minus_one)};
    }
    case Reduction::MeanMax:
      return {call_method(result, n_mean, minus_one), call_method(result, n_amax, minus_one)};
    case Reduction::NormSplit: {
      static KwNames kw_dim{"dim"};
      static Lazy horizontal(
          [] { return py::object(py::make_tuple(full_slice(), py::slice(py::none(), py::int_(2), py::none()))); });
      static Lazy vertical([] { return py::object(py::make_tuple(full_slice(), py::int_(2))); });
      return {call_kw(torch_linalg_vector_norm, kw_dim, result, minus_one),
              call_kw(torch_linalg_vector_norm, kw_dim, item(result, horizontal), minus_one),
              call_method(item(result, vertical), n_abs)};
    }
  }
  return {};
}

void update(Member& m, py::handle self) {
  py::object env = get(self, n_env);
  py::object params = params_of(self);
  py::object robot_cfg = item(params, n_robot_cfg);
  py::object reference_cfg = item(params, n_motion_reference_cfg);

  // Timing gate: true where the step counts. The gate of ones and of the
  // condition, taken as truth values: within a monitor step the terms of one
  // reference share it.
  py::object entity = scene_entity(env, reference_cfg);
  py::object threshold = param_or(params, n_threshold, py::int_(-1));
  py::object admitted = call(admitted_steps, entity, threshold);

  py::object result = m.spec.measure(env, robot_cfg, reference_cfg, params);
  if (m.spec.robot_joint_columns) {
    py::object ids = get(robot_cfg, n_joint_ids);
    if (!PySlice_Check(ids.ptr())) result = item(result, py::make_tuple(full_slice(), ids));
  }
  std::array<py::object, 3> values = per_step_values(m.spec.reduction, std::move(result));
  // Selecting against a kept zero spares torch a new scalar tensor per selection.
  py::handle zero = scalar_zero(get(values[0], n_device));

  // Everything read; now the writes.
  std::array<py::object, 3> gated;
  auto gated_value = [&](int source) -> py::handle {
    if (!gated[source]) gated[source] = call(torch_where, admitted, values[source], zero);
    return gated[source];
  };
  for (Accumulator& a : m.accumulators) {
    switch (a.kind) {
      case Acc::Sum:
        call_method(get(self, a.attr), n_add_, gated_value(a.source));
        break;
      case Acc::Current:
        set(self, a.attr, gated_value(a.source));
        break;
      case Acc::Max:
        set(self, a.attr, call(torch_maximum, get(self, a.attr), gated_value(a.source)));
        break;
    }
  }
  call_method(get(self, n_count), n_add_, admitted);
}

void reset_idx(Member& m, py::handle self, py::handle env_ids) {
  static Name n_clone("clone");
  static Lazy zero_value([] { return py::object(py::float_(0.0)); });
  py::object rows = reset_rows(self, env_ids);
  py::object count = item(get(self, n_count), rows);
  for (Accumulator& a : m.accumulators) {
    if (a.kind == Acc::Current) continue;
    py::object values = item(get(self, a.attr), rows);
    // A copy in any case: the rows below are zeroed in the buffer.
    py::object episodic = a.kind == Acc::Sum ? values / count : call_method(values, n_clone);
    set(self, a.episodic, episodic);
  }
  for (Accumulator& a : m.accumulators) {
    if (a.kind != Acc::Current) set_item(get(self, a.attr), rows, zero_value);
  }
  set_item(get(self, n_count), rows, py::int_(0));
}

py::dict get_log(Member& m, py::handle self, py::handle is_episode) {
  static Name n_nanmean("nanmean");
  auto nanmean = [](py::handle values) { return host_number(call_method(values, n_nanmean)); };
  py::dict log;
  if (truthy(is_episode)) {
    for (Accumulator& a : m.accumulators) {
      if (a.kind == Acc::Current) continue;
      py::object values = get(self, a.episodic);
      log[py::handle(a.key)] = a.kind == Acc::Sum ? nanmean(values) : max_or_nan(values);
    }
    return log;
  }
  py::object count = get(self, n_count);
  for (Accumulator& a : m.accumulators) {
    py::object values = get(self, a.attr);
    switch (a.kind) {
      case Acc::Sum:
        log[py::handle(a.key)] = nanmean(values / count);
        break;
      case Acc::Current:
        log[py::handle(a.key)] = nanmean(values);
        break;
      case Acc::Max:
        log[py::handle(a.key)] = max_or_nan(values);
        break;
    }
  }
  return log;
}

}  // namespace

py::object make_term(Kind kind) {
  Member& m = *new Member(members().at(static_cast<size_t>(kind)));  // process lifetime
  ClassBuilder b(module_name(), m.spec.kind, {monitor_term_base()});
  ClassRef cls = b.ref();
  b.doc(m.spec.doc);
  b.method<"__init__(self, cfg, env)">(
      [&m, cls](py::object self, py::object cfg, py::object env) { construct(m, cls, self, cfg, env); },
      "Store the default robot and reference selectors where they are missing and create the accumulators.");
  b.method<"update(self, dt)">(
      [&m](py::object self, py::object /*dt*/) { update(m, self); },
      "Add this step's error to the accumulators of every environment the timing gate admits.");
  b.method<"reset_idx(self, env_ids)">(
      [&m](py::object self, py::object env_ids) { reset_idx(m, self, env_ids); },
      "Latch the episode mean and maximum of `env_ids` and start their accumulators again.");
  b.method<"get_log(self, is_episode=False)">(
      [&m](py::object self, py::object is_episode) { return get_log(m, self, is_episode); },
      "The step values over all environments, or the episode values of the latest reset.");
  return b.build();
}

}  // namespace orvo::watchlets::tracking
