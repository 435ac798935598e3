// Internals shared by the monitor terms.
//
// Every term is a Python class made at load, derived from the monitor term
// base. Its state lives in the instance __dict__ (the monitor manager's
// snapshot walks it), so the hot paths read and rebind attributes through
// interned names and call torch through vectorcalls, without temporary
// argument tuples or bound methods. Each term's own helpers live in a
// namespace of its own, so the module compiles as one translation unit.
#pragma once

#include <string>

#include "orvo/env_ids.hpp"
#include "orvo/support.hpp"
#include "orvo/torch.hpp"

namespace orvo::watchlets {

// Names more than one term reads.
inline constinit Name n_cfg("cfg"), n_params("params"), n_env("_env"), n_scene("scene"), n_name("name");
inline constinit Name n_joint_ids("joint_ids"), n_num_envs("num_envs"), n_device("device"), n_data("data");
inline constinit Name n_robot_cfg("robot_cfg"), n_asset_cfg("asset_cfg"), n_joint_pos("joint_pos"),
    n_joint_vel("joint_vel");
inline constinit Name n_mean("mean"), n_copy_("copy_");

// ---------------------------------------------------------------------------
// What the terms take from their neighbours at load
// ---------------------------------------------------------------------------

inline constexpr const char* kWatchbasis = "orvo_engine_isaacsim.watchbasis";
inline constinit Cached monitor_term("orvo_engine_isaacsim.watchboard", "MonitorTerm");
inline constinit Cached scene_entity_cfg("isaaclab.managers", "SceneEntityCfg");
inline constinit Cached matching_reference_timing(kWatchbasis, "matching_reference_timing");
// The timing gate as truth values, shared by the tracking terms within a monitor step.
inline constinit Cached admitted_steps(kWatchbasis, "_admitted_steps");
inline constinit Cached get_base_position_distance(kWatchbasis, "get_base_position_distance");
inline constinit Cached get_base_rotation_distance(kWatchbasis, "get_base_rotation_distance");
inline constinit Cached get_joint_position_difference(kWatchbasis, "get_joint_position_difference");
inline constinit Cached get_joint_velocity_difference(kWatchbasis, "get_joint_velocity_difference");
inline constinit Cached get_link_position_distance(kWatchbasis, "get_link_position_distance");
inline constinit Cached path_basename("os.path", "basename");

// ---------------------------------------------------------------------------
// Shared pieces of the terms
// ---------------------------------------------------------------------------

// The term's `cfg.params` mapping.
py::object params_of(py::handle self);
// params[key] when the key is present, else `fallback` (never stored).
py::object param_or(py::handle params, Name& key, py::handle fallback);
// The scene entity a selector names.
py::object scene_entity(py::handle env, py::handle selector);

// Zeros or ones of `shape` on `device`.
py::object zeros(py::handle shape, py::handle dtype, py::handle device);
py::object ones(py::handle shape, py::handle dtype, py::handle device);

// A float32 zero of no dimensions on `device`, made once per device and kept
// for the process: a selection against it needs no new scalar tensor.
py::handle scalar_zero(py::handle device);

// tensor.item() as a plain number.
py::object host_number(py::handle tensor);

// The largest element, or NaN for a tensor of no elements (the maximum over
// no values is undefined; NaN keeps an episode log over an empty reset alive).
py::object max_or_nan(py::handle tensor);

// The monitor-term base class taken at load.
py::object monitor_term_base();

// Prints the single-environment warning of a plot term when `env` does not
// run exactly one environment.
void warn_unless_single_env(py::handle env, const std::string& kind);

// The `super()` constructor call every term makes first.
void construct_base(const ClassRef& cls, py::handle self, py::handle cfg, py::handle env);

// The ids of a reset as an index tensor of rows of the term's per-environment
// buffers (None and the full slice: every row), checked against the observed
// environment (the shared env-id check).
py::object reset_rows(py::handle self, py::handle env_ids);

// Builders of the term classes, in registry order.
namespace sampling {
py::object make_term();
}
namespace tracking {
// Members of the tracking family, in registry order.
enum Kind : int { kPosition = 0, kRotation, kJointPos, kJointVel, kLinkPos };
py::object make_term(Kind kind);
}  // namespace tracking
namespace actuator {
py::object make_term();
}
namespace reward_sum {
py::object make_term();
}
namespace reference_plots {
py::object make_joint_term();
py::object make_base_pos_term();
}  // namespace reference_plots

}  // namespace orvo::watchlets
