// The "isaacsim" term registry and the builders it holds. Shared by the terms
// module's sources only.
#pragma once

#include <string>

#include "orvo/env_ids.hpp"
#include "orvo/support.hpp"

namespace orvo::terms {

// A module global looked up when the caller runs, like a Python function reads
// its globals (a rebinding is seen; a missing name fails like a missing global).
py::object global(const py::dict& ns, const char* name);

// `reset(self, env_ids=None)` of a class that wraps a portable implementation
// in `_impl`: the implementation's own reset when it has a callable one, else
// the platform base's.
void add_forwarding_reset(ClassBuilder& b, std::string_view doc);

// Each returns the function object; the module decides what name it is bound to.
py::object make_import_cfgs(const std::string& module);
py::object make_as_isaac_manager_term(const py::dict& ns, const std::string& module);
py::object make_observation(const py::dict& ns, const std::string& module);
py::object make_reward(const py::dict& ns, const std::string& module);
py::object make_termination(const py::dict& ns, const std::string& module);
py::object make_curriculum(const py::dict& ns, const std::string& module);
py::object make_portable_command(const py::dict& ns, const std::string& module);
// `actions` is the dotted name of the package's actions module.
py::object make_joint_position(const py::dict& ns, const std::string& module, const std::string& actions);

}  // namespace orvo::terms
