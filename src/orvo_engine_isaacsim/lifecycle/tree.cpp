// Structural check of the native-property and scene subtrees, and the device
// move of a scene tree before it is written.
#include "lifecycle.hpp"
#include "orvo/tensor_checks.hpp"

namespace orvo::lifecycle {

namespace {

// The walks below recurse in C++, where the interpreter's recursion limit does
// not reach: a deeply nested tree must raise RecursionError, not overflow the
// C stack.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace

void validate_tensor_tree(py::handle expected, py::handle state, const std::string& path) {
  static Name n_shape("shape"), n_dtype("dtype");
  RecursionGuard guard(" while validating a snapshot tree");
  if (is_mapping(expected)) {
    if (!is_mapping(state) || !same_key_set(state, expected)) {
      snapshot_error("Isaac snapshot schema changed at " + path + ".");
    }
    // Depth first, in the live tree's order: the first difference ends the check.
    for (py::handle key : mapping_keys(expected)) {
      validate_tensor_tree(item(expected, key), item(state, key), path + "." + str(key));
    }
    return;
  }
  if (is_tensor(expected)) {
    // Metadata only: values are never read, and any device that holds data will do (the write moves the
    // tensor); a tensor without data would pass the shape test and fail only once the scene is written.
    if (!is_tensor(state) || !holds_data(state) || !equal(get(state, n_shape), get(expected, n_shape)) ||
        !equal(get(state, n_dtype), get(expected, n_dtype))) {
      snapshot_error("Isaac snapshot tensor is incompatible at " + path + ".");
    }
    return;
  }
  snapshot_error("Unsupported Isaac snapshot field at " + path + ".");
}

py::object move_tensors(py::handle value, py::handle device) {
  static Name n_to("to");
  RecursionGuard guard(" while moving a snapshot tree");
  if (is_tensor(value)) return call_method(value, n_to, device);  // same tensor when already there
  if (is_mapping(value)) {
    py::dict out;
    for (py::handle key : mapping_keys(value)) set_item(out, key, move_tensors(item(value, key), device));
    return out;
  }
  if (PyTuple_Check(value.ptr())) {  // named records come back as plain tuples
    py::tuple in = py::reinterpret_borrow<py::tuple>(value);
    py::tuple out(in.size());
    for (size_t i = 0; i < in.size(); ++i) out[i] = move_tensors(in[i], device);
    return out;
  }
  if (PyList_Check(value.ptr())) {
    py::list out;
    for (py::handle item : py::reinterpret_borrow<py::list>(value)) out.append(move_tensors(item, device));
    return out;
  }
  return py::reinterpret_borrow<py::object>(value);
}

}  // namespace orvo::lifecycle
