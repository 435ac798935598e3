#include "orvo/settings.hpp"

#include "orvo/torch.hpp"

namespace orvo {

std::string must_be(std::string_view setting, std::string_view what, py::handle value) {
  return std::string(setting) + " must be " + std::string(what) + ", got " + quoted(value) + ".";
}

bool is_bool_kind(py::handle value) {
  if (PyBool_Check(value.ptr())) return true;
  if (is_tensor(value)) return py::object(value.attr("dtype")).is(torch_bool.get());
  // NumPy's scalars and arrays.
  py::object scalar = numpy_if_loaded("generic");
  if (!scalar) return false;
  if (!orvo::isinstance(value, scalar) && !orvo::isinstance(value, numpy_if_loaded("ndarray"))) return false;
  return text_is(py::object(value.attr("dtype").attr("kind")), "b");
}

py::object integer_setting(py::handle value) {
  if (!PyIndex_Check(value.ptr()) || is_bool_kind(value)) return py::object();
  if (PyObject* integer = PyNumber_Index(value.ptr())) return steal(integer);
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

}  // namespace orvo
