#include "orvo/env_ids.hpp"

namespace orvo {
namespace {

// Same device: same type, and the same index where both name one (a device
// named without an index is the current one of its type, so it matches any).
bool same_device(py::handle a, py::handle b) {
  if (!equal(a.attr("type"), b.attr("type"))) return false;
  py::object ia = a.attr("index"), ib = b.attr("index");
  return ia.is_none() || ib.is_none() || equal(ia, ib);
}

}  // namespace

py::object checked_env_ids(py::handle env_ids, py::handle device) {
  static Cached torch_device("torch", "device"), torch_as_tensor("torch", "as_tensor"), torch_int64("torch", "int64"),
      torch_bool("torch", "bool");
  if (env_ids.is_none() || PySlice_Check(env_ids.ptr())) return py::reinterpret_borrow<py::object>(env_ids);
  py::object want = torch_device(device);
  if (is_tensor(env_ids)) {
    py::object dtype = env_ids.attr("dtype");
    if (truthy(dtype.attr("is_floating_point")) || truthy(dtype.attr("is_complex")) || equal(dtype, torch_bool.get()))
      type_error("env_ids must be integer environment indices, got a tensor of " + str(dtype) + ".");
    py::object have = env_ids.attr("device");
    if (!same_device(have, want))
      value_error("env_ids are on device " + quoted(str(have)) + ", the environment runs on " + quoted(str(want)) +
                  ".");
    return py::reinterpret_borrow<py::object>(env_ids);
  }
  py::object items =
      steal(PySequence_Fast(env_ids.ptr(), "env_ids must be None, a slice, a tensor or a sequence of integers."));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** data = PySequence_Fast_ITEMS(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyBool_Check(data[i]) || !PyIndex_Check(data[i]))
      type_error("env_ids must be integer environment indices, got " + quoted(py::handle(data[i])) + ".");
  }
  return torch_as_tensor(items, py::arg("dtype") = torch_int64.get(), py::arg("device") = want);
}

}  // namespace orvo
