// Snapshot state of the monitor manager: the plain attributes (tensors,
// truth values, integers, floats) of every active term, taken generically so
// that term classes need no snapshot code of their own.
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

// Everything a restore needs to know before its first write: the term set, and every value a
// value the term can take. A tensor that replaces one of the term's own tensors keeps its shape
// and dtype (a running sum of another shape would only fail at the next step, deep in torch);
// per-episode results hold one row per reset environment, so their shapes are free, and a term
// may hold a number before its first reset and a tensor after it, so the kind is free too. The
// checked entries are returned for the writes.
py::list check_state(py::handle self, py::handle state) {
  static Cached set_type("builtins", "set");
  py::object terms = self.attr("_terms");
  if (!set_type(state.attr("keys")()).equal(set_type(terms.attr("keys")())))
    value_error("Monitor snapshot terms do not match the active configuration.");

  py::list entries(state.attr("items")());
  for (py::handle pair : entries) {
    py::object name = pair[py::int_(0)];
    py::object term_state = pair[py::int_(1)];
    py::object live = terms[name].attr("__dict__");
    for (py::handle item : term_state.attr("items")()) {
      py::object key = item[py::int_(0)];
      py::object value = item[py::int_(1)];
      bool fits = is_plain(value);
      if (fits && !startswith_episodic(key)) {
        PyObject* held = PyDict_GetItemWithError(live.ptr(), key.ptr());  // borrowed
        if (held == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (held != nullptr && is_tensor(held) && is_tensor(value)) {
          fits = equal(value.attr("shape"), py::handle(held).attr("shape")) &&
                 equal(value.attr("dtype"), py::handle(held).attr("dtype"));
        }
      }
      if (!fits) value_error("Invalid native monitor state for " + quoted(name) + ".");
    }
  }
  return entries;
}

void validate_state(py::object self, py::object state) { check_state(self, state); }

void restore_state(py::object self, py::object state) {
  // The whole state is checked before anything is written.
  py::list entries = check_state(self, state);
  py::object terms = self.attr("_terms");
  py::object device = self.attr("device");
  for (py::handle pair : entries) {
    py::object name = pair[py::int_(0)];
    py::object term_state = pair[py::int_(1)];
    py::object term = terms[name];
    // Per-episode results that did not exist at capture time go away again.
    py::list attr_names(term.attr("__dict__"));
    for (py::handle attr : attr_names) {
      if (startswith_episodic(attr) && !term_state.contains(attr)) py::delattr(term, attr);
    }
    for (py::handle item : term_state.attr("items")()) {
      py::object key = item[py::int_(0)];
      py::object value = item[py::int_(1)];
      if (is_tensor(value)) {
        // Always a copy: the snapshot stays reusable and unaffected by later steps.
        py::setattr(term, key, value.attr("to")(device, py::arg("copy") = true));
      } else {
        py::setattr(term, key, value);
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
