#include "orvo/env_ids.hpp"

#include <string>

#include "orvo/torch.hpp"

namespace orvo {
namespace {

Name n_dtype("dtype"), n_device("device"), n_type("type"), n_index("index"), n_is_floating_point("is_floating_point"),
    n_is_complex("is_complex"), n_numel("numel"), n_aminmax("aminmax"), n_item("item"), n_is_nested("is_nested"),
    n_layout("layout"), n_shape("shape"), n_ndim("ndim"), n_mul_("mul_"), n_add_("add_");

// The device a new tensor for `device` lands on.
py::object placed(py::handle device) {
  static KwNames kw_device{"device"};
  return get(call_kw(torch_empty, kw_device, py::int_(0), device), n_device);
}

// Same device, as torch places tensors: the processor is one place whatever
// index names it ("cpu:0" puts a tensor on "cpu"); another type named without
// an index is its current device, not any of them.
bool same_device(py::handle a, py::handle b) {
  py::object type = get(a, n_type);
  if (!equal(type, get(b, n_type))) return false;
  if (equal(get(a, n_index), get(b, n_index)) || text_is(type, "cpu")) return true;
  return equal(placed(a), placed(b));
}

[[noreturn]] void not_integers(const char* what, const std::string& got) {
  type_error(std::string(what) + " must be integer environment indices, got " + got + ".");
}

// Anything that is no list of rows: refused whole, before a row is read.
[[noreturn]] void wrong_form(const char* what, const std::string& got) {
  type_error(std::string(what) +
             " must be None, a slice, a sequence of integers or a 1-D tensor of int32 or int64, got " + got + ".");
}

std::string shape_text(py::handle shape) { return str(steal(PySequence_Tuple(shape.ptr()))); }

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

bool is_instance_of(py::handle obj, const py::object& type) { return type && orvo::isinstance(obj, type); }

// A row id: a Python integer (not a bool) or a NumPy integer (NumPy's bool is none).
bool is_integer(py::handle id) {
  if (PyLong_Check(id.ptr())) return !PyBool_Check(id.ptr());
  return is_instance_of(id, numpy_if_loaded("integer"));
}

py::object int64_rows(py::handle rows, py::handle device) {
  static KwNames kw{"dtype", "device"};
  return call_kw(torch_as_tensor, kw, rows, torch_int64.get(), device);
}

py::object checked_tensor(py::handle ids, py::handle want, Py_ssize_t count, const char* what) {
  if (truthy(get(ids, n_is_nested))) wrong_form(what, "a nested tensor");
  py::object layout = get(ids, n_layout);
  if (!layout.is(torch_strided.get())) wrong_form(what, "a tensor of layout " + str(layout));
  py::object dtype = get(ids, n_dtype);
  if (truthy(get(dtype, n_is_floating_point)) || truthy(get(dtype, n_is_complex)) || dtype.is(torch_bool.get()) ||
      dtype.is(torch_uint8.get()))  // torch takes bytes as a mask, as it takes bools
    not_integers(what, "a tensor of " + str(dtype));
  if (!dtype.is(torch_int64.get()) && !dtype.is(torch_int32.get())) wrong_form(what, "a tensor of " + str(dtype));
  py::object shape = get(ids, n_shape);
  if (py::len(shape) != 1) wrong_form(what, "a tensor of shape " + shape_text(shape));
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

// The n rows start, start + step, … as an int64 tensor. One row needs no
// step. The end that arange is given, start + n * step, may lie past what an
// int64 holds where the last row does not (a step as large as a slice's may
// be, 2^63 - 1; the row 2^63 - 1 itself): those rows are made as 0 … n - 1
// times the step, plus the start, each between the start and the last row.
py::object arange_rows(Py_ssize_t start, Py_ssize_t n, Py_ssize_t step, py::handle want) {
  if (n <= 1) step = 1;
  static KwNames kw{"dtype", "device"};
  Py_ssize_t end = 0;
  if (!__builtin_mul_overflow(n, step, &end) && !__builtin_add_overflow(start, end, &end))
    return call_kw(torch_arange, kw, py::int_(start), py::int_(end), py::int_(step), torch_int64.get(), want);
  py::object rows = call_kw(torch_arange, kw, py::int_(n), torch_int64.get(), want);
  return call_method(call_method(rows, n_mul_, py::int_(step)), n_add_, py::int_(start));
}

// The rows a slice selects of 0 … count - 1, in its order, as its list would
// name them.
py::object slice_rows(py::handle ids, py::handle want, Py_ssize_t count, const char* what) {
  Py_ssize_t start = 0, stop = 0, step = 0;
  if (PySlice_Unpack(ids.ptr(), &start, &stop, &step) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
      throw py::error_already_set();
    const bool zero_step = PyErr_ExceptionMatches(PyExc_ValueError);
    PyErr_Clear();
    wrong_form(what, zero_step ? "a slice of step 0" : "a slice whose bounds are not integers");
  }
  if (count < 0) wrong_form(what, "a slice of rows whose number is not known");
  const Py_ssize_t n = PySlice_AdjustIndices(count, &start, &stop, step);
  return arange_rows(start, n, step, want);
}

// The rows a range names, checked from its start, step and last item: ids
// lie between the first and the last, so a range is never listed before its
// ids are checked (range(2, 10**18) for two rows is refused at once). The id
// refused is the one its list would be refused for, the first outside.
py::object range_rows(py::handle ids, py::handle want, Py_ssize_t count, const char* what) {
  static Name n_start("start"), n_step("step");
  if (!truthy(ids)) return arange_rows(0, 0, 1, want);
  py::object first = get(ids, n_start), step = get(ids, n_step);
  if (outside_index(first, count)) out_of_range(what, first, count);
  // The last id by its index: the length of a range past 2^63 ids has no C size.
  py::object last = steal(PyObject_GetItem(ids.ptr(), py::int_(-1).ptr()));
  if (outside_index(last, count)) {
    // Going up, the first id at or past the bound (the row count; with no
    // count, 2^63, the first id no int64 holds): ceil((bound - first) / step)
    // steps on; going down, the first below 0: first // -step + 1 steps on.
    const bool up = PyObject_RichCompareBool(step.ptr(), py::int_(0).ptr(), Py_GT) == 1;
    py::object bound = count >= 0 ? py::object(py::int_(count)) : steal(PyLong_FromUnsignedLongLong(1ULL << 63));
    py::object steps = up ? -steal(PyNumber_FloorDivide((first - bound).ptr(), step.ptr()))
                          : steal(PyNumber_FloorDivide(first.ptr(), (-step).ptr())) + py::int_(1);
    out_of_range(what, first + steps * step, count);
  }
  // Within the row count: the ids, their number and, for two ids or more, their step.
  auto within = [](PyObject* number) {
    const Py_ssize_t v = PyNumber_AsSsize_t(number, PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  };
  const Py_ssize_t n = PyObject_Size(ids.ptr());
  if (n < 0) throw py::error_already_set();
  return arange_rows(within(first.ptr()), n, n > 1 ? within(step.ptr()) : 1, want);
}

// The other sequences that can list rows: lists, tuples, 1-D NumPy arrays
// and other sequences of the standard kind, but not text or bytes (which
// iterate as characters and byte values).
bool is_row_sequence(py::handle ids, const char* what) {
  PyObject* p = ids.ptr();
  if (PyList_Check(p) || PyTuple_Check(p)) return true;
  if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p) || PyMemoryView_Check(p)) return false;
  if (is_instance_of(ids, numpy_if_loaded("ndarray"))) {
    py::object shape = get(ids, n_shape);
    if (py::len(shape) != 1) wrong_form(what, "an array of shape " + shape_text(shape));
    return true;
  }
  static Cached sequence("collections.abc", "Sequence");
  return orvo::isinstance(ids, sequence.get());
}

std::string type_text(py::handle obj) { return std::string("an object of type ") + Py_TYPE(obj.ptr())->tp_name; }

}  // namespace

py::object checked_env_ids(py::handle ids, py::handle device, Py_ssize_t count, const char* what) {
  if (ids.is_none() || is_full_slice(ids)) return py::none();
  py::object want = torch_device(device);
  if (PySlice_Check(ids.ptr())) return slice_rows(ids, want, count, what);
  if (PyRange_Check(ids.ptr())) return range_rows(ids, want, count, what);
  if (is_tensor(ids)) return checked_tensor(ids, want, count, what);
  if (!is_row_sequence(ids, what)) wrong_form(what, type_text(ids));
  // A tuple of the ids: an id's __index__ runs Python code that may change
  // the caller's list, never this copy (nor free the items it holds).
  py::object items = steal(PySequence_Tuple(ids.ptr()));
  const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
  py::list rows(n);  // each id converted once, as the int the check saw
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::handle id = PyTuple_GET_ITEM(items.ptr(), i);
    if (!is_integer(id)) not_integers(what, quoted(id));
    py::object index = steal(PyNumber_Index(id.ptr()));
    if (outside_index(index, count)) out_of_range(what, index, count);
    PyList_SET_ITEM(rows.ptr(), i, index.release().ptr());
  }
  return int64_rows(rows, want);
}

py::object env_index(py::handle ids, py::handle device, Py_ssize_t count, const char* what) {
  py::object rows = checked_env_ids(ids, device, count, what);
  if (!rows.is_none()) return rows;
  return arange_rows(0, count < 0 ? 0 : count, 1, torch_device(device));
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

Py_ssize_t count_of(py::handle ids) {
  const Py_ssize_t n = PyObject_Size(ids.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

}  // namespace orvo
