// Laggingring: the platform's circular buffer with one write pointer and one
// push count per row, so each call pushes any subset of the rows and rows
// fall out of step with each other.
//
// Storage is (T, B, *F), slot axis first, created by the first append. Every
// operation works on all named rows at once through index tensors: one
// scattered write per append, one gather per read, no loop over rows.
//
// Checks come before any change of state: a refused append or read leaves
// the ring exactly as it was.
#include <string>

#include "orvo/support.hpp"

namespace orvo::laggingring {
namespace {

constexpr const char* kModule = "orvo_engine_isaacsim.sensors.grainyeye.buffers.laggingring";

CachedAttr torch_tensor("torch", "Tensor");
CachedAttr torch_as_tensor("torch", "as_tensor");
CachedAttr torch_full("torch", "full");
CachedAttr torch_empty("torch", "empty");
CachedAttr torch_arange("torch", "arange");
CachedAttr torch_minimum("torch", "minimum");
CachedAttr torch_long("torch", "long");
CachedAttr torch_int32("torch", "int32");

// Number of entries of a row selection: a tensor's first axis, else len().
long count_of(py::handle ids) {
  if (orvo::isinstance(ids, torch_tensor.get())) {
    py::tuple shape = ids.attr("shape");
    if (shape.empty()) type_error("batch_ids must be a sequence of row indices or a 1-D index tensor.");
    return shape[0].cast<long>();
  }
  return static_cast<long>(py::len(ids));
}

py::object index_tensor(py::handle ids, py::handle device) {
  return torch_as_tensor(ids, py::arg("dtype") = torch_long.get(), py::arg("device") = device);
}

long length_of(py::handle self) { return self.attr("max_length").cast<long>(); }

// Rows named by `batch_ids` (all rows when absent) as an index tensor on the ring's device.
py::object rows(py::handle self, py::handle batch_ids) {
  if (batch_ids.is_none()) return self.attr("_ALL_INDICES");
  return index_tensor(batch_ids, self.attr("_device"));
}

[[noreturn]] void empty_read() {
  runtime_error("Attempting to retrieve data on an empty circular buffer. Please append data first.");
}

// out[j, t] = storage[(p_j + 1 + t) mod T, row j]: oldest first, newest last.
py::object histories(py::handle self, py::handle idx) {
  py::object storage = self.attr("_buffer");
  if (storage.is_none()) empty_read();
  long T = length_of(self);
  py::object start = py::object(self.attr("_pointer"))[idx].attr("long")().attr("add")(1).attr("unsqueeze")(1);
  py::object offsets = torch_arange(T, py::arg("device") = storage.attr("device"));
  py::object slots = start.attr("add")(offsets).attr("remainder")(T);
  return storage[py::make_tuple(slots, idx.attr("unsqueeze")(1))];
}

void init(const ClassRef& cls, py::handle self, py::object max_len, py::object batch_size, py::object device) {
  cls.super(self).attr("__init__")(max_len, batch_size, device);
}

py::object get_by_batch_ids(py::handle self, py::object batch_ids) {
  return histories(self, rows(self, batch_ids));
}

py::object buffer(py::handle self) {
  if (py::object(self.attr("_num_pushes")).attr("eq")(0).attr("any")().cast<bool>() ||
      self.attr("_buffer").is_none()) {
    runtime_error("Attempting to access a buffer that is not fully initialized.");
  }
  return histories(self, self.attr("_ALL_INDICES"));
}

// A torch.Size printed as a plain tuple.
std::string feature_text(const py::object& shape) {
  PyObject* t = PySequence_Tuple(shape.ptr());
  if (t == nullptr) throw py::error_already_set();
  return str(py::reinterpret_steal<py::object>(t));
}

void append(py::handle self, py::object data, py::object batch_ids) {
  py::object ids = batch_ids.is_none() ? py::object(self.attr("_ALL_INDICES")) : batch_ids;
  long n = count_of(ids);
  long n_data = py::tuple(data.attr("shape"))[0].cast<long>();
  if (n_data != n) {
    value_error("Data shape " + std::to_string(n_data) + " does not match batch_ids length " + std::to_string(n) +
                ".");
  }
  py::object device = self.attr("_device");
  data = data.attr("to")(device);
  py::object idx = batch_ids.is_none() ? ids : index_tensor(ids, device);
  py::object features = data.attr("shape")[py::slice(1, std::nullopt, std::nullopt)];
  py::object storage = self.attr("_buffer");
  long T = length_of(self);
  if (!storage.is_none()) {
    // Refused before any pointer moves: one storage holds one feature shape and dtype.
    py::object held = storage.attr("shape")[py::slice(2, std::nullopt, std::nullopt)];
    if (!features.equal(held) || !data.attr("dtype").equal(storage.attr("dtype"))) {
      value_error("Data of feature shape " + feature_text(features) + " and dtype " + str(data.attr("dtype")) +
                  " does not match the buffer's feature shape " + feature_text(held) + " and dtype " +
                  str(storage.attr("dtype")) + ".");
    }
  }
  py::object pointer = self.attr("_pointer");
  py::object pushes = self.attr("_num_pushes");
  if (storage.is_none()) {
    long B = self.attr("_batch_size").cast<long>();
    // Reading the named rows first validates the indices before anything is created.
    pushes[idx];
    pointer = torch_full(py::make_tuple(B), -1, py::arg("dtype") = torch_int32.get(), py::arg("device") = device);
    py::list shape;
    shape.append(T);
    shape.append(B);
    for (py::handle d : features) shape.append(d);
    storage = torch_empty(py::tuple(shape), py::arg("dtype") = data.attr("dtype"), py::arg("device") = device);
    self.attr("_pointer") = pointer;
    self.attr("_buffer") = storage;
  }
  py::object counts = pushes[idx];  // also rejects out-of-range rows before any write
  py::object slots = pointer[idx].attr("add")(1).attr("remainder")(T);
  pointer[idx] = slots;
  storage[py::make_tuple(slots.attr("long")(), idx)] = data;
  // A row's first push since construction or reset fills all of its slots.
  py::object first = counts.attr("eq")(0);
  if (first.attr("any")().cast<bool>()) {
    storage[py::make_tuple(py::slice(std::nullopt, std::nullopt, std::nullopt), idx[first])] = data[first];
  }
  pushes[idx] = counts.attr("add")(1);
}

py::object getitem(py::handle self, py::object key, py::object batch_ids) {
  if (key.is_none()) return get_by_batch_ids(self, batch_ids);
  py::object ids = batch_ids.is_none() ? py::object(self.attr("_ALL_INDICES")) : batch_ids;
  long n = count_of(ids);
  long n_key = count_of(key);
  if (n != n_key) {
    value_error("Batch IDs length " + std::to_string(n) + " does not match key shape " + std::to_string(n_key) +
                ".");
  }
  py::object storage = self.attr("_buffer");
  if (storage.is_none()) empty_read();
  py::object device = self.attr("_device");
  py::object idx = batch_ids.is_none() ? ids : index_tensor(ids, device);
  py::object counts = py::object(self.attr("_num_pushes"))[idx];
  if (counts.attr("eq")(0).attr("any")().cast<bool>()) empty_read();
  py::object lags = key.attr("to")(device, torch_long.get());
  if (n > 0) {
    // A negative lag would otherwise read the oldest slot as if it were the newest.
    long lowest = lags.attr("min")().cast<long>();
    if (lowest < 0) value_error("Lag " + std::to_string(lowest) + " is negative; lags must be 0 or more.");
  }
  long T = length_of(self);
  // A lag beyond what the row holds reads the oldest entry it holds (never wrapping to a newer one).
  py::object lag = torch_minimum(lags, counts.attr("sub")(1)).attr("clamp_max")(T - 1);
  py::object slots = py::object(self.attr("_pointer"))[idx].attr("long")().attr("sub")(lag).attr("remainder")(T);
  return storage[py::make_tuple(slots, idx)];
}

py::object make_class() {
  py::object base = import_from("isaaclab.utils.buffers", "CircularBuffer");
  ClassBuilder b(kModule, "Laggingring", {base});
  ClassRef cls = b.ref();
  b.doc(
      "Circular buffer whose rows advance independently: each row has its own write pointer and push count.\n\n"
      "The first push of a row after construction or reset fills every slot of that row. Reads return whole\n"
      "histories oldest first, or one entry per row at a per-row lag.");
  b.method<"__init__(self, max_len, batch_size, device)">(
      [cls](py::object self, py::object max_len, py::object batch_size, py::object device) {
        init(cls, self, std::move(max_len), std::move(batch_size), std::move(device));
      });
  b.property<"buffer(self)">(&buffer, "Whole history of every row, (batch, max_len, *features), oldest first.");
  b.method<"get_by_batch_ids(self, batch_ids=None)">(
      &get_by_batch_ids, "Whole history of the named rows (all when absent), (n, max_len, *features), oldest first.");
  b.method<"append(self, data, batch_ids=None)">(
      &append, "Push row i of `data` to the row named by the i-th entry of `batch_ids` (all rows when absent).");
  b.method<"__getitem__(self, key=None, batch_ids=None)">(
      &getitem,
      "Whole histories of the named rows without `key`; with `key`, each named row's entry `key` pushes\n"
      "before its newest.");
  return b.build();
}

}  // namespace
}  // namespace orvo::laggingring

ORVO_MODULE(laggingring, m) {
  using namespace orvo;
  m.attr("Laggingring") = laggingring::make_class();
  py::list exports;
  exports.append("Laggingring");
  m.attr("__all__") = exports;
}
