// The monitor terms module: the ten monitor kinds and the registry through
// which a task requests them by class name. Loaded only after boot: it needs
// the platform and the monitor manager at load.
#include "watchlets.hpp"

namespace orvo::watchlets {
namespace {

void define(py::module_& m) {
  // Loaded after the simulator booted: a missing neighbour fails the import, not the first use.
  for (const Cached* taken :
       {&monitor_term, &scene_entity_cfg, &matching_reference_timing, &admitted_steps, &get_base_position_distance,
        &get_base_rotation_distance, &get_joint_position_difference, &get_joint_velocity_difference,
        &get_link_position_distance, &torch_distributions_Multinomial, &path_basename})
    taken->get();
  // Source order, which is also the registry's order.
  py::object classes[] = {
      sampling::make_term(),
      tracking::make_term(tracking::kPosition),
      tracking::make_term(tracking::kRotation),
      tracking::make_term(tracking::kJointPos),
      tracking::make_term(tracking::kJointVel),
      tracking::make_term(tracking::kLinkPos),
      actuator::make_term(),
      reward_sum::make_term(),
      reference_plots::make_joint_term(),
      reference_plots::make_base_pos_term(),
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
