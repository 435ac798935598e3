// Robot assets of the framework for this engine: the portable robot
// specification and conformance report of a registered robot asset, and its
// articulation configuration, whose articulation caches its centres of mass.
// Loads before the simulator boots: the platform and the centre-of-mass
// articulation are imported inside `articulation`.
#include "orvo/support.hpp"

namespace orvo::assets {
namespace {

constexpr const char* kEngine = "isaacsim";

py::object definition(const Globals& mod, py::handle asset_id) {
  return mod["native_asset_definition"](asset_id, kEngine, py::arg("builder_name") = "articulation",
                                        py::arg("resource_field") = "urdf_path", py::arg("resource_kind") = "urdf");
}

py::object joint_properties(const Globals& mod, py::handle native_joints) {
  constexpr const char* kFields[] = {"name",     "default_pos",  "stiffness",      "damping",
                                     "armature", "effort_limit", "velocity_limit", "action_scale"};
  py::object cls = mod["JointProperties"];
  py::list joints;
  for (py::handle joint : native_joints) {
    py::dict kwargs;
    for (const char* field : kFields) kwargs[field] = joint.attr(field);
    joints.append(cls(**kwargs));
  }
  return py::tuple(joints);
}

py::object robot_spec(const Globals& mod, py::handle asset_id) {
  py::object config = definition(mod, asset_id).attr("config");
  // Keywords in the record's order; values passed on as read.
  py::dict kwargs;
  for (const char* field : {"name", "schema_version", "asset_id", "root_body", "joint_names", "body_names",
                            "frame_names", "collision_body_names"}) {
    kwargs[field] = config.attr(field);
  }
  kwargs["joint_properties"] = joint_properties(mod, config.attr("joint_properties"));
  // Read one by one, in the record's order: the arguments of a single call
  // would be read in whatever order the compiler picks.
  py::object path = config.attr("urdf_path");
  py::object aliases = config.attr("contact_body_aliases");
  py::object options = config.attr("import_options");
  kwargs["assets"] = py::make_tuple(mod["BackendAsset"](py::arg("backend") = kEngine, py::arg("path") = path,
                                                        py::arg("contact_body_aliases") = aliases,
                                                        py::arg("import_options") = options));
  for (const char* field :
       {"default_root_pos", "default_root_quat_wxyz", "soft_joint_pos_limit_factor", "actuator_delay"}) {
    kwargs[field] = config.attr(field);
  }
  py::object spec = mod["RobotSpec"](**kwargs);
  spec.attr("validate")();
  return spec;
}

py::object articulation(const Globals& mod, py::handle robot) {
  py::object found = definition(mod, robot.attr("asset_id"));
  py::object cfg = found.attr("builder")(found.attr("variant"), robot);
  py::object base = import_from("isaaclab.assets", "Articulation");
  py::object cached = import_from("orvo_engine_isaacsim.massmemo", "CachedComArticulation");
  // Only the platform's own class is swapped; a builder's subclass is its own choice.
  if (py::object(cfg.attr("class_type")).is(base)) cfg = cfg.attr("replace")(py::arg("class_type") = cached);
  return cfg;
}

}  // namespace
}  // namespace orvo::assets

ORVO_MODULE(assets, m) {
  using namespace orvo;
  for (const char* name : {"RobotSpec", "JointProperties", "BackendAsset"}) {
    m.attr(name) = import_from("orvo_api.spec.robot", name);
  }
  for (const char* name : {"native_asset_definition", "native_asset_conformance_report"}) {
    m.attr(name) = import_from("orvo_engine.assets", name);
  }
  Globals mod(m);

  def<"_definition(asset_id: str) -> typing.Any">(
      m, [mod](py::object asset_id) { return assets::definition(mod, asset_id); },
      "The framework's native definition of a robot asset for this engine (looked up anew).");
  def<"robot_spec(asset_id: str) -> orvo_api.spec.robot.RobotSpec">(
      m, [mod](py::object asset_id) { return assets::robot_spec(mod, asset_id); },
      "The validated portable robot specification of a robot asset for this engine.");
  def<"articulation(robot: orvo_api.spec.robot.RobotSpec) -> typing.Any">(
      m, [mod](py::object robot) { return assets::articulation(mod, robot); },
      "The robot's articulation configuration from its definition's builder, its articulation caching its "
      "centres of mass.");
  def<"asset_conformance(asset_id: str) -> collections.abc.Mapping[str, typing.Any]">(
      m,
      [mod](py::object asset_id) { return mod["native_asset_conformance_report"](assets::definition(mod, asset_id)); },
      "The framework's conformance report of a robot asset for this engine.");

  set_all(m, {"articulation", "asset_conformance", "robot_spec"});
}
