// The environment's episode buffers and step counters ("environment" entry).
#include "lifecycle.hpp"

namespace orvo::lifecycle {

namespace {

// int(value): an exact integer (py::int_ would keep a bool as it is).
py::object to_int(py::handle value) {
  PyObject* out = PyNumber_Long(value.ptr());
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

}  // namespace

py::dict capture_environment(py::handle self) {
  py::object env = env_of(self);
  py::dict out;
  for (const char* name : kEnvTensors) {
    py::object value = getattr_or_none(env, name);
    // Not a tensor (e.g. the reward groups' mapping of a multi-group reward manager): left out.
    if (is_tensor(value)) out[name] = value.attr("clone")();
  }
  for (const char* name : kEnvScalars) {
    py::object value = getattr_or(env, name, missing());
    if (!value.is(missing())) out[name] = to_int(value);
  }
  return out;
}

void validate_environment(py::handle self, py::handle state) {
  py::object expected = self.attr("_capture_environment")();
  if (!same_key_set(state, expected)) snapshot_error("Isaac environment buffer schema changed.");
  for (py::handle key : mapping_keys(expected)) {
    std::string name = py::str(key).cast<std::string>();
    py::object live = expected[key];
    py::object value = state[key];
    if (is_tensor(live)) {
      if (!is_tensor(value)) snapshot_error("Isaac environment field " + name + " is not a tensor.");
      if (!equal(value.attr("shape"), live.attr("shape")) || !equal(value.attr("dtype"), live.attr("dtype"))) {
        snapshot_error("Isaac environment field " + name + " is incompatible.");
      }
    } else if (PyLong_Check(live.ptr()) && !PyLong_Check(value.ptr())) {
      snapshot_error("Isaac environment field " + name + " is not an integer.");
    }
  }
}

void restore_environment(py::handle self, py::handle state) {
  py::object env = env_of(self);
  for (py::handle key : mapping_keys(state)) {
    py::object value = state[key];
    py::object live = env.attr(key);
    if (is_tensor(live)) {
      // In place: whoever holds the buffer sees the restored contents.
      live.attr("copy_")(value.attr("to")(live.attr("device")));
    } else {
      py::setattr(env, key, to_int(value));
    }
  }
}

}  // namespace orvo::lifecycle
