// The monitor manager module: monitor term base and configuration, the
// manager that drives the terms and collects their logs, its snapshot state,
// and the builder that turns a task's monitor requests into configurations.
#pragma once

#include <string>

#include "orvo/support.hpp"

namespace orvo::watchboard {

inline constexpr const char* kWatchbasis = "orvo_engine_isaacsim.watchbasis";

// Platform classes, taken when the module loads (after the simulator booted).
inline Cached manager_base("isaaclab.managers", "ManagerBase");
inline Cached manager_term_base("isaaclab.managers", "ManagerTermBase");
inline Cached manager_term_base_cfg("isaaclab.managers", "ManagerTermBaseCfg");
inline Cached scene_entity_cfg("isaaclab.managers", "SceneEntityCfg");

py::object make_monitor_term();
py::object make_monitor_term_cfg();
py::object make_watchboard();

// Our own classes, made when the module loads. The hot paths test against
// them on every step.
inline Lazy monitor_term(&make_monitor_term);
inline Lazy monitor_term_cfg(&make_monitor_term_cfg);

// isinstance(obj, MonitorTerm), with a fast path for real subclasses.
bool is_monitor_term(PyObject* obj);

// str(obj) as a new reference (obj itself when it is already text).
py::object as_text(py::handle obj);

// snapshot_state / restore_state of the manager.
void add_snapshot_methods(ClassBuilder& b);

void def_build_monitor_cfg(py::module_& m);

}  // namespace orvo::watchboard
