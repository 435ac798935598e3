// Event builders: each turns one portable event term into the platform's
// EventTermCfg. Stock event functions come from the platform's mdp module and
// the backend's own from this module's namespace, both looked up per build so
// that nothing is cached and the module loads without the platform.
#include <vector>

#include "jostlekit.hpp"

namespace orvo::jostlekit {
namespace {

constexpr const char* kStockModule = "isaaclab.envs.mdp";

// One entry of an event parameter mapping: the term parameter `param` read by
// exact key, or the fixed text `fixed`.
struct Entry {
  const char* key;
  const char* param;
  const char* fixed;
};

// A named event whose mapping is "asset_cfg" = the target's selector followed
// by `entries`.
struct CommonEvent {
  const char* builder;
  const char* function;
  bool own;  // the backend's own function (this module) or a stock one
  std::vector<Entry> entries;
};

const std::vector<CommonEvent>& common_events() {
  static const std::vector<CommonEvent> events = {
      {"_randomize_body_mass",
       "randomize_rigid_body_mass",
       false,
       {{"mass_distribution_params", "add_range", nullptr}, {"operation", "operation", nullptr}}},
      {"_apply_external_force_torque",
       "apply_external_force_torque",
       false,
       {{"force_range", "force_range", nullptr}, {"torque_range", "torque_range", nullptr}}},
      {"_reset_root_state_uniform",
       "reset_root_state_uniform",
       false,
       {{"pose_range", "pose_range", nullptr}, {"velocity_range", "velocity_range", nullptr}}},
      {"_reset_joints_by_scale",
       "reset_joints_by_scale",
       false,
       {{"position_range", "position_range", nullptr}, {"velocity_range", "velocity_range", nullptr}}},
      {"_push_by_setting_velocity", "push_by_setting_velocity", false, {{"velocity_range", "velocity_range", nullptr}}},
      {"_randomize_joint_default",
       "randomize_default_joint_pos",
       true,
       {{"offset_distribution_params", "range", nullptr},
        {"operation", nullptr, "add"},
        {"distribution", nullptr, "uniform"}}},
      {"_randomize_base_com", "randomize_body_com", true, {{"com_range", "com_range", nullptr}}},
      {"_randomize_encoder_bias", "randomize_encoder_bias", true, {{"bias_range", "bias_range", nullptr}}},
      {"_randomize_actuator_gains",
       "randomize_actuator_gains",
       false,
       {{"stiffness_distribution_params", "stiffness_range", nullptr},
        {"damping_distribution_params", "damping_range", nullptr},
        {"operation", "operation", nullptr},
        {"distribution", nullptr, "uniform"}}},
      // Configures the same stock mass randomisation as "randomize_body_mass";
      // only its registration differs (it declares no capability).
      {"_randomize_body_inertia",
       "randomize_rigid_body_mass",
       false,
       {{"mass_distribution_params", "add_range", nullptr}, {"operation", "operation", nullptr}}},
  };
  return events;
}

py::object event_function(const Globals& ns, const CommonEvent& event) {
  return event.own ? ns[event.function] : import_from(kStockModule, event.function);
}

// `_event(spec, func, params)`, called through the module namespace.
py::object event_cfg(const Globals& ns, py::handle spec, py::handle func, py::handle params) {
  return ns["_event"](spec, func, params);
}

py::object build_common(const Globals& ns, const CommonEvent& event, py::object spec, py::object ctx) {
  py::object func = event_function(ns, event);
  py::object p = ctx.attr("params")(spec);
  py::object entity = ctx.attr("entity")(spec.attr("target"));
  py::dict params;
  params["asset_cfg"] = entity;
  for (const Entry& entry : event.entries) {
    params[entry.key] = entry.param != nullptr ? py::object(p[py::str(entry.param)]) : py::object(py::str(entry.fixed));
  }
  return event_cfg(ns, spec, func, params);
}

// Builders are registered under their own name without the leading underscore.
std::string builder_doc(const char* builder) { return "Builder of the event \"" + std::string(builder + 1) + "\"."; }

}  // namespace

void def_builders(py::module_& m) {
  Globals ns(m);

  def<"_event(spec, func, params)">(
      m,
      [](py::object spec, py::object func, py::object params) {
        py::object cfg_class = import_from("isaaclab.managers", "EventTermCfg");
        py::object mode = spec.attr("mode");
        py::object interval = spec.attr("interval_range_s");
        return cfg_class(py::arg("func") = func, py::arg("mode") = mode, py::arg("interval_range_s") = interval,
                         py::arg("params") = params);
      },
      "The event term configuration of `spec` running `func` with `params`.");

  def<"_portable_event(spec, ctx)">(
      m,
      [ns](py::object spec, py::object ctx) {
        // The portable event names its own function; its parameters keep that
        // function's names, so nothing is added or renamed.
        py::object func = spec.attr("func");
        py::object params = ctx.attr("params")(spec);
        return event_cfg(ns, spec, func, params);
      },
      "Builder of the portable kind \"event\".");

  def<"_term_params(spec, ctx)">(
      m,
      [](py::object spec, py::object ctx) {
        py::dict params = dict_of(ctx.attr("params")(spec));
        py::object target = spec.attr("target");
        if (!target.is_none() && !contains(params, "asset_cfg")) params["asset_cfg"] = ctx.attr("entity")(target);
        return params;
      },
      "A copy of the term's parameters with \"asset_cfg\" = the target's selector unless the parameters name one.");

  for (const CommonEvent& event : common_events()) {
    def<"(spec, ctx)">(
        m, event.builder, [ns, &event](py::object spec, py::object ctx) { return build_common(ns, event, spec, ctx); },
        builder_doc(event.builder));
  }

  def<"_reset_joints_by_offset(spec, ctx)">(
      m,
      [ns](py::object spec, py::object ctx) {
        py::object func = import_from(kStockModule, "reset_joints_by_offset");
        py::object q = ns["_term_params"](spec, ctx);
        py::dict params;
        params["position_range"] = q[py::str("position_range")];
        params["velocity_range"] = q[py::str("velocity_range")];
        // Without a target or an "asset_cfg" parameter the function keeps its
        // own default selector.
        if (contains(q, "asset_cfg")) params["asset_cfg"] = q[py::str("asset_cfg")];
        return event_cfg(ns, spec, func, params);
      },
      builder_doc("_reset_joints_by_offset"));

  def<"_randomize_ray_offsets(spec, ctx)">(
      m,
      [ns](py::object spec, py::object ctx) {
        py::object selector = import_from("isaaclab.managers", "SceneEntityCfg");
        py::object p = ctx.attr("params")(spec);
        py::object sensor_name = p.attr("pop")("sensor_name");
        py::dict params;
        params["asset_cfg"] = selector(sensor_name);
        for (auto item : p.attr("items")()) {
          auto [key, value] = unpack<2>(item);
          params[key] = value;
        }
        params["distribution"] = "uniform";
        return event_cfg(ns, spec, ns["randomize_ray_offsets"], params);
      },
      builder_doc("_randomize_ray_offsets"));
}

}  // namespace orvo::jostlekit
