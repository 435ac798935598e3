// Rules that reject, before anything is built, tasks Isaac Lab would misread
// or cannot honour.
#include "adapter.hpp"

namespace orvo::adapter {
namespace {

// Duplicate names collapse, and the result is immutable: a rule's name set can be swapped by
// rebinding the module attribute, but not altered in place through it.
py::object frozenset_of(std::initializer_list<const char*> names) {
  py::list items;
  for (const char* n : names) items.append(py::str(n));
  return builtin("frozenset")(items);
}

// Observation terms named like a group setting would be read as that setting.
void validate_observation_term_names(py::handle spec) {
  // Read from the module's globals at each call, so a rebound set takes effect on the next
  // validation.
  py::object reserved = globals["_OBSERVATION_GROUP_RESERVED_NAMES"];
  py::object groups = spec.attr("mdp").attr("observations");
  for (py::handle item : groups.attr("items")()) {
    py::tuple pair(py::reinterpret_borrow<py::object>(item));
    py::object group_name = pair[0];
    // Iterating `terms` has to yield the term names. A group with the terms "joint_pos" and
    // "history_length" leaves {"history_length"} after the intersection and is refused.
    py::object names = builtin("set")(pair[1].attr("terms"));
    py::object clashes = names.attr("intersection")(reserved);
    if (!truthy(clashes)) continue;
    // The first clashing group ends the check, so clashes in later groups show up only once this
    // one is renamed. Sorting keeps the message stable, since a set has no fixed order.
    value_error("Isaac Sim observation group " + quoted(group_name) + " uses reserved term names " +
                quoted(builtin("sorted")(clashes)) +
                "; Isaac Lab would interpret them as group settings instead of observations.");
  }
}

void validate_scene_names(py::handle spec) {
  spec.attr("scene").attr("validate_symbol_table")(
      py::arg("reserved_names") = globals["_SCENE_RESERVED_NAMES"],
      py::arg("reserved_context") = "Isaac Sim InteractiveSceneCfg fields");
}

void validate_reward_scaling(py::handle spec) {
  // Tested by truth value, so None or 0 is refused just like False.
  if (truthy(spec.attr("sim").attr("scale_rewards_by_dt"))) return;
  value_error(
      "Isaac Lab always scales reward terms by step_dt and cannot honor SimSpec.scale_rewards_by_dt=False. "
      "Use True for a cross-engine task.");
}

}  // namespace

void define_validation(py::module_& m) {
  m.attr("_OBSERVATION_GROUP_RESERVED_NAMES") = frozenset_of(
      {"concatenate_terms", "concatenate_dim", "enable_corruption", "history_length", "flatten_history_dim"});
  // Used twice: published by itself and as the base of the reserved scene names. `union` returns a
  // new set, so the first attribute keeps its six names while the second holds nine.
  py::object scene_fields = frozenset_of(
      {"env_spacing", "filter_collisions", "lazy_sensor_update", "num_envs", "replicate_physics", "clone_in_fabric"});
  m.attr("_INTERACTIVE_SCENE_CFG_FIELDS") = scene_fields;
  m.attr("_SCENE_RESERVED_NAMES") = scene_fields.attr("union")(frozenset_of({"robot", "sky_light", "terrain"}));

  def<"_validate_observation_term_names(spec)">(
      m, &validate_observation_term_names,
      "Reject observation terms whose names Isaac Lab takes for observation-group settings.");
  def<"_validate_scene_names(spec)">(
      m, &validate_scene_names, "Reject scene entities named like an interactive-scene field or a reserved entry.");
  def<"_validate_reward_scaling(spec)">(m, &validate_reward_scaling,
                                        "Reject tasks whose rewards are not to be scaled by the step duration.");
}

// A rule rejects by raising, so a task that breaks several rules reports only the earliest in this
// order. The rules are found by name, so define_validation must have registered them first.
void run_validation(py::handle spec) {
  // Module globals, so the order and each rule stay visible and replaceable.
  globals["_validate_observation_term_names"](spec);
  globals["_validate_scene_names"](spec);
  globals["_validate_reward_scaling"](spec);
}

}  // namespace orvo::adapter
