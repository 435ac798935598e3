// register_jostlekit: the portable "event" builder and the thirteen named
// event terms, registered in a fixed order with their capability declarations.
#include <vector>

#include "jostlekit.hpp"

namespace orvo::jostlekit {
namespace {

// One row of the table. The strings are names to be resolved when the row is registered, so
// building the table touches no Python object.
struct Registration {
  const char* name;
  const char* builder;
  // Doubles as the keyword under which the capability tuple is passed; with nullptr the tuple is
  // dropped and the builder is registered without keywords.
  const char* option;                     // "provides", "requires_actuator" or none
  std::vector<const char*> capabilities;  // module globals, in declaration order
};

// The actuator capability of gain randomisation is the framework's and is
// fetched inside the call, right before the registration that needs it.
constexpr const char* kGainRandomization = "GAIN_RANDOMIZATION";

// Built on the first call and kept for later ones. Row order is registration order.
const std::vector<Registration>& registrations() {
  static const std::vector<Registration> table = {
      {"randomize_friction", "_randomize_friction", "provides", {"DR_SLIDING_FRICTION", "DR_RESTITUTION"}},
      {"randomize_body_mass", "_randomize_body_mass", "provides", {"BODY_MASS_PROPERTIES"}},
      {"apply_external_force_torque", "_apply_external_force_torque", "provides", {"EXTERNAL_WRENCH"}},
      {"reset_root_state_uniform", "_reset_root_state_uniform", "provides", {"ROOT_STATE", "ROOT_VELOCITY_WRITE"}},
      {"reset_joints_by_scale", "_reset_joints_by_scale", "provides", {"JOINT_STATE"}},
      {"reset_joints_by_offset", "_reset_joints_by_offset", "provides", {"JOINT_STATE"}},
      {"push_by_setting_velocity", "_push_by_setting_velocity", "provides", {"ROOT_VELOCITY_WRITE"}},
      {"randomize_joint_default", "_randomize_joint_default", nullptr, {}},
      {"randomize_base_com", "_randomize_base_com", nullptr, {}},
      {"randomize_encoder_bias", "_randomize_encoder_bias", nullptr, {}},
      {"randomize_actuator_gains", "_randomize_actuator_gains", "requires_actuator", {kGainRandomization}},
      {"randomize_body_inertia", "_randomize_body_inertia", nullptr, {}},
      {"randomize_ray_offsets", "_randomize_ray_offsets", nullptr, {}},
  };
  return table;
}

// Registers the portable builder first, then walks the table, resolving capabilities and builder
// row by row. An exception stops the walk and leaves the earlier rows registered: if the import
// for the eleventh row fails, ten named terms are already in `terms`.
void register_jostlekit(const Globals& ns, py::object terms) {
  terms.attr("portable")("event")(ns["_portable_event"]);
  for (const Registration& row : registrations()) {
    py::tuple capabilities(row.capabilities.size());
    for (size_t i = 0; i < row.capabilities.size(); ++i) {
      const char* name = row.capabilities[i];
      // The string_view compares text rather than pointers, so the match does not depend on both
      // names sharing one address.
      capabilities[i] =
          std::string_view(name) == kGainRandomization ? import_from("orvo_engine.actuators", name) : ns[name];
    }
    py::object builder = ns[row.builder];
    py::object reg = terms.attr("register");
    if (row.option == nullptr) {
      reg("event", row.name, builder);
    } else {
      py::dict options;
      // For randomize_friction this yields provides=(DR_SLIDING_FRICTION, DR_RESTITUTION), in the
      // row's order.
      options[row.option] = capabilities;
      reg("event", row.name, builder, **options);
    }
  }
}

}  // namespace

void def_registration(py::module_& m) {
  Globals ns(m);
  // Read at once, so the module must set TermRegistry before this call; the builders are looked up
  // only when register_jostlekit runs.
  py::object registry_type = m.attr("TermRegistry");
  def<"register_jostlekit(terms: TermRegistry) -> None">(
      m, [ns](py::object terms) { register_jostlekit(ns, terms); },
      "Register the portable \"event\" builder and the named event terms into `terms`.",
      {{"TermRegistry", registry_type}});
}

}  // namespace orvo::jostlekit
