// build_monitor_cfg: a task's monitor requests to monitor term configurations.
#include "watchboard.hpp"

namespace orvo::watchboard {
namespace {

constexpr const char* kSelectorFields[] = {"name",       "joint_names", "joint_ids",
                                           "body_names", "body_ids",    "preserve_order"};

py::dict build_monitor_cfg(py::object entries, py::object ctx) {
  // Inside the call: the monitor terms module imports this module when it loads.
  py::object term_spec = import_from("orvo_api.spec.mdp", "TermSpec");
  py::object term_types = import_from("orvo_engine_isaacsim.watchlets", "TERM_TYPES");
  py::object reference_cfg;  // WatchbasisEntityCfg, taken when first needed

  py::set reference_names;
  py::object references = ctx.attr("spec").attr("scene").attr("motion_references");
  for (py::handle reference : references) reference_names.add(reference.attr("name"));

  py::dict result;
  for (py::handle pair : entries.attr("items")()) {
    py::object name = pair[py::int_(0)];
    py::object entry = pair[py::int_(1)];
    py::object kind = entry[py::str("kind")];
    if (!contains(term_types, kind)) value_error("Unknown Isaac monitor kind " + quoted(kind) + ".");
    py::object portable = contains(entry, "params") ? py::object(entry[py::str("params")]) : py::object(py::dict());
    py::object params = ctx.attr("params")(term_spec(py::arg("kind") = "monitor", py::arg("params") = portable));

    // Selectors that name a motion reference resolve against its declared channels.
    for (py::handle item : py::list(params.attr("items")())) {
      py::object key = item[py::int_(0)];
      py::object value = item[py::int_(1)];
      if (!orvo::isinstance(value, scene_entity_cfg)) continue;
      if (!contains(reference_names, value.attr("name"))) continue;
      if (!reference_cfg) reference_cfg = import_from(kWatchbasis, "WatchbasisEntityCfg");
      py::dict fields;
      for (const char* field : kSelectorFields) fields[field] = value.attr(field);
      params[key] = reference_cfg(**fields);
    }
    result[name] = py::handle(monitor_term_cfg)(py::arg("func") = term_types[kind], py::arg("params") = params);
  }
  return result;
}

}  // namespace

void def_build_monitor_cfg(py::module_& m) {
  // The compile context belongs to the adapter, which imports this module: named, not imported.
  def<"build_monitor_cfg(entries: collections.abc.Mapping, ctx: 'IsaacSimCompileCtx') "
      "-> dict[str, MonitorTermCfg]">(
      m, &build_monitor_cfg,
      "Turn the task's monitor requests into monitor term configurations, keyed by monitor name.",
      {{"MonitorTermCfg", monitor_term_cfg}});
}

}  // namespace orvo::watchboard
