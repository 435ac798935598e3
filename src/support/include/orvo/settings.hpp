// Settings read from configurations, and the one phrasing of their refusals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvo/support.hpp"

namespace orvo {

// The text that refuses a setting: "<setting> must be <what>, got <value>.",
// the value as repr() shows it (an integer too long to write out by its digit
// count, as quoted() shows it). Raised as a TypeError for a value of the wrong
// kind and as a ValueError for one of the right kind that fits nothing:
// `value_error(must_be("max_iter", "a positive integer", value))`.
std::string must_be(std::string_view setting, std::string_view what, py::handle value);

// A truth value of any kind: Python's bool, a NumPy bool (scalar or array) or
// a tensor of torch.bool. Each converts to 0 or 1 as a number, and none is
// meant as one: settings that count or measure refuse them all.
bool is_bool_kind(py::handle value);

// What a setting that holds one number may be, besides Python's numbers: a
// NumPy scalar, a 0-d array or a 0-d tensor whose value can be read. An array
// or a tensor of rank 1 or more is a list of numbers, whatever its length
// (torch reads a one-element one as its number, NumPy refuses it), and a
// tensor without values (on "meta") has no number to give: the readers below
// take neither as a number.

// A setting as an int object when it is a whole number (anything
// operator.index() takes, but no bool of any kind), else a null object: a
// float tensor or array has an __index__ that refuses, and is no integer.
py::object integer_setting(py::handle value);

// A setting as a double when it is a real number (anything float() or
// operator.index() takes, but no bool of any kind), an integer beyond a
// double's range as the infinity of its sign; nothing when it is no number.
std::optional<double> real_number(py::handle value);

// real_number(value), refused when there is none:
// "<setting> must be a real number, got <value>." as a TypeError. A setting
// that holds several numbers reads each with real_number and phrases its own
// refusal, naming the whole.
double real_setting(py::handle value, std::string_view setting);

}  // namespace orvo
