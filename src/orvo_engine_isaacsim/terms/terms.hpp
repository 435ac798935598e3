// The "isaacsim" term registry and the builders it holds. Shared by the terms
// module's sources only.
#pragma once

#include <string>

#include "orvo/env_ids.hpp"
#include "orvo/records.hpp"
#include "orvo/support.hpp"

namespace orvo::terms {

// `reset(self, env_ids=None)` of a class that wraps a portable implementation
// in `_impl`: the implementation's own reset when it has a callable one, else
// the platform base's.
void add_forwarding_reset(ClassBuilder& b, std::string_view doc);

// Each returns the function object; the module decides what name it is bound to.
py::object make_import_cfgs();
py::object make_as_isaac_manager_term(const Globals& ns);
py::object make_observation(const Globals& ns);
py::object make_reward(const Globals& ns);
py::object make_termination(const Globals& ns);
py::object make_curriculum(const Globals& ns);
py::object make_portable_command();
// `actions` is the dotted name of the package's actions module.
py::object make_joint_position(const Globals& ns, const std::string& actions);

}  // namespace orvo::terms
