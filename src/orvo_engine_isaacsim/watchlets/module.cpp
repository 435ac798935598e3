// The monitor terms module: the ten monitor kinds and the registry through
// which a task requests them by class name. Loaded only after boot: it needs
// the platform and the monitor manager at load.
#include "watchlets.hpp"

namespace orvo::watchlets {
namespace {

void define(py::module_& m) {
  load_platform();
  // Source order, which is also the registry's order.
  py::object classes[] = {
      make_motion_reference_term(),  make_tracking_term(kPosition), make_tracking_term(kRotation),
      make_tracking_term(kJointPos), make_tracking_term(kJointVel), make_tracking_term(kLinkPos),
      make_actuator_term(),          make_reward_sum_term(),        make_joint_reference_plot_term(),
      make_base_pos_plot_term(),
  };
  py::dict registry;
  for (py::object& cls : classes) {
    py::object name = cls.attr("__name__");
    m.attr(name) = cls;
    registry[name] = cls;
  }
  m.attr("TERM_TYPES") = registry;
}

}  // namespace
}  // namespace orvo::watchlets

ORVO_MODULE(watchlets, m) { orvo::watchlets::define(m); }
