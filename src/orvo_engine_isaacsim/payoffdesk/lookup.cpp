// Term lookup, the text summary and the live view of the reward groups.
#include <string>

#include "payoffdesk.hpp"

namespace orvo::payoffdesk {
namespace {

// Read-only queries over the reward manager's group mappings, which share their group names as
// keys and keep a group's term names and configurations in the same order. The lookup by name
// relies on that order to turn a name's position into a configuration, and the summary relies on
// it to pair the two by zipping. The live view instead reads the termwise buffer by group and term
// name, for a single environment row. add_lookup binds all three to the class.
py::object get_term_cfg(py::object self, py::object term_name, py::object group_name) {
  py::object group_names = get(self, n_group_term_names);
  if (group_name.is_none()) {
    py::list groups(group_names);
    // With no groups there is no first one to fall back on, so the default lookup raises
    // IndexError here; an explicit group name skips this branch and gets a ValueError below.
    if (groups.empty()) index_error("list index out of range");
    group_name = groups[0];
  }
  if (!contains(group_names, group_name)) value_error("Group '" + str(group_name) + "' not found.");
  py::object term_names = group_names[group_name];
  // Tested before the position is searched, so an unknown term gets an error that names both term
  // and group.
  if (!contains(term_names, term_name)) {
    value_error("Term '" + str(term_name) + "' not found in group '" + str(group_name) + "'.");
  }
  py::object index = term_names.attr("index")(term_name);
  return get(self, n_group_term_cfgs)[group_name][index];
}

py::object summary(py::object self) {
  static Cached pretty_table("prettytable", "PrettyTable");
  py::object group_names = get(self, n_group_term_names);
  py::object group_cfgs = get(self, n_group_term_cfgs);
  size_t num_terms = 0;
  for (py::handle group : group_names) num_terms += py::len(group_names[group]);

  std::string text = "<MultiPayoffdesk> contains " + std::to_string(py::len(group_names)) + " active groups.\n";
  text += "and " + std::to_string(num_terms) + " active reward terms.\n";
  py::object table = pretty_table();
  table.attr("title") = "Active Reward Group Terms";
  table.attr("field_names") = py::make_tuple("Index", "Group", "Name", "Weight");
  table.attr("align")["Group"] = "l";
  table.attr("align")["Weight"] = "r";
  // Runs on across groups instead of restarting: with groups of 2 and 3 terms, the second group's
  // rows are numbered 2, 3 and 4.
  long index = 0;
  py::object zip = builtin("zip");
  for (py::handle group : group_names) {
    for (py::handle pair : zip(group_names[group], group_cfgs[group])) {
      auto [term, cfg] = unpack<2>(pair);
      table.attr("add_row")(py::make_tuple(index++, group, term, cfg.attr("weight")));
    }
  }
  // Joined as Python text: a name with lone surrogates keeps them exactly.
  return py::str(text) + table.attr("get_string")() + py::str("\n");
}

py::list get_active_iterable_terms(py::object self, py::object env_idx) {
  // One environment's values: torch would take None or a float as a new axis or a
  // truncated index and fail later with an unrelated message.
  if (PyBool_Check(env_idx.ptr()) || !PyLong_Check(env_idx.ptr()))
    type_error("get_active_iterable_terms() env_idx must be an environment index (int), not " +
               std::string(Py_TYPE(env_idx.ptr())->tp_name) + ".");
  // One row of 0 … num_envs - 1: torch would take -1 as the last one.
  checked_env_ids(py::make_tuple(env_idx), self.attr("device"), self.attr("num_envs"), "env_idx");
  py::object group_names = get(self, n_group_term_names);
  py::object termwise = get(self, n_termwise_reward_buf);
  py::list out;
  // Groups come from the configuration mapping but names and values from the other two, so a group
  // must be present in all three.
  for (py::handle group : get(self, n_group_term_cfgs)) {
    py::object values = termwise[group];
    for (py::handle term : group_names[group]) {
      // Copies a single scalar to the host for each term, so a call costs one device read per
      // active term.
      py::object value = values[term][env_idx].attr("cpu")().attr("item")();
      py::list entry;
      entry.append(py::float_(value));
      out.append(py::make_tuple(py::str(str(group) + "-" + str(term)), entry));
    }
  }
  return out;
}

}  // namespace

void add_lookup(ClassBuilder& b) {
  b.method<"get_term_cfg(self, term_name: str, group_name: str | None = None) -> RewardTermCfg">(
      &get_term_cfg, "The configuration of a term, looked up in one group (the first when none is given).",
      {{"RewardTermCfg", reward_term_cfg}});
  b.method<"__str__(self) -> str">(&summary, "The summary table of the active reward group terms.");
  b.method<"get_active_iterable_terms(self, env_idx: int) -> list[tuple[str, list[float]]]">(
      &get_active_iterable_terms, "The live view: (group-term, [latest weighted value]) per term for one environment.");
}

}  // namespace orvo::payoffdesk
