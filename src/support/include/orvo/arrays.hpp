// NumPy arrays from Python values. pybind11's `array_t::ensure` clears the
// conversion error it meets, so a caller that throws afterwards reports an
// "Internal error"; this keeps the error and names the value in it.
#pragma once

#include <pybind11/numpy.h>

#include <string>
#include <string_view>

#include "orvo/support.hpp"

namespace orvo {

template <typename T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Raises the conversion error again, of its own kind, as "<what> cannot be
// read as an array of <dtype>: <NumPy's message>", the original as its cause.
// Errors other than a TypeError or ValueError pass unchanged.
[[noreturn]] inline void array_conversion_failed(py::error_already_set& error, std::string_view what,
                                                 py::handle dtype) {
  if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw error;
  const std::string message =
      std::string(what) + " cannot be read as an array of " + str(dtype) + ": " + str(error.value());
  py::raise_from(error, error.type().ptr(), message.c_str());
  throw py::error_already_set();
}

// A C-contiguous array of T converted from any array-like as NumPy converts
// it (the value itself when it already is one); `what` names the value in the
// error raised for anything NumPy cannot convert.
template <typename T>
Array<T> as_array(py::handle value, std::string_view what) {
  try {
    return Array<T>(py::reinterpret_borrow<py::object>(value));
  } catch (py::error_already_set& error) {
    array_conversion_failed(error, what, py::dtype::of<T>());
  }
}

// numpy.asarray(value): an array of the value's own element type (the value
// itself when it already is one). `what` names the value, and `expected` the
// element type the caller reads it as, in the error raised for anything NumPy
// cannot convert.
inline py::array as_numpy_array(py::handle value, std::string_view what, py::handle expected) {
  static Cached asarray("numpy", "asarray");
  try {
    return py::array(asarray(value));
  } catch (py::error_already_set& error) {
    array_conversion_failed(error, what, expected);
  }
}

// The element type a float kernel runs in, chosen by the array's values in
// the spirit of AT_DISPATCH_FLOATING_TYPES: T = float for float32 values
// (either byte order), T = double for any other (read as float64, NumPy's
// default). Both instantiations must return the same type:
//   py::object raw = dispatch_floating(vertices, [&]<typename T>() -> py::object { return gather<T>(vertices); });
inline bool holds_float32(const py::array& array) { return array.dtype().char_() == 'f'; }
template <typename Body>
decltype(auto) dispatch_floating(const py::array& array, Body&& body) {
  if (holds_float32(array)) return body.template operator()<float>();
  return body.template operator()<double>();
}

}  // namespace orvo
