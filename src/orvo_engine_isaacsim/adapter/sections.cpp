// Manager sections of the environment configuration: the framework compiles
// plain mappings of term configurations; Isaac Lab reads objects whose
// attributes are the terms, and one ObservationGroupCfg per group.
#include "adapter.hpp"

namespace orvo::adapter {
namespace {

py::object container(py::handle terms) {
  py::dict kwargs = dict_of(terms);
  py::tuple no_args;
  // Non-text keys fail here with the host's type error.
  return steal(PyObject_Call(globals["SimpleNamespace"].ptr(), no_args.ptr(), kwargs.ptr()));
}

py::object observation_groups(py::handle compiled) {
  py::object group_cfg_cls = import_from("isaaclab.managers", "ObservationGroupCfg");
  py::dict groups;
  for (py::handle item : compiled.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object group = pair[1];
    // Every setting starts at Isaac Lab's default; settings go first, so a
    // term could only replace a setting if validation let its name through.
    py::object group_cfg = group_cfg_cls();
    py::object settings = globals["observation_group_settings"](group);
    for (py::handle setting : settings.attr("items")()) {
      py::tuple s = py::reinterpret_borrow<py::tuple>(setting);
      py::setattr(group_cfg, s[0], s[1]);
    }
    py::object terms = group[py::str("terms")];
    for (py::handle term : terms.attr("items")()) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(term);
      py::setattr(group_cfg, t[0], t[1]);
    }
    groups[pair[0]] = group_cfg;
  }
  return globals["_container"](groups);
}

// `from .<module> import <name>` as this module's code would run it: the
// import resolves the package from the module's own `__package__`, `__spec__`
// and `__name__`.
py::object relative_import(const char* module, const char* name) {
  py::dict origin;
  for (const char* key : {"__package__", "__spec__", "__name__"}) origin[key] = globals[key];
  py::tuple fromlist = py::make_tuple(name);
  py::object mod = steal(PyImport_ImportModuleLevel(module, origin.ptr(), nullptr, fromlist.ptr(), 1));
  py::object value = get_if_present(mod, name);
  if (!value)
    raise(PyExc_ImportError,
          "cannot import name " + quoted(std::string_view(name)) + " from " + quoted(mod.attr("__name__")));
  return value;
}

py::object rewards(py::handle compiled, py::handle manager) {
  if (text_is(manager, "single")) return globals["_container"](globals["flatten_reward_groups"](compiled));
  if (!text_is(manager, "multi")) value_error("Unknown Isaac reward manager " + quoted(manager) + ".");
  // Relative to this module's own package, so a renamed or vendored copy of
  // the package uses its own reward configuration class.
  py::object multi_cfg = relative_import("payoffdesk_cfg", "MultiRewardCfg")();
  for (py::handle item : compiled.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::setattr(multi_cfg, pair[0], globals["_container"](pair[1]));
  }
  return multi_cfg;
}

}  // namespace

void define_sections(py::module_& m) {
  def<"_container(terms)">(m, &container,
                           "An attribute namespace with one attribute per entry of `terms`, in its order.");
  def<"_observation_groups(compiled)">(
      m, &observation_groups,
      "One ObservationGroupCfg per compiled observation group (settings, then terms), in a namespace.");
  def<"_rewards(compiled, *, manager='single')">(
      m, &rewards,
      "The reward section: all terms flattened (\"single\") or one namespace per reward group in a "
      "MultiRewardCfg (\"multi\").");
}

}  // namespace orvo::adapter
