// Binds the backend's own event functions into the jostlekit module.
#include "events.hpp"

namespace orvo::jostlekit {

void def_event_functions(py::module_& m) {
  def_joint_events(m);
  def_body_events(m);
}

}  // namespace orvo::jostlekit
