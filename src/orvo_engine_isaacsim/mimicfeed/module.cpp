// Module orvo_engine_isaacsim.mimicfeed: build_mimicfeed and the helpers the
// class body shares.
//
// Loading imports only the framework's records and runtime; the simulator
// layer and the tensor library are imported when the factory runs.
#include "mimicfeed.hpp"
#include "orvo/env_ids.hpp"
#include "orvo/records.hpp"

namespace orvo::mimicfeed {

Globals globals;

void clear_reference_cache(py::handle self) {
  static Name n_frames("_observation_reference_frames"), n_clear("clear");
  py::object cache = get(self, n_frames);
  if (!cache.is_none()) call_method(cache, n_clear);
}

py::object index_tensor(py::handle self, py::handle env_ids) {
  static Name n_num_envs("_num_envs"), n_device("device");
  return env_index(env_ids, get(self, n_device), get(self, n_num_envs));
}

namespace {

py::object build_mimicfeed(py::object ref, py::object robot) {
  py::object sequence = import_from("collections.abc", "Sequence");
  import("torch");
  py::object sensor_base = import_from("isaaclab.sensors", "SensorBase");
  py::object sensor_base_cfg = import_from("isaaclab.sensors", "SensorBaseCfg");

  // The engine view first, then the robot's asset.
  py::object view = ref.attr("for_engine")(kEngine);
  py::object model_path = robot.attr("asset_for")(kEngine).attr("path");

  ClassBuilder b(module_name(), "build_mimicfeed.<locals>.Mimicfeed", {sensor_base});
  auto feed = std::make_shared<const Feed>(Feed{view, model_path, b.ref()});
  b.doc(
      "Motion reference sensor: keeps the frames of one motion reference on the simulation clock and "
      "serves them to observations, rewards, monitors and snapshots.");
  add_life_cycle(b, feed, sequence);
  add_scene_and_snapshots(b, feed);
  add_queries(b, feed);
  add_buffer_refresh(b);
  py::object sensor_cls = b.build();

  RecordBuilder c(module_name(), "build_mimicfeed.<locals>.MimicfeedCfg", {sensor_base_cfg});
  c.doc("Configuration of the motion reference sensor of one motion reference.");
  // Defaults are read once, here, in field order.
  c.field("class_type", builtin("type"), sensor_cls);
  c.field("clip_path", builtin("str"), view.attr("clip"));
  c.field("update_period", builtin("float"), view.attr("update_period"));
  py::object cfg_cls = c.build();
  // The robot's root prim: every robot has one, whatever its links are called.
  return cfg_cls(py::arg("prim_path") = "{ENV_REGEX_NS}/Robot");
}

}  // namespace
}  // namespace orvo::mimicfeed

ORVO_MODULE(mimicfeed, m) {
  using namespace orvo;
  py::object any = import_from("typing", "Any");
  py::object reference = import_from("orvo_api.spec.sensor", "MotionReferenceRef");
  m.attr("Any") = any;
  m.attr("MotionReferenceRef") = reference;
  // Looked up on this module when a sensor initialises, as a module global is.
  m.attr("MotionReferenceRuntime") = import_from("orvo_engine.motion_reference", "MotionReferenceRuntime");
  mimicfeed::globals.bind(m);
  def<"build_mimicfeed(ref: MotionReferenceRef, robot: Any) -> Any">(
      m, &mimicfeed::build_mimicfeed,
      "A new motion reference sensor configuration (and sensor class) for one motion reference of the task "
      "and the robot that follows it.",
      {{"MotionReferenceRef", reference}, {"Any", any}});
  set_all(m, {"build_mimicfeed"});
}
