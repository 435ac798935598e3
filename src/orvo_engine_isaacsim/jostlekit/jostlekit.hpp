// Registration side of the jostlekit module: the event builders, the friction
// merge and the registry fill. Shared by the module's sources only.
#pragma once

#include <string>

#include "orvo/support.hpp"

namespace orvo::jostlekit {

// A module global looked up when the caller runs, like a Python function reads
// its globals: a later rebinding (or a function added later) is seen, and a
// name that is not there fails the way a missing global does.
py::object global(const py::dict& ns, const char* name);

// dict(value): a new mapping of the entries of any mapping.
py::dict copy_mapping(py::handle value);

// `_event`, `_portable_event`, `_term_params` and the named event builders.
void def_builders(py::module_& m);
// `ISAAC_FRICTION_KEYS`, `merge_friction_params` and `_randomize_friction`.
void def_friction(py::module_& m);
// `register_jostlekit`.
void def_registration(py::module_& m);

}  // namespace orvo::jostlekit
