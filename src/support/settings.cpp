#include "orvo/settings.hpp"

#include "orvo/torch.hpp"

namespace orvo {

std::string must_be(std::string_view setting, std::string_view what, py::handle value) {
  return std::string(setting) + " must be " + std::string(what) + ", got " + quoted(value) + ".";
}

bool is_bool_kind(py::handle value) {
  if (PyBool_Check(value.ptr())) return true;
  if (is_tensor(value)) return py::object(value.attr("dtype")).is(torch_bool.get());
  // NumPy's scalars and arrays, looked for only once NumPy is loaded: before,
  // no value can be one, and nothing is imported to find out.
  static Name n_numpy_module("numpy");
  PyObject* loaded = PyImport_GetModule(n_numpy_module.get());
  if (loaded == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  py::object numpy = steal(loaded);
  if (!orvo::isinstance(value, numpy.attr("generic")) && !orvo::isinstance(value, numpy.attr("ndarray"))) return false;
  return text_is(py::object(value.attr("dtype").attr("kind")), "b");
}

}  // namespace orvo
