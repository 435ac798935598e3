// Registration side of the jostlekit module: the event builders, the friction
// merge and the registry fill. Shared by the module's sources only.
#pragma once

#include <string>

#include "orvo/support.hpp"

namespace orvo::jostlekit {

// `_event`, `_portable_event`, `_term_params` and the named event builders.
void def_builders(py::module_& m);
// `ISAAC_FRICTION_KEYS`, `merge_friction_params` and `_randomize_friction`.
void def_friction(py::module_& m);
// `register_jostlekit`.
void def_registration(py::module_& m);

}  // namespace orvo::jostlekit
