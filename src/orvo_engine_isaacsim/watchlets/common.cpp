// Pieces every monitor term shares: what is taken from the neighbours at
// load, parameter reads, tensor helpers and the single-environment warning.
#include <cmath>
#include <limits>

#include "watchlets.hpp"

namespace orvo::watchlets {

// Reads `self.cfg`, so a constructor may call it only after `construct_base`.
py::object params_of(py::handle self) { return get(get(self, n_cfg), n_params); }

// The fallback covers only an absent key: a key present with the value None returns None.
py::object param_or(py::handle params, Name& key, py::handle fallback) {
  if (PyDict_Check(params.ptr())) {
    // A null result means either an absent key or a failed lookup, so the error indicator decides
    // between the fallback and a throw.
    PyObject* value = PyDict_GetItemWithError(params.ptr(), key.get());  // borrowed
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fallback);
  }
  return contains(params, key.get()) ? item(params, key) : py::reinterpret_borrow<py::object>(fallback);
}

py::object scene_entity(py::handle env, py::handle selector) { return item(get(env, n_scene), get(selector, n_name)); }

py::object zeros(py::handle shape, py::handle dtype, py::handle device) {
  static KwNames kw{"dtype", "device"};
  return call_kw(torch_zeros, kw, shape, dtype, device);
}

py::object ones(py::handle shape, py::handle dtype, py::handle device) {
  static KwNames kw{"dtype", "device"};
  return call_kw(torch_ones, kw, shape, dtype, device);
}

// Returns one shared zero-dimensional tensor per device, created on first request. Callers must
// not write to it in place, since later callers on that device get the same object. The handle is
// borrowed from the cache dictionary.
py::handle scalar_zero(py::handle device) {
  static Lazy by_device([] { return py::object(py::dict()); });
  static Lazy no_dims([] { return py::object(py::tuple()); });
  PyObject* zero = PyDict_GetItemWithError(by_device.ptr(), device.ptr());  // borrowed
  if (zero != nullptr) return zero;
  if (PyErr_Occurred()) throw py::error_already_set();
  set_item(by_device, device, zeros(no_dims, torch_float32.get(), device));
  return PyDict_GetItemWithError(by_device.ptr(), device.ptr());  // the dictionary keeps it
}

// `item` needs exactly one element and raises otherwise; on a GPU tensor it also waits for the
// device.
py::object host_number(py::handle tensor) {
  static Name n_item("item");
  return call_method(tensor, n_item);
}

// Torch's `max` raises on an empty tensor, so that case yields NaN: [1, 4, 2] gives 4, no elements
// give NaN.
py::object max_or_nan(py::handle tensor) {
  static Name n_numel("numel"), n_max("max");
  if (call_method(tensor, n_numel).cast<long long>() == 0) return py::float_(std::numeric_limits<double>::quiet_NaN());
  return host_number(call_method(tensor, n_max));
}

py::object monitor_term_base() { return py::reinterpret_borrow<py::object>(monitor_term.get()); }

// Only prints; construction continues with however many environments there are.
void warn_unless_single_env(py::handle env, const std::string& kind) {
  if (equal(get(env, n_num_envs), py::int_(1))) return;
  print("\x1b[93mWarning: " + kind + " is designed to work with a single environment. \x1b[0m");
}

// `cls` must be the class whose constructor is running, not the type of `self`: with a subclass
// instance the latter would lead back to the same constructor.
void construct_base(const ClassRef& cls, py::handle self, py::handle cfg, py::handle env) {
  cls.super(self).attr("__init__")(cfg, env);
}

// The count comes from the environment and the device from the term, so the resulting index suits
// buffers with one row per environment.
py::object reset_rows(py::handle self, py::handle env_ids) {
  return env_index(env_ids, get(self, n_device), get(get(self, n_env), n_num_envs));
}

}  // namespace orvo::watchlets
