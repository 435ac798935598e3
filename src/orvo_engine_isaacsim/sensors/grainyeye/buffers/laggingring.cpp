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
#include <utility>

#include "orvo/env_ids.hpp"
#include "orvo/support.hpp"
#include "orvo/tensor_checks.hpp"
#include "orvo/torch.hpp"

namespace orvo::laggingring {
namespace {

// Appends and lagged reads run at every camera update, so they go through
// cached names and fast calls; every tensor operation is one whole-batch call.
Name n_buffer("_buffer"), n_pointer("_pointer"), n_pushes("_num_pushes"), n_all("_ALL_INDICES"), n_device("_device"),
    n_features("_features"), n_tensor_device("device"), n_batch_size("_batch_size"), n_max_length("max_length"),
    n_shape("shape"), n_dtype("dtype"), n_to("to"), n_long("long"), n_add("add"), n_add_("add_"), n_sub("sub"),
    n_remainder_("remainder_"), n_unsqueeze("unsqueeze"), n_eq("eq"), n_lt("lt"), n_any("any"),
    n_logical_or("logical_or"), n_clamp_max_("clamp_max_"), n_min("min");

// A torch.Size printed as a plain tuple.
std::string feature_text(py::handle shape) { return str(steal(PySequence_Tuple(shape.ptr()))); }

// Slot count T: the storage's slot axis once it exists (no host read of the
// base's length tensor), else the base's length. The storage is an attribute
// anyone can replace, so its shape is read through checked calls.
long length_of(py::handle self, py::handle storage) {
  if (storage.is_none()) return get(self, n_max_length).cast<long>();
  const std::string wanted =
      "Laggingring storage _buffer must be a tensor of shape (max_len, batch_size, *features), got ";
  if (!is_tensor(storage)) type_error(wanted + str(py::type::handle_of(storage).attr("__qualname__")) + ".");
  py::object shape = get(storage, n_shape);
  if (py::len(shape) < 2) type_error(wanted + "one of shape " + feature_text(shape) + ".");
  return item(shape, py::int_(0)).cast<long>();
}

// Rows named by `batch_ids` as an index tensor on the ring's device (all rows when absent); ids that are
// not integers, lie on another device or name no row are refused before anything changes.
py::object rows(py::handle self, py::handle batch_ids) {
  if (batch_ids.is_none()) return get(self, n_all);
  return env_index(batch_ids, get(self, n_device), get(self, n_batch_size), "batch_ids");
}

py::object slice_from(long start) { return py::slice(start, std::nullopt, std::nullopt); }

[[noreturn]] void empty_read() {
  runtime_error("Attempting to retrieve data on an empty circular buffer. Please append data first.");
}

// out[j, t] = storage[(p_j + 1 + t) mod T, row j]: oldest first, newest last.
py::object histories(py::handle self, py::handle idx) {
  py::object storage = get(self, n_buffer);
  if (storage.is_none()) empty_read();
  py::object T = py::int_(length_of(self, storage));
  py::object one = py::int_(1);
  py::object start =
      call_method(call_method(call_method(item(get(self, n_pointer), idx), n_long), n_add_, one), n_unsqueeze, one);
  static KwNames kw_device{"device"};
  py::object offsets = call_kw(torch_arange, kw_device, T, get(storage, n_tensor_device));
  py::object slots = call_method(call_method(start, n_add, offsets), n_remainder_, T);
  return item(storage, py::make_tuple(slots, call_method(idx, n_unsqueeze, one)));
}

void init(const ClassRef& cls, py::handle self, py::object max_len, py::object batch_size, py::object device) {
  cls.super(self).attr("__init__")(max_len, batch_size, device);
}

py::object get_by_batch_ids(py::object self, py::object batch_ids) { return histories(self, rows(self, batch_ids)); }

py::object buffer(py::object self) {
  py::object pushes = get(self, n_pushes);
  if (truthy(call_method(call_method(pushes, n_eq, py::int_(0)), n_any)) || get(self, n_buffer).is_none()) {
    runtime_error("Attempting to access a buffer that is not fully initialized.");
  }
  return histories(self, get(self, n_all));
}

// The feature shape and dtype the ring holds: its storage's, else those its user said it would push (null
// objects when neither is known yet).
std::pair<py::object, py::object> held_features(py::handle self, py::handle storage) {
  if (!storage.is_none()) return {item(get(storage, n_shape), slice_from(2)), get(storage, n_dtype)};
  py::object told = get_if_present(self, n_features);
  if (!told) return {};
  auto [features, dtype] = unpack<2>(told);
  return {features, dtype};
}

// One storage holds one feature shape and dtype: rows of others are refused, before anything changes.
void check_features(py::handle features, py::handle dtype, py::handle held, py::handle held_dtype) {
  if (!equal(features, held) || !dtype.is(held_dtype)) {
    value_error("Data of feature shape " + feature_text(features) + " and dtype " + str(dtype) +
                " does not match the buffer's feature shape " + feature_text(held) + " and dtype " + str(held_dtype) +
                ".");
  }
}

void append(py::object self, py::object data, py::object batch_ids) {
  py::object idx = rows(self, batch_ids);
  long n = count_of(idx);
  long n_data = count_of(data);
  if (n_data != n) {
    value_error("Data shape " + std::to_string(n_data) + " does not match batch_ids length " + std::to_string(n) + ".");
  }
  py::object device = get(self, n_device);
  data = call_method(data, n_to, device);
  py::object features = item(get(data, n_shape), slice_from(1));
  py::object storage = get(self, n_buffer);
  long T = length_of(self, storage);
  py::object dtype = get(data, n_dtype);
  // Refused before any pointer moves: one storage holds one feature shape and dtype, those its user said
  // it would push until the storage exists.
  auto [held, held_dtype] = held_features(self, storage);
  if (held) check_features(features, dtype, held, held_dtype);
  py::object pushes = get(self, n_pushes);
  py::object counts = item(pushes, idx);
  py::object pointer = get(self, n_pointer);
  if (storage.is_none()) {
    py::object B = get(self, n_batch_size);
    pointer = torch_full(py::make_tuple(B), -1, py::arg("dtype") = torch_int32.get(), py::arg("device") = device);
    py::list shape;
    shape.append(T);
    shape.append(B);
    for (py::handle d : features) shape.append(d);
    storage = torch_empty(py::tuple(shape), py::arg("dtype") = dtype, py::arg("device") = device);
    set(self, n_pointer, pointer);
    set(self, n_buffer, storage);
  }
  py::object slots = call_method(call_method(item(pointer, idx), n_add_, py::int_(1)), n_remainder_, py::int_(T));
  set_item(pointer, idx, slots);
  set_item(storage, py::make_tuple(call_method(slots, n_long), idx), data);
  // A row's first push since construction or reset fills all of its slots.
  py::object first = call_method(counts, n_eq, py::int_(0));
  if (truthy(call_method(first, n_any))) {
    set_item(storage, py::make_tuple(full_slice(), item(idx, first)), item(data, first));
  }
  py::object next = call_method(counts, n_add_, py::int_(1));
  set_item(pushes, idx, next);
}

py::object getitem(py::object self, py::object key, py::object batch_ids) {
  if (key.is_none()) return get_by_batch_ids(self, batch_ids);
  py::object idx = rows(self, batch_ids);
  long n = count_of(idx);
  long n_key = count_of(key);
  if (n != n_key) {
    value_error("Batch IDs length " + std::to_string(n) + " does not match key shape " + std::to_string(n_key) + ".");
  }
  py::object storage = get(self, n_buffer);
  if (storage.is_none()) empty_read();
  py::object device = get(self, n_device);
  py::object counts = item(get(self, n_pushes), idx);
  py::object zero = py::int_(0);
  py::object lags = call_method(key, n_to, device);
  // One host read for both refusals; the slow path tells them apart.
  py::object empty = call_method(counts, n_eq, zero);
  py::object negative = call_method(lags, n_lt, zero);
  if (truthy(call_method(call_method(empty, n_logical_or, negative), n_any))) {
    if (truthy(call_method(empty, n_any))) empty_read();
    // A negative lag would otherwise read the oldest slot as if it were the newest.
    long lowest = call_method(lags, n_min).cast<long>();
    value_error("Lag " + std::to_string(lowest) + " is negative; lags must be 0 or more.");
  }
  long T = length_of(self, storage);
  // A lag beyond what the row holds reads the oldest entry it holds (never wrapping to a newer one).
  py::object lag =
      call_method(torch_minimum(lags, call_method(counts, n_sub, py::int_(1))), n_clamp_max_, py::int_(T - 1));
  py::object slots = call_method(call_method(item(get(self, n_pointer), idx), n_sub, lag), n_remainder_, py::int_(T));
  return item(storage, py::make_tuple(slots, idx));
}

// The rows its user will push: the first append makes the storage for their feature shape and dtype and
// refuses others, and a snapshot is held to them before the storage exists.
void expect(py::object self, py::object rows) {
  const std::string wanted = "rows must be a tensor of shape (n, *features), got ";
  if (!is_tensor(rows)) type_error(wanted + str(py::type::handle_of(rows).attr("__qualname__")) + ".");
  py::tuple shape(rows.attr("shape"));
  if (shape.size() < 1) type_error(wanted + "one of shape ().");
  py::object features = shape[slice_from(1)];
  py::object dtype = rows.attr("dtype");
  py::object storage = self.attr("_buffer");
  // Once made, the storage is what rows are held to; before, a ring told again holds what it was told last.
  if (!storage.is_none()) {
    auto [held, held_dtype] = held_features(self, storage);
    check_features(features, dtype, held, held_dtype);
  }
  self.attr("_features") = py::make_tuple(features, dtype);
}

// A value as a refusal shows it: a tensor by its kind, shape and device, a number or None as written.
std::string shown(py::handle value) {
  if (is_tensor(value)) {
    return "a " + str(value.attr("dtype")) + " tensor of shape " + feature_text(value.attr("shape")) + " on " +
           str(value.attr("device"));
  }
  if (value.is_none() || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return quoted(value);
  return "a " + str(py::type::handle_of(value).attr("__qualname__"));
}

// What a snapshot may hold as the storage and the pointers (the framework's "lazy" entries): both as before
// the first append (None and the base's -1), or both as the first append makes them for this ring, on its
// device: the pointers int32 of shape (batch_size,), the storage (max_len, batch_size, *features) in the
// features and dtype the ring holds (those of its storage, else those its user said it would push).
// Reads only.
void validate_lazy_state(py::object self, py::object state) {
  py::object storage = state[py::str("_buffer")];
  py::object pointer = state[py::str("_pointer")];
  std::string both = ", got " + shown(storage) + " and " + shown(pointer) + ".";
  bool made = is_tensor(storage);
  if (made != is_tensor(pointer)) {
    value_error("Laggingring _buffer and _pointer are made together by the first append" + both);
  }
  if (!made) {
    if (storage.is_none() && PyLong_CheckExact(pointer.ptr()) && value_equal(pointer, py::int_(-1))) return;
    value_error("Laggingring _buffer and _pointer before the first append are None and -1" + both);
  }
  // Where the ring's tensors live (a device named "cpu:0" places them on "cpu").
  py::object device = self.attr("_ALL_INDICES").attr("device");
  py::object B = self.attr("_batch_size");
  py::object live = self.attr("_buffer");
  py::list wanted;
  wanted.append(py::int_(length_of(self, live)));  // refuses a live storage that is no tensor
  wanted.append(B);
  auto [features, dtype] = held_features(self, live);
  py::tuple shape(storage.attr("shape"));
  bool fits = holds_data(storage) && equal(storage.attr("device"), device);
  if (!features) {
    fits = fits && shape.size() >= 2 && equal(shape[0], wanted[0]) && equal(shape[1], wanted[1]);
  } else {
    for (py::handle d : features) wanted.append(d);
    fits = fits && equal(shape, py::tuple(wanted)) && py::object(storage.attr("dtype")).is(dtype);
  }
  if (!fits) {
    std::string kind = !dtype ? "tensor" : str(dtype) + " tensor";
    std::string rest = !features ? "*features)" : "";
    std::string text = feature_text(py::tuple(wanted));
    if (!rest.empty()) text = text.substr(0, text.size() - 1) + ", " + rest;
    value_error("Laggingring storage _buffer must be a " + kind + " of shape " + text + " on " + str(device) +
                ", got " + shown(storage) + ".");
  }
  if (!holds_data(pointer) || !equal(pointer.attr("device"), device) ||
      !equal(py::tuple(pointer.attr("shape")), py::make_tuple(B)) ||
      pointer.attr("dtype").ptr() != torch_int32.get().ptr()) {
    value_error("Laggingring pointers _pointer must be a torch.int32 tensor of shape (" + str(B) + ",) on " +
                str(device) + ", got " + shown(pointer) + ".");
  }
}

// The base's reset, for rows checked like every other operation's (a negative id would reset a row
// counted from the end).
void reset(const ClassRef& cls, py::handle self, py::object batch_ids) {
  py::object checked = checked_env_ids(batch_ids, get(self, n_device), get(self, n_batch_size), "batch_ids");
  cls.super(self).attr("reset")(checked);
}

py::object make_class() {
  py::object base = import_from("isaaclab.utils.buffers", "CircularBuffer");
  ClassBuilder b(module_name(), "Laggingring", {base});
  ClassRef cls = b.ref();
  b.doc(
      "Circular buffer whose rows advance independently: each row has its own write pointer and push count.\n\n"
      "The first push of a row after construction or reset fills every slot of that row. Reads return whole\n"
      "histories oldest first, or one entry per row at a per-row lag.");
  // For the framework's snapshots: the storage and the pointers are made by the first append (until then
  // `_buffer` is None and `_pointer` the base's initial value), so a snapshot taken before it restores an
  // empty ring; `validate_lazy_state` holds a snapshot to what this ring holds or would make. What its user
  // said it would push (`_features`, a shape and a dtype) is no state and adds nothing to a snapshot.
  b.snapshot_roles({{"_pointer", SnapshotRole::lazy}, {"_buffer", SnapshotRole::lazy}});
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
  b.method<"expect(self, rows)">(&expect,
                                 "Say what will be pushed: rows like `rows` (n, *features), in its dtype. The first\n"
                                 "append makes the storage for them and refuses others.");
  b.method<"validate_lazy_state(self, state)">(
      &validate_lazy_state,
      "Refuse (ValueError) a snapshot's `_buffer` and `_pointer` unless both are as before the first append\n"
      "(None and -1) or both are what the first append makes for this ring. Writes nothing.");
  b.method<"reset(self, batch_ids=None)">(
      [cls](py::object self, py::object batch_ids) { reset(cls, self, std::move(batch_ids)); },
      "Empty the named rows (all when absent): the next push of each fills all of its slots.");
  return b.build();
}

}  // namespace
}  // namespace orvo::laggingring

ORVO_MODULE(laggingring, m) {
  using namespace orvo;
  m.attr("Laggingring") = laggingring::make_class();
  set_all(m, {"Laggingring"});
}
