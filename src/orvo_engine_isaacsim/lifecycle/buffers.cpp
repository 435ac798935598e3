// The environment's episode buffers and step counters ("environment" entry).
#include "lifecycle.hpp"
#include "orvo/tensor_checks.hpp"

namespace orvo::lifecycle {

namespace {

// int(value): an exact integer (py::int_ would keep a bool as it is).
py::object to_int(py::handle value) { return steal(PyNumber_Long(value.ptr())); }

}  // namespace

py::dict capture_environment(py::handle self) {
  static Lazy tensor_names([] { return interned_names(kEnvTensors); });
  static Lazy scalar_names([] { return interned_names(kEnvScalars); });
  static Name n_clone("clone");
  py::object env = env_of(self);
  py::dict out;
  for (size_t i = 0; i < std::size(kEnvTensors); ++i) {
    py::handle name = PyTuple_GET_ITEM(tensor_names.ptr(), i);
    py::object value = get_if_present(env, name.ptr());
    // Not a tensor (e.g. the reward groups' mapping of a multi-group reward manager): left out.
    if (value && is_tensor(value)) set_item(out, name, call_method(value, n_clone));
  }
  for (size_t i = 0; i < std::size(kEnvScalars); ++i) {
    py::handle name = PyTuple_GET_ITEM(scalar_names.ptr(), i);
    py::object value = get_if_present(env, name.ptr());
    if (value) set_item(out, name, to_int(value));
  }
  return out;
}

void validate_environment(py::handle self, py::handle state) {
  static Name n_capture("_capture_environment"), n_shape("shape"), n_dtype("dtype");
  py::object expected = call_method(self, n_capture);
  if (!same_key_set(state, expected)) snapshot_error("Isaac environment buffer schema changed.");
  for (py::handle key : mapping_keys(expected)) {
    py::object live = item(expected, key);
    py::object value = item(state, key);
    if (is_tensor(live)) {
      if (!is_tensor(value)) snapshot_error("Isaac environment field " + str(key) + " is not a tensor.");
      // Any device that holds data will do: the restore moves the value onto the buffer's.
      if (!holds_data(value) || !equal(get(value, n_shape), get(live, n_shape)) ||
          !equal(get(value, n_dtype), get(live, n_dtype))) {
        snapshot_error("Isaac environment field " + str(key) + " is incompatible.");
      }
    } else if (PyLong_Check(live.ptr()) && !PyLong_Check(value.ptr())) {
      snapshot_error("Isaac environment field " + str(key) + " is not an integer.");
    }
  }
}

void restore_environment(py::handle self, py::handle state) {
  static Name n_copy("copy_"), n_to("to"), n_device("device");
  py::object env = env_of(self);
  for (py::handle key : mapping_keys(state)) {
    py::object value = item(state, key);
    py::object live = steal(PyObject_GetAttr(env.ptr(), key.ptr()));
    if (is_tensor(live)) {
      // In place: whoever holds the buffer sees the restored contents.
      call_method(live, n_copy, call_method(value, n_to, get(live, n_device)));
    } else {
      py::setattr(env, key, to_int(value));
    }
  }
}

}  // namespace orvo::lifecycle
