// Snapshot provider of a running manager-based environment: shared declarations.
//
// The provider reaches the scene, the simulation and the physics views only
// through the environment it is given; it imports no simulator module.
#pragma once

#include <string>

#include "orvo/support.hpp"

namespace orvo::lifecycle {
namespace py = pybind11;

// Name tables (exposed on the module as _ENV_TENSORS, ...).
inline constexpr const char* kEnvTensors[] = {"episode_length_buf", "reset_buf", "reset_terminated", "reset_time_outs",
                                              "reward_buf"};
inline constexpr const char* kEnvScalars[] = {"common_step_counter", "_sim_step_counter"};
inline constexpr const char* kManagers[] = {"action_manager",     "command_manager",     "observation_manager",
                                            "payoffdesk",         "termination_manager", "event_manager",
                                            "curriculum_manager", "watchboard"};
// "coms" must precede "inertias": a centre-of-mass write forces the inertia write after it.
inline constexpr const char* kBodyProperties[] = {
    "masses",          "coms",        "inertias", "disable_gravities", "disable_simulations", "material_properties",
    "contact_offsets", "rest_offsets"};
inline constexpr const char* kShapeProperties[] = {"material_properties", "contact_offsets", "rest_offsets"};
inline constexpr const char* kJointProperties[] = {"dof_limits",
                                                   "dof_stiffnesses",
                                                   "dof_dampings",
                                                   "dof_max_forces",
                                                   "dof_max_velocities",
                                                   "dof_armatures",
                                                   "dof_friction_coefficients",
                                                   "dof_friction_properties",
                                                   "dof_drive_model_properties"};
inline constexpr const char* kTerrainTensors[] = {"terrain_levels", "terrain_types", "env_origins"};

// ---- shared helpers (provider.cpp) -----------------------------------------
bool is_mapping(py::handle value);
// Keys of any mapping, in its iteration order.
py::list mapping_keys(py::handle mapping);
// set(mapping) == set(other)
bool same_key_set(py::handle a, py::handle b);
py::object env_of(py::handle self);
// The framework's SnapshotError, looked up per call (fakes in sys.modules are honoured).
[[noreturn]] void snapshot_error(const std::string& message);
// Same, with `cause` as the error's __cause__.
[[noreturn]] void snapshot_error_from(const std::string& message, py::error_already_set& cause);

// ---- tree.cpp ----------------------------------------------------------------
void validate_tensor_tree(py::handle expected, py::handle state, const std::string& path);
py::object move_tensors(py::handle value, py::handle device);

// ---- buffers.cpp -------------------------------------------------------------
py::dict capture_environment(py::handle self);
void validate_environment(py::handle self, py::handle state);
void restore_environment(py::handle self, py::handle state);

// ---- native.cpp --------------------------------------------------------------
py::dict native_property_views(py::handle self);
py::dict capture_native_properties(py::handle self);
void restore_native_properties(py::handle self, py::handle state, py::handle current);

// ---- components.cpp ----------------------------------------------------------
py::dict component_roots(py::handle self);

// ---- rng.cpp -----------------------------------------------------------------
py::dict capture_rng();
void validate_rng(py::handle state);
void restore_rng(py::handle state);

// ---- targets.cpp -------------------------------------------------------------
void write_restored_articulation_targets(py::handle self);

// ---- provider.cpp ------------------------------------------------------------
py::dict capture(py::handle self);
void restore(py::handle self, py::handle state);

}  // namespace orvo::lifecycle
