#include "orvo/env_ids.hpp"

#include <string>

#include "orvo/torch.hpp"

namespace orvo {
namespace {

Name n_dtype("dtype"), n_device("device"), n_type("type"), n_index("index"), n_is_floating_point("is_floating_point"),
    n_is_complex("is_complex"), n_numel("numel"), n_aminmax("aminmax"), n_item("item");

// Same device: same type, and the same index where both name one (a device
// named without an index is the current one of its type, so it matches any).
bool same_device(py::handle a, py::handle b) {
  if (!equal(get(a, n_type), get(b, n_type))) return false;
  py::object ia = get(a, n_index), ib = get(b, n_index);
  return ia.is_none() || ib.is_none() || equal(ia, ib);
}

[[noreturn]] void not_integers(const char* what, const std::string& got) {
  type_error(std::string(what) + " must be integer environment indices, got " + got + ".");
}

[[noreturn]] void out_of_range(const char* what, py::handle id, Py_ssize_t count) {
  std::string rows = count < 0    ? "0 or more"
                     : count == 0 ? "none (there are no rows)"
                                  : "0 to " + std::to_string(count - 1);
  index_error(std::string(what) + " must name rows " + rows + ", got " + str(id) + ".");
}

// An id outside 0 … count - 1 (count < 0: no upper bound), compared as
// Python integers so that no id is too large to test.
bool outside_index(py::handle n, Py_ssize_t count) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (overflow != 0) return true;
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v < 0 || (count >= 0 && v >= count);
}
bool outside(py::handle id, Py_ssize_t count) { return outside_index(steal(PyNumber_Index(id.ptr())), count); }

py::object checked_tensor(py::handle ids, py::handle want, Py_ssize_t count, const char* what) {
  py::object dtype = get(ids, n_dtype);
  if (truthy(get(dtype, n_is_floating_point)) || truthy(get(dtype, n_is_complex)) || dtype.is(torch_bool.get()) ||
      dtype.is(torch_uint8.get()))  // torch takes bytes as a mask, as it takes bools
    not_integers(what, "a tensor of " + str(dtype));
  py::object have = get(ids, n_device);
  if (!same_device(have, want))
    value_error(std::string(what) + " are on device " + quoted(str(have)) + ", the environment runs on " +
                quoted(str(want)) + ".");
  if (call_method(ids, n_numel).cast<Py_ssize_t>() == 0) return py::reinterpret_borrow<py::object>(ids);
  auto [lo, hi] = unpack<2>(call_method(ids, n_aminmax));
  py::object low = call_method(lo, n_item), high = call_method(hi, n_item);
  if (outside(low, count)) out_of_range(what, low, count);
  if (outside(high, count)) out_of_range(what, high, count);
  return py::reinterpret_borrow<py::object>(ids);
}

}  // namespace

py::object checked_env_ids(py::handle ids, py::handle device, Py_ssize_t count, const char* what) {
  if (ids.is_none() || PySlice_Check(ids.ptr())) return py::reinterpret_borrow<py::object>(ids);
  py::object want = torch_device(device);
  if (is_tensor(ids)) return checked_tensor(ids, want, count, what);
  PyObject* iter = PyObject_GetIter(ids.ptr());
  if (iter == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    type_error(std::string(what) + " must be None, a slice, a tensor or a sequence of integers.");
  }
  // A tuple of the ids: an id's __index__ runs Python code that may change
  // the caller's list, never this copy (nor free the items it holds).
  py::object items = steal(PySequence_Tuple(steal(iter).ptr()));
  const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
  py::list rows(n);  // each id converted once, as the int the check saw
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::handle id = PyTuple_GET_ITEM(items.ptr(), i);
    if (PyBool_Check(id.ptr()) || !PyIndex_Check(id.ptr())) not_integers(what, quoted(id));
    py::object index = steal(PyNumber_Index(id.ptr()));
    if (outside_index(index, count)) out_of_range(what, index, count);
    PyList_SET_ITEM(rows.ptr(), i, index.release().ptr());
  }
  static KwNames kw{"dtype", "device"};
  return call_kw(torch_as_tensor, kw, rows, torch_int64.get(), want);
}

py::object env_index(py::handle ids, py::handle device, Py_ssize_t count, const char* what) {
  if (ids.is_none() || PySlice_Check(ids.ptr())) {
    static KwNames kw{"dtype", "device"};
    py::object all =
        call_kw(torch_arange, kw, py::int_(count < 0 ? 0 : count), torch_int64.get(), torch_device(device));
    return ids.is_none() ? all : item(all, ids);
  }
  return checked_env_ids(ids, device, count, what);
}

namespace {
Py_ssize_t row_count(py::handle count) {
  const Py_ssize_t n = PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}
}  // namespace

py::object checked_env_ids(py::handle ids, py::handle device, py::handle count, const char* what) {
  return checked_env_ids(ids, device, row_count(count), what);
}
py::object env_index(py::handle ids, py::handle device, py::handle count, const char* what) {
  return env_index(ids, device, row_count(count), what);
}

Py_ssize_t count_of(py::handle ids, const char* what) {
  if (what != nullptr && is_tensor(ids)) {
    static Name n_dim("dim");
    if (call_method(ids, n_dim).cast<long>() == 0)
      type_error(std::string(what) + " must be a sequence of row indices or a 1-D index tensor.");
  }
  const Py_ssize_t n = PyObject_Size(ids.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

}  // namespace orvo
