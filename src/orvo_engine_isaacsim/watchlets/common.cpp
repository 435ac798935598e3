// Pieces every monitor term shares: what is taken from the neighbours at
// load, parameter reads, tensor helpers and the single-environment warning.
#include <cmath>
#include <limits>

#include "watchlets.hpp"

namespace orvo::watchlets {

Platform& platform() {
  static Platform p;
  return p;
}

Names& names() {
  static Names* n = nullptr;  // filled on first use (no Python in a static initialiser), kept for good
  if (n == nullptr) n = new Names();
  return *n;
}

namespace {

PyObject* keep(py::object value) { return value.release().ptr(); }  // never released

}  // namespace

void load_platform() {
  Platform& p = platform();
  constexpr const char* basis = "orvo_engine_isaacsim.watchbasis";
  p.monitor_term = keep(import_from("orvo_engine_isaacsim.watchboard", "MonitorTerm"));
  p.scene_entity_cfg = keep(import_from("isaaclab.managers", "SceneEntityCfg"));
  p.matching_reference_timing = keep(import_from(basis, "matching_reference_timing"));
  p.get_base_position_distance = keep(import_from(basis, "get_base_position_distance"));
  p.get_base_rotation_distance = keep(import_from(basis, "get_base_rotation_distance"));
  p.get_joint_position_difference = keep(import_from(basis, "get_joint_position_difference"));
  p.get_joint_velocity_difference = keep(import_from(basis, "get_joint_velocity_difference"));
  p.get_link_position_distance = keep(import_from(basis, "get_link_position_distance"));
  p.multinomial = keep(import_from("torch.distributions", "Multinomial"));
  p.basename = keep(import_from("os.path", "basename"));
}

py::object param_or(py::handle params, Name& key, py::handle fallback) {
  if (PyDict_Check(params.ptr())) {
    PyObject* value = PyDict_GetItemWithError(params.ptr(), key.get());  // borrowed
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fallback);
  }
  if (!contains(params, key.handle())) return py::reinterpret_borrow<py::object>(fallback);
  return item(params, key.handle());
}

PyObject* kwnames(const std::vector<std::string>& list) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(list.size()));
  if (t == nullptr) throw py::error_already_set();
  for (size_t i = 0; i < list.size(); ++i) {
    PyObject* s = PyUnicode_InternFromString(list[i].c_str());
    if (s == nullptr) {
      Py_DECREF(t);
      throw py::error_already_set();
    }
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), s);
  }
  return t;  // never released
}

py::handle full_slice() {
  static PyObject* s = PySlice_New(nullptr, nullptr, nullptr);
  if (s == nullptr) throw py::error_already_set();
  return s;
}

py::handle float32() {
  static CachedAttr dtype("torch", "float32");
  return dtype.get();
}

py::handle int32() {
  static CachedAttr dtype("torch", "int32");
  return dtype.get();
}

namespace {

py::object filled(CachedAttr& factory, py::handle shape, py::handle dtype, py::handle device) {
  static KwNames kw{"dtype", "device"};
  PyObject* args[] = {shape.ptr(), dtype.ptr(), device.ptr()};
  return steal(PyObject_Vectorcall(factory.get().ptr(), args, 1, kw.get()));
}

}  // namespace

py::object zeros(py::handle shape, py::handle dtype, py::handle device) {
  static CachedAttr fn("torch", "zeros");
  return filled(fn, shape, dtype, device);
}

py::object ones(py::handle shape, py::handle dtype, py::handle device) {
  static CachedAttr fn("torch", "ones");
  return filled(fn, shape, dtype, device);
}

py::object host_number(py::handle tensor) { return vmethod(tensor, names().item); }

py::object max_or_nan(py::handle tensor) {
  py::object count = vmethod(tensor, names().numel);
  if (count.cast<long long>() == 0) return py::float_(std::numeric_limits<double>::quiet_NaN());
  return host_number(vmethod(tensor, names().max));
}

py::object monitor_term_base() { return py::reinterpret_borrow<py::object>(platform().monitor_term); }

void warn_unless_single_env(py::handle env, const std::string& kind) {
  py::object count = get(env, names().num_envs);
  int single = PyObject_RichCompareBool(count.ptr(), py::int_(1).ptr(), Py_EQ);
  if (single < 0) throw py::error_already_set();
  if (single) return;
  print("\x1b[93mWarning: " + kind + " is designed to work with a single environment. \x1b[0m");
}

void construct_base(const ClassRef& cls, py::handle self, py::handle cfg, py::handle env) {
  cls.super(self).attr("__init__")(cfg, env);
}

}  // namespace orvo::watchlets
