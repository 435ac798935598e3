// Event terms of the "isaacsim" engine: the registry fill, the builders that
// turn portable events into the platform's event configurations, and the
// backend's own event functions.
//
// Loads before the simulator boots: at load it needs only the portable
// capability constants and the framework's registry type. Every platform name
// is looked up inside the function that uses it, each time it runs.
#include "events.hpp"
#include "jostlekit.hpp"

ORVO_MODULE(jostlekit, m) {
  using namespace orvo;
  for (const char* name : {"BODY_MASS_PROPERTIES", "DR_RESTITUTION", "DR_SLIDING_FRICTION", "EXTERNAL_WRENCH",
                           "JOINT_STATE", "ROOT_STATE", "ROOT_VELOCITY_WRITE"}) {
    m.attr(name) = import_from("orvo_api.spec.capability", name);
  }
  m.attr("TermRegistry") = import_from("orvo_engine.registry", "TermRegistry");

  jostlekit::def_builders(m);
  jostlekit::def_friction(m);
  jostlekit::def_registration(m);
  jostlekit::def_event_functions(m);
}
