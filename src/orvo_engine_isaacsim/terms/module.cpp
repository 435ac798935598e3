// The backend's term registry TERMS: for the engine "isaacsim", the builders
// that turn portable observation, reward, termination, curriculum, command and
// event terms and the "joint_position" action into the platform's term
// configurations.
//
// The adapter imports TERMS before the simulator boots, so loading this module
// imports only the framework and the event-term module; the platform and the
// actions module are imported inside the builders, when a task is compiled.
#include "terms.hpp"

ORVO_MODULE(terms, m) {
  using namespace orvo;
  const std::string_view module = module_name();
  const std::string package(module.substr(0, module.rfind('.')));
  Globals ns(m);

  // What the module needs at load; nothing of the platform.
  py::object inspect = import("inspect");
  m.attr("isclass") = inspect.attr("isclass");
  m.attr("signature") = inspect.attr("signature");
  m.attr("JOINT_POSITION_COMMAND") = import_from("orvo_engine.actuators", "JOINT_POSITION_COMMAND");
  m.attr("joint_position_target") = import_from("orvo_engine.compile", "joint_position_target");
  m.attr("TermRegistry") = import_from("orvo_engine.registry", "TermRegistry");
  m.attr("register_jostlekit") = import_from((package + ".jostlekit").c_str(), "register_jostlekit");

  // The registry, made once and never replaced.
  py::object registry = m.attr("TermRegistry")("isaacsim");
  m.attr("TERMS") = registry;

  // Helpers of the builders (not registered).
  m.attr("_import_cfgs") = terms::make_import_cfgs();
  m.attr("_as_isaac_manager_term") = terms::make_as_isaac_manager_term(ns);

  // This module's builders, each bound to what the registry's decorator returns.
  m.attr("_observation") = registry.attr("portable")("observation")(terms::make_observation(ns));
  m.attr("_reward") = registry.attr("portable")("reward")(terms::make_reward(ns));
  m.attr("_termination") = registry.attr("portable")("termination")(terms::make_termination(ns));
  m.attr("_curriculum") = registry.attr("portable")("curriculum")(terms::make_curriculum(ns));
  m.attr("_portable_command") = registry.attr("portable")("command")(terms::make_portable_command());
  py::object action = registry.attr("action")(
      "joint_position", py::arg("requires_actuator") = py::make_tuple(m.attr("JOINT_POSITION_COMMAND")));
  m.attr("_joint_position") = action(terms::make_joint_position(ns, package + ".actions"));

  // The event terms come last.
  m.attr("register_jostlekit")(registry);
}
