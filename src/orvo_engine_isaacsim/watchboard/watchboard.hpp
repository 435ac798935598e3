// The monitor manager module: monitor term base and configuration, the
// manager that drives the terms and collects their logs, its snapshot state,
// and the builder that turns a task's monitor requests into configurations.
#pragma once

#include <string>

#include "orvo/support.hpp"

namespace orvo::watchboard {

inline constexpr const char* kModule = "orvo_engine_isaacsim.watchboard";
inline constexpr const char* kWatchbasis = "orvo_engine_isaacsim.watchbasis";

// Platform classes taken when the module loads (it loads after the simulator
// booted), and our own classes once they are made. Kept for the life of the
// process: the hot paths test against them on every step.
struct Classes {
  PyObject* manager_base = nullptr;
  PyObject* manager_term_base = nullptr;
  PyObject* manager_term_base_cfg = nullptr;
  PyObject* scene_entity_cfg = nullptr;
  PyObject* configclass = nullptr;
  PyObject* missing = nullptr;
  PyObject* monitor_term = nullptr;
  PyObject* monitor_term_cfg = nullptr;
};
Classes& classes();

// isinstance(obj, MonitorTerm), with a fast path for real subclasses.
bool is_monitor_term(PyObject* obj);

// str(obj) as a new reference (obj itself when it is already text).
py::object as_text(py::handle obj);

py::object make_monitor_term();
py::object make_monitor_term_cfg();
py::object make_watchboard();

// snapshot_state / restore_state of the manager.
void add_snapshot_methods(ClassBuilder& b);

void def_build_monitor_cfg(py::module_& m);

}  // namespace orvo::watchboard
