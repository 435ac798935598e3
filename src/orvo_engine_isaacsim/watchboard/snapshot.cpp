// Snapshot state of the monitor manager: the plain attributes (tensors,
// truth values, integers, floats) of every active term, taken generically so
// that term classes need no snapshot code of their own.
#include <vector>

#include "orvo/tensor_checks.hpp"
#include "orvo/torch.hpp"
#include "watchboard.hpp"

namespace orvo::watchboard {
namespace {

constexpr const char* kEpisodicPrefix = "_episodic_";

// bool is an int subtype.
bool is_plain(py::handle value) { return is_tensor(value) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()); }

py::dict snapshot_state(py::object self) {
  py::dict state;
  py::object terms = self.attr("_terms");
  for (py::handle pair : terms.attr("items")()) {
    py::object name = pair[py::int_(0)];
    py::object term = pair[py::int_(1)];
    py::dict term_state;
    for (py::handle attr : py::list(term.attr("__dict__").attr("items")())) {
      py::object key = attr[py::int_(0)];
      py::object value = attr[py::int_(1)];
      if (is_tensor(value)) {
        term_state[key] = value.attr("detach")().attr("clone")();  // same device, no shared storage
      } else if (is_plain(value)) {
        term_state[key] = value;
      }
    }
    state[name] = term_state;
  }
  return state;
}

bool startswith_episodic(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t r = PyUnicode_Tailmatch(name.ptr(), py::str(kEpisodicPrefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// What a restore may put in place of an attribute: a truth value, a number (a float, an integer, or a
// zero-dimensional tensor: a term may count in a number before its first reset and in a tensor after
// it), or rows (a tensor with dimensions, which must keep the live one's shape and dtype).
enum class Kind { kUnfit, kTruth, kNumber, kRows };

Kind kind_of(py::handle value, bool snapshot) {
  static Name n_ndim("ndim"), n_dtype("dtype");
  if (is_tensor(value)) {
    // A snapshot tensor is copied onto the manager's device: it must hold data to copy.
    if (snapshot && !holds_data(value)) return Kind::kUnfit;
    if (!equal(get(value, n_ndim), py::int_(0))) return Kind::kRows;
    return get(value, n_dtype).is(torch_bool.get()) ? Kind::kTruth : Kind::kNumber;
  }
  if (PyBool_Check(value.ptr())) return Kind::kTruth;
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return Kind::kNumber;
  return Kind::kUnfit;
}

// A snapshot value may replace the live one: the same kind, and rows of the same shape and dtype.
bool fits(py::handle live, py::handle value) {
  static Name n_shape("shape"), n_dtype("dtype");
  Kind have = kind_of(live, false), want = kind_of(value, true);
  if (have == Kind::kUnfit || want == Kind::kUnfit || have != want) return false;
  return have != Kind::kRows ||
         (equal(get(value, n_shape), get(live, n_shape)) && equal(get(value, n_dtype), get(live, n_dtype)));
}

// One term's checked writes: the term, and its state's entries as they were checked.
struct TermWrite {
  py::object term;
  py::list entries;  // (attribute name, value) pairs
  py::set names;
};

// Everything a restore needs to know before its first write: the term set, and for every term the
// attributes it takes from the state. The state holds exactly the term's captured attributes (its
// tensors, truth values and numbers), each replaced by a value of its kind; per-episode results come
// and go with the episodes and hold one row per reset environment, so they are free in presence and
// shape. The entries are read once and returned, so the writes are the checked values whatever the
// state's mappings answer later.
std::vector<TermWrite> check_state(py::handle self, py::handle state) {
  py::object terms = self.attr("_terms");
  py::object set = builtin("set");
  if (!equal(set(state.attr("keys")()), set(terms.attr("keys")())))
    value_error("Monitor snapshot terms do not match the active configuration.");

  std::vector<TermWrite> writes;
  for (py::handle pair : py::list(state.attr("items")())) {
    auto [name, term_state] = unpack<2>(pair);
    TermWrite write{terms[name], py::list(term_state.attr("items")()), py::set()};
    py::dict live = write.term.attr("__dict__");
    bool ok = true;
    for (py::handle item : write.entries) {
      auto [key, value] = unpack<2>(item);
      write.names.add(key);
      if (startswith_episodic(key)) {
        ok = kind_of(value, true) != Kind::kUnfit;
      } else {
        PyObject* held = PyDict_GetItemWithError(live.ptr(), key.ptr());  // borrowed
        if (held == nullptr && PyErr_Occurred()) throw py::error_already_set();
        ok = held != nullptr && fits(py::reinterpret_borrow<py::object>(held), value);  // no key the term lacks
      }
      if (!ok) break;
    }
    // Nor one it holds and the state dropped.
    for (auto attr = live.begin(); ok && attr != live.end(); ++attr) {
      if (!startswith_episodic(attr->first) && kind_of(attr->second, false) != Kind::kUnfit &&
          !contains(write.names, attr->first))
        ok = false;
    }
    if (!ok) value_error("Invalid native monitor state for " + quoted(name) + ".");
    writes.push_back(std::move(write));
  }
  return writes;
}

void validate_state(py::object self, py::object state) { check_state(self, state); }

void restore_state(py::object self, py::object state) {
  // The whole state is checked before anything is written.
  std::vector<TermWrite> writes = check_state(self, state);
  py::object device = self.attr("device");
  for (TermWrite& write : writes) {
    // Per-episode results that did not exist at capture time go away again.
    py::list attr_names(write.term.attr("__dict__"));
    for (py::handle attr : attr_names) {
      if (startswith_episodic(attr) && !contains(write.names, attr)) py::delattr(write.term, attr);
    }
    for (py::handle item : write.entries) {
      auto [key, value] = unpack<2>(item);
      if (is_tensor(value)) {
        // Always a copy: the snapshot stays reusable and unaffected by later steps.
        py::setattr(write.term, key, value.attr("to")(device, py::arg("copy") = true));
      } else {
        py::setattr(write.term, key, value);
      }
    }
  }
}

}  // namespace

void add_snapshot_methods(ClassBuilder& b) {
  // The snapshot: term name -> attribute name -> captured value.
  b.method<"snapshot_state(self) -> dict[str, dict[str, torch.Tensor | bool | int | float]]">(
      &snapshot_state, "Capture the tensor, truth-value, integer and float attributes of every active term.");
  b.method<"restore_state(self, state: collections.abc.Mapping) -> None">(
      &restore_state, "Restore a state captured by snapshot_state, after checking all of it.");
  b.method<"validate_state(self, state: collections.abc.Mapping) -> None">(
      &validate_state, "Raise what restore_state would raise for `state`, writing nothing.");
}

}  // namespace orvo::watchboard
