// Manager sections of the environment configuration: the framework compiles
// plain mappings of term configurations; Isaac Lab reads objects whose
// attributes are the terms, and one ObservationGroupCfg per group.
#include "adapter.hpp"

namespace orvo::adapter {
namespace {

py::object dict_of(py::handle mapping) {
  // A new host mapping: the caller's mapping is never changed.
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(mapping);
}

py::object container(const py::dict& ns, py::handle terms) {
  py::object kwargs = dict_of(terms);
  py::tuple no_args;
  // Non-text keys fail here with the host's type error.
  PyObject* made = PyObject_Call(py::object(ns["SimpleNamespace"]).ptr(), no_args.ptr(), kwargs.ptr());
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

void set_attr(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object observation_groups(const py::dict& ns, py::handle compiled) {
  py::object group_cfg_cls = import_from("isaaclab.managers", "ObservationGroupCfg");
  py::dict groups;
  for (py::handle item : compiled.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object group = pair[1];
    // Every setting starts at Isaac Lab's default; settings go first, so a
    // term could only replace a setting if validation let its name through.
    py::object group_cfg = group_cfg_cls();
    py::object settings = ns["observation_group_settings"](group);
    for (py::handle setting : settings.attr("items")()) {
      py::tuple s = py::reinterpret_borrow<py::tuple>(setting);
      set_attr(group_cfg, s[0], s[1]);
    }
    py::object terms = group[py::str("terms")];
    for (py::handle term : terms.attr("items")()) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(term);
      set_attr(group_cfg, t[0], t[1]);
    }
    groups[pair[0]] = group_cfg;
  }
  return ns["_container"](groups);
}

// `from .<module> import <name>` as this module's code would run it.
py::object relative_import(const py::dict& ns, const char* module, const char* name) {
  py::tuple fromlist = py::make_tuple(name);
  py::object mod = steal(PyImport_ImportModuleLevel(module, ns.ptr(), nullptr, fromlist.ptr(), 1));
  py::object value = getattr_or(mod, name, py::handle());
  if (!value)
    raise(PyExc_ImportError,
          "cannot import name " + quoted(std::string_view(name)) + " from " + quoted(mod.attr("__name__")));
  return value;
}

py::object rewards(const py::dict& ns, py::handle compiled, py::handle manager) {
  if (py::str("single").equal(manager)) return ns["_container"](ns["flatten_reward_groups"](compiled));
  if (!py::str("multi").equal(manager)) value_error("Unknown Isaac reward manager " + quoted(manager) + ".");
  // Relative to this module's own package, so a renamed or vendored copy of
  // the package uses its own reward configuration class.
  py::object multi_cfg = relative_import(ns, "payoffdesk_cfg", "MultiRewardCfg")();
  for (py::handle item : compiled.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    set_attr(multi_cfg, pair[0], ns["_container"](pair[1]));
  }
  return multi_cfg;
}

}  // namespace

void define_sections(Module& mod) {
  py::dict ns = mod.ns;
  def<"_container(terms)">(
      mod.m, [ns](py::object terms) { return container(ns, terms); },
      "An attribute namespace with one attribute per entry of `terms`, in its order.");
  def<"_observation_groups(compiled)">(
      mod.m, [ns](py::object compiled) { return observation_groups(ns, compiled); },
      "One ObservationGroupCfg per compiled observation group (settings, then terms), in a namespace.");
  def<"_rewards(compiled, *, manager='single')">(
      mod.m, [ns](py::object compiled, py::object manager) { return rewards(ns, compiled, manager); },
      "The reward section: all terms flattened (\"single\") or one namespace per reward group in a "
      "MultiRewardCfg (\"multi\").");
}

}  // namespace orvo::adapter
