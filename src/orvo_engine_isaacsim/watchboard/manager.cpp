// Watchboard: builds the monitor terms of an environment, drives them every
// step and at resets, and flattens their log mappings into the step and
// episode logs. `update` runs every environment step, so the per-term work is
// done through the C API: vectorcalls with interned names, no temporary
// argument tuples or dictionaries.
#include <cmath>
#include <utility>
#include <vector>

#include "orvo/env_ids.hpp"
#include "watchboard.hpp"

namespace orvo::watchboard {
namespace {

Name n_terms("_terms"), n_get_log("get_log");
Name n_step_prefix("Step_Monitor/"), n_episode_prefix("Episode_Monitor/");
KwNames kw_is_episode{"is_episode"};

// Walks the (key, value) pairs of a mapping in its order. A plain dict is read
// directly; any other mapping through its items().
template <typename F>
void for_each_item(PyObject* mapping, F&& fn) {
  if (PyDict_CheckExact(mapping)) {
    Py_ssize_t pos = 0;
    Py_ssize_t size = PyDict_GET_SIZE(mapping);
    PyObject* k;
    PyObject* v;
    while (PyDict_Next(mapping, &pos, &k, &v)) {
      py::object key = py::reinterpret_borrow<py::object>(k);
      py::object value = py::reinterpret_borrow<py::object>(v);
      fn(key.ptr(), value.ptr());
      if (PyDict_GET_SIZE(mapping) != size) runtime_error("dictionary changed size during iteration");
    }
    return;
  }
  static Name n_items("items");
  py::object items = call_method(mapping, n_items);
  py::object it = steal(PyObject_GetIter(items.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object pair = steal(PySequence_Tuple(py::object(steal(raw)).ptr()));
    if (PyTuple_GET_SIZE(pair.ptr()) != 2) value_error("a mapping's items must be (key, value) pairs");
    fn(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

// The readers' opening and closing of shared reference reads, looked up at
// each update as module globals are (none when the readers offer none).
std::pair<py::object, py::object> step_reads() {
  static Name n_open("_open_step_reads"), n_close("_close_step_reads");
  py::object readers = import(kWatchbasis);
  py::object open = get_if_present(readers, n_open);
  py::object close = open ? get_if_present(readers, n_close) : py::object();
  if (!close) return {};
  return {std::move(open), std::move(close)};
}

// "<prefix><term name>_"
py::object key_prefix(Name& prefix, PyObject* term_name) {
  static Name n_underscore("_");
  py::object head = steal(PyUnicode_Concat(prefix.get(), as_text(term_name).ptr()));
  return steal(PyUnicode_Concat(head.ptr(), n_underscore.get()));
}

// Stores every (key, value) of a term's log mapping under "<prefix><key>".
void collect(PyObject* log, PyObject* prefix, PyObject* term_log) {
  for_each_item(term_log, [&](PyObject* key, PyObject* value) {
    py::object full = steal(PyUnicode_Concat(prefix, as_text(key).ptr()));
    if (PyDict_SetItem(log, full.ptr(), value) < 0) throw py::error_already_set();
  });
}

py::object terms_of(py::handle self) { return get(self, n_terms); }

py::dict update(py::object self, py::args args, py::object dt, py::kwargs kwargs) {
  static Name n_update("update");
  static KwNames kw_dt{"dt"};
  PyObject* kw = kwargs.ptr();
  // term.update(*args, dt=dt, **kwargs) as one call: [term, *args, dt, *other kw values].
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args.ptr());
  const Py_ssize_t nkw = 1 + PyDict_GET_SIZE(kw);
  std::vector<PyObject*> argv(static_cast<size_t>(1 + nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) argv[1 + i] = PyTuple_GET_ITEM(args.ptr(), i);
  argv[1 + nargs] = dt.ptr();
  py::object kwnames = py::reinterpret_borrow<py::object>(kw_dt.get());
  if (nkw > 1) {
    kwnames = steal(PyTuple_New(nkw));
    PyObject* dt_name = PyTuple_GET_ITEM(kw_dt.get(), 0);
    Py_INCREF(dt_name);
    PyTuple_SET_ITEM(kwnames.ptr(), 0, dt_name);
    Py_ssize_t pos = 0, slot = 1;
    PyObject* k;
    PyObject* v;
    while (PyDict_Next(kw, &pos, &k, &v)) {
      Py_INCREF(k);
      PyTuple_SET_ITEM(kwnames.ptr(), slot, k);
      argv[1 + nargs + slot] = v;
      ++slot;
    }
  }

  py::dict log;
  py::object terms = terms_of(self);
  auto update_terms = [&] {
    for_each_item(terms.ptr(), [&](PyObject* name, PyObject* term) {
      if (is_monitor_term(term)) {
        argv[0] = term;
        call_method_vector(n_update, argv, kwnames);
      }
      py::object term_log = call_method_kw(term, n_get_log, kw_is_episode, py::handle(Py_False));
      collect(log.ptr(), key_prefix(n_step_prefix, name).ptr(), term_log.ptr());
    });
  };
  // The terms' measures share what they read of a reference for this update
  // only: the references' clocks stand still while the terms run.
  auto [open, close] = step_reads();
  if (!open) {
    update_terms();
    return log;
  }
  call(open);
  cleanup(update_terms, [&] { call(close); });
  call(close);
  return log;
}

py::dict reset(py::object self, py::object env_ids, py::object is_episode) {
  static Name n_reset_idx("reset_idx"), n_device("device"), n_num_envs("num_envs");
  // Refused before any term closes its episode; the terms get the checked ids as an index tensor (every
  // environment for None and the full slice), the form the platform hands them.
  py::object ids = env_index(env_ids, get(self, n_device), get(self, n_num_envs));
  py::dict log;
  py::object terms = terms_of(self);
  for_each_item(terms.ptr(), [&](PyObject* name, PyObject* term) {
    if (is_monitor_term(term)) call_method(term, n_reset_idx, ids);
    py::object term_log = call_method_kw(term, n_get_log, kw_is_episode, is_episode);
    collect(log.ptr(), key_prefix(n_episode_prefix, name).ptr(), term_log.ptr());
  });
  return log;
}

py::list get_active_iterable_terms(py::object self, py::object /*env_idx*/) {
  py::list out;
  py::object terms = self.attr("active_terms");
  for_each_item(terms.ptr(), [&](PyObject* name, PyObject* term) {
    if (!is_monitor_term(term)) return;
    py::object term_log = py::reinterpret_borrow<py::object>(term).attr("get_log")(py::arg("is_episode") = false);
    py::list values;
    for (py::handle raw : term_log.attr("values")()) {
      py::object value = py::reinterpret_borrow<py::object>(raw);
      if (is_tensor(value)) value = value.attr("cpu")().attr("item")();
      double number = PyFloat_AsDouble(value.ptr());
      if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      // The live plot cannot draw non-finite values.
      if (std::isnan(number) || std::isinf(number)) value = py::float_(0.0);
      values.append(value);
    }
    if (!values.empty()) out.append(py::make_tuple(py::reinterpret_borrow<py::object>(name), values));
  });
  return out;
}

py::object summary(py::object self) {
  static Cached pretty_table("prettytable", "PrettyTable");
  py::object terms = terms_of(self);
  std::string text = "<Watchboard> contains " + std::to_string(py::len(terms)) + " active groups.\n";
  py::object table = pretty_table();
  table.attr("title") = "Active Monitor Terms";
  table.attr("field_names") = py::make_tuple("Index", "Name", "Func");
  long index = 0;
  for_each_item(terms.ptr(), [&](PyObject* name, PyObject* term) {
    py::object func = is_monitor_term(term)
                          ? py::object(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(term))).attr("__name__"))
                          : py::object(py::handle(term).attr("__name__"));
    table.attr("add_row")(py::make_tuple(index++, py::handle(name), func));
  });
  // Joined as Python text: a name with lone surrogates keeps them exactly.
  return py::str(text) + table.attr("get_string")() + py::str("\n");
}

// Entries of the configuration: a dict's items, otherwise the instance
// attributes of the configuration object.
py::list config_entries(py::handle cfg) {
  if (PyDict_Check(cfg.ptr())) return py::list(cfg.attr("items")());
  return py::list(cfg.attr("__dict__").attr("items")());
}

void prepare_terms(py::object self) {
  py::object env = self.attr("_env");
  py::object terms = terms_of(self);
  py::object prepare_readers;
  for (py::handle pair : config_entries(self.attr("cfg"))) {
    py::object name = pair[py::int_(0)];
    py::object entry = pair[py::int_(1)];
    py::object active;
    if (orvo::isinstance(entry, scene_entity_cfg)) {
      active = env.attr("scene")[entry.attr("name")];
    } else {
      // Readers are proven before the platform resolves the term's selectors.
      if (!prepare_readers) prepare_readers = import_from(kWatchbasis, "prepare_reference_readers");
      prepare_readers(env, entry);
      self.attr("_resolve_common_term_cfg")(name, entry, py::arg("min_argc") = 1);
      active = entry.attr("func");
    }
    terms[name] = active;
  }
}

}  // namespace

py::object make_watchboard() {
  ClassBuilder b(module_name(), "Watchboard", {py::reinterpret_borrow<py::object>(manager_base.get())});
  ClassRef cls = b.ref();
  b.doc(
      "Monitor manager: builds the configured monitor terms, drives them every step and at resets, and "
      "returns their values as flat step and episode logs.");
  b.annotate("_env", py::str("ManagerBasedRLEnv"));
  b.method<"__init__(self, cfg, env: 'ManagerBasedRLEnv')">([cls](py::object self, py::object cfg, py::object env) {
    // The base constructor prepares the terms into this mapping.
    self.attr("_terms") = py::dict();
    cls.super(self).attr("__init__")(cfg, env);
  });
  add_snapshot_methods(b);
  b.method<"__str__(self) -> str">(&summary, "The summary table of the active monitor terms.");
  b.property<"active_terms(self) -> dict[str, MonitorTerm]">(&terms_of, {}, {{"MonitorTerm", monitor_term}});
  b.property<"has_debug_vis_implementation(self) -> bool">([](py::object) { return true; });
  b.method<"update(self, *args, dt: float, **kwargs) -> dict[str, float | torch.Tensor]">(
      &update, "Update every monitor term for one environment step of `dt` seconds and return the step log.");
  b.method<
      "reset(self, env_ids: collections.abc.Sequence[int], is_episode: bool = False) "
      "-> dict[str, float | torch.Tensor]">(&reset, "Reset the monitor terms of `env_ids` and return the episode log.");
  b.method<"get_active_iterable_terms(self, env_idx: int) -> list[tuple[str, list[float]]]">(
      &get_active_iterable_terms, "The live view: (term name, values) per monitor term that reports values.");
  b.method<"_prepare_terms(self) -> None">(&prepare_terms);
  return b.build();
}

}  // namespace orvo::watchboard
