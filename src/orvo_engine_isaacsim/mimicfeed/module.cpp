// Module orvo_engine_isaacsim.mimicfeed: build_mimicfeed and the helpers the
// class body shares.
//
// Loading imports only the framework's records and runtime; the simulator
// layer and the tensor library are imported when the factory runs.
#include "mimicfeed.hpp"

namespace orvo::mimicfeed {

void set_item(py::handle obj, py::handle key, py::handle value) {
  if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

void clear_reference_cache(py::handle self) {
  static PyObject* n_frames = interned("_observation_reference_frames");
  static PyObject* n_clear = interned("clear");
  py::object cache = self.attr(n_frames);
  if (!cache.is_none()) cache.attr(n_clear)();
}

py::object index_tensor(py::handle self, py::handle env_ids) {
  static CachedAttr arange("torch", "arange");
  static CachedAttr as_tensor("torch", "as_tensor");
  static PyObject* n_num_envs = interned("_num_envs");
  static PyObject* n_device = interned("device");
  py::object device = self.attr(n_device);
  if (env_ids.is_none()) return arange(self.attr(n_num_envs), py::arg("device") = device);
  return as_tensor(env_ids, py::arg("device") = device);
}

namespace {

py::object build_mimicfeed(py::object ref, py::object robot) {
  py::object sequence = import_from("collections.abc", "Sequence");
  py::object torch = import("torch");
  py::object sensor_base = import_from("isaaclab.sensors", "SensorBase");
  py::object sensor_base_cfg = import_from("isaaclab.sensors", "SensorBaseCfg");
  py::object configclass = import_from("isaaclab.utils", "configclass");

  // The engine view first, then the robot's asset.
  py::object view = ref.attr("for_engine")(kEngine);
  py::object model_path = robot.attr("asset_for")(kEngine).attr("path");

  ClassBuilder b(kModule, "build_mimicfeed.<locals>.Mimicfeed", {sensor_base});
  auto feed = std::make_shared<Feed>(Feed{view, model_path, b.ref()});
  b.doc("Motion reference sensor: keeps the frames of one motion reference on the simulation clock and "
        "serves them to observations, rewards, monitors and snapshots.");
  add_life_cycle(b, feed);
  add_scene_and_snapshots(b, feed);
  add_queries(b, feed);
  add_buffer_refresh(b, feed);
  // Annotations as the class body declares them.
  py::object none_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(Py_None)));
  py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
  py::object float_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type));
  py::object bool_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
  py::object tensor_type = torch.attr("Tensor");
  py::object indices = py::object(sequence[int_type]) | tensor_type | none_type;
  annotate(b.ns()["update"], {{"dt", float_type}, {"force_recompute", bool_type}}, py::none());
  annotate(b.ns()["reset"], {{"env_ids", indices}}, py::none());
  annotate(b.ns()["bind_origins"], {{"origins", torch.attr("Tensor")}}, py::none());
  annotate(b.ns()["restore_state"], {}, py::none());
  annotate(b.ns()["match_scene"], {}, py::none());
  py::object sensor_cls = b.build();

  ClassBuilder c(kModule, "build_mimicfeed.<locals>.MimicfeedCfg", {sensor_base_cfg});
  c.doc("Configuration of the motion reference sensor of one motion reference.");
  py::object type_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  // Defaults are read once, here, in field order.
  c.annotate("class_type", type_type).attr("class_type", sensor_cls);
  c.annotate("clip_path", str_type).attr("clip_path", view.attr("clip"));
  c.annotate("update_period", float_type).attr("update_period", view.attr("update_period"));
  py::object cfg_cls = configclass(c.build());
  // The robot's root prim: every robot has one, whatever its links are called.
  return cfg_cls(py::arg("prim_path") = "{ENV_REGEX_NS}/Robot");
}

}  // namespace

void def_build_mimicfeed(py::module_& m) {
  py::object fn = def(m, "build_mimicfeed", &build_mimicfeed, "build_mimicfeed(ref, robot)",
                      "A new motion reference sensor configuration (and sensor class) for one motion reference "
                      "of the task and the robot that follows it.",
                      py::arg("ref"), py::arg("robot"));
  py::object any = m.attr("Any");
  annotate(fn, {{"ref", m.attr("MotionReferenceRef")}, {"robot", any}}, any);
}

}  // namespace orvo::mimicfeed

ORVO_MODULE(mimicfeed, m) {
  using namespace orvo;
  m.attr("Any") = import_from("typing", "Any");
  m.attr("MotionReferenceRef") = import_from("orvo_api.spec.sensor", "MotionReferenceRef");
  // Looked up on this module when a sensor initialises.
  m.attr("MotionReferenceRuntime") = import_from("orvo_engine.motion_reference", "MotionReferenceRuntime");
  mimicfeed::def_build_mimicfeed(m);
  py::list exports;
  exports.append("build_mimicfeed");
  m.attr("__all__") = exports;
}
