#include "orvo/settings.hpp"

#include <limits>

#include "orvo/tensor_checks.hpp"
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

namespace {
// Whether the value may stand for one number: no array or tensor of rank 1
// or more, no tensor without values.
bool single_value(py::handle value) {
  if (is_tensor(value)) return py::int_(value.attr("dim")()).cast<long>() == 0 && holds_data(value);
  py::object ndarray = numpy_if_loaded("ndarray");
  if (ndarray && orvo::isinstance(value, ndarray)) return py::int_(value.attr("ndim")).cast<long>() == 0;
  return true;
}

// operator.index(value) of a value already known to stand for one number
// other than a bool, else a null object.
py::object index_of(py::handle value) {
  if (PyObject* integer = PyNumber_Index(value.ptr())) return steal(integer);
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}
}  // namespace

py::object integer_setting(py::handle value) {
  if (!PyIndex_Check(value.ptr()) || is_bool_kind(value) || !single_value(value)) return py::object();
  return index_of(value);
}

std::optional<double> real_number(py::handle value) {
  PyObject* v = value.ptr();
  if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);
  if (is_bool_kind(value) || !single_value(value)) return std::nullopt;
  if (py::object integer = PyIndex_Check(v) ? index_of(value) : py::object()) {
    const double d = PyLong_AsDouble(integer.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
      PyErr_Clear();
      int sign = 0;
      PyLong_AsLongLongAndOverflow(integer.ptr(), &sign);  // -1 or 1 past 64 bits, as here
      return sign * std::numeric_limits<double>::infinity();
    }
    return d;
  }
  const double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

double real_setting(py::handle value, std::string_view setting) {
  const std::optional<double> d = real_number(value);
  if (!d) type_error(must_be(setting, "a real number", value));
  return *d;
}

}  // namespace orvo
