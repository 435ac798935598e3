// Settings read from configurations, and the one phrasing of their refusals.
#pragma once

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

// A setting as an int object when it is a whole number (anything
// operator.index() takes, but no bool of any kind), else a null object: a
// float tensor or array has an __index__ that refuses, and is no integer.
py::object integer_setting(py::handle value);

}  // namespace orvo
