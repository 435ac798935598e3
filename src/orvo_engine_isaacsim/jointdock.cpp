// Registers this backend's two PD actuator models with the framework's
// actuator-model registry. Compilers and runtime adapters are lazy references.
#include "orvo/support.hpp"

namespace orvo::jointdock {
namespace {

// Importing the module copies the framework's capability objects into its namespace and binds the
// shared globals to it. A later call to the registration function looks those objects up by name
// and passes the registry two keyword-only entries. Both entries use the same layout compiler and
// differ in model id, config factory, runtime adapter and the stateful-reset capability.
constexpr const char* kCapabilityNames[] = {"JOINT_POSITION_COMMAND", "APPLIED_EFFORT", "EFFORT_LIMITS", "STIFFNESS",
                                            "GAIN_RANDOMIZATION"};

Globals globals;

py::set capabilities(bool stateful_reset) {
  py::set caps;
  for (const char* name : kCapabilityNames) caps.add(globals[name]);
  // Only the delayed model passes true, so its set holds six capabilities and the implicit model's
  // holds five.
  if (stateful_reset) caps.add(globals["STATEFUL_RESET"]);
  return caps;
}

void register_models(py::handle registry) {
  py::object reg = registry.attr("register");
  reg(py::arg("model_id") = "isaaclab.implicit_pd.v1",
      py::arg("config_factory") = "isaaclab.actuators:ImplicitActuatorCfg",
      py::arg("layout_compiler") = "orvo_engine_isaacsim.jointforge:compile_pd_actuation",
      py::arg("runtime_adapter") = "orvo_engine_isaacsim.jointpulse:IMPLICIT_PD_RUNTIME",
      py::arg("capabilities") = capabilities(false));
  reg(py::arg("model_id") = "isaaclab.delayed_pd.v1",
      py::arg("config_factory") = "isaaclab.actuators:DelayedPDActuatorCfg",
      py::arg("layout_compiler") = "orvo_engine_isaacsim.jointforge:compile_pd_actuation",
      py::arg("runtime_adapter") = "orvo_engine_isaacsim.jointpulse:DELAYED_PD_RUNTIME",
      py::arg("capabilities") = capabilities(true));
}

}  // namespace
}  // namespace orvo::jointdock

ORVO_MODULE(jointdock, m) {
  using namespace orvo;
  // A name added to kCapabilityNames must be added here too, since capabilities() finds it through
  // this namespace when registration runs.
  for (const char* name : {"APPLIED_EFFORT", "EFFORT_LIMITS", "GAIN_RANDOMIZATION", "JOINT_POSITION_COMMAND",
                           "STATEFUL_RESET", "STIFFNESS"}) {
    m.attr(name) = import_from("orvo_engine.actuators", name);
  }
  // Must happen before register is called, because capabilities() reads through these globals.
  jointdock::globals.bind(m);
  py::object reg = def<"register(registry)">(m, &jointdock::register_models,
                                             "Register the implicit and delayed PD actuator models.");
  reg.attr("orvo_engine_api") = ">=0.1,<0.2";
  set_all(m, {"register"});
}
