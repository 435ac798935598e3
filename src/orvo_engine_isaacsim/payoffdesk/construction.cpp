// Construction of the multi-group reward manager: term preparation from the
// groups of the configuration, and the per-group buffers.
#include <map>
#include <string>
#include <utility>

#include "orvo/torch.hpp"
#include "payoffdesk.hpp"

namespace orvo::payoffdesk {

// Turns a configuration, given as a dict or as an object with attributes, into ordered reward
// groups and then allocates the tensors that compute accumulates into. The base constructor has to
// run the term preparation first, because the buffers are sized and keyed from the group
// dictionaries it fills. Those dictionaries stay on the manager and are what compute walks at each
// step. Entries are copied into a list before the walk, so resolving a term cannot disturb the
// iteration.
py::list config_entries(py::handle cfg) {
  if (PyDict_Check(cfg.ptr())) return py::list(cfg.attr("items")());
  return py::list(cfg.attr("__dict__").attr("items")());
}

// compute builds the same key to find a term's episode sum, so both sides must keep using this
// function. The join is ambiguous: group "a" with term "b_c" and group "a_b" with term "c" both
// give "a_b_c".
py::object joined_key(py::handle group, py::handle term) {
  static Name n_underscore("_");
  py::object head = steal(PyUnicode_Concat(py::str(group).ptr(), n_underscore.get()));
  return steal(PyUnicode_Concat(head.ptr(), py::str(term).ptr()));
}

namespace {

std::string text(py::handle obj) { return str(obj); }

std::string term_in_group(py::handle term, py::handle group) {
  return "Configuration for the term '" + text(term) + "' in group '" + text(group) + "'";
}

// The name and configuration lists of a group grow together, and compute pairs them by position,
// so an append to one needs the matching append to the other.
void prepare_terms(py::object self) {
  py::dict group_names, group_cfgs, group_class_cfgs, combine_methods;
  set(self, n_group_term_names, group_names);
  set(self, n_group_term_cfgs, group_cfgs);
  set(self, n_group_class_term_cfgs, group_class_cfgs);
  set(self, n_group_term_combine_methods, combine_methods);

  // Two (group, term) pairs with the same joined key would share one episode
  // sum and one log key, mixing both terms' sums: refused up front.
  std::map<std::string, std::pair<std::string, std::string>> owners;
  for (py::handle group_entry : config_entries(self.attr("cfg"))) {
    auto [group, group_cfg] = unpack<2>(group_entry);
    // A group set to None is left out entirely, and so is a None term below; a None
    // `combine_method` therefore falls back to the sum.
    if (group_cfg.is_none()) continue;
    for (py::handle term_entry : config_entries(group_cfg)) {
      auto [term, term_cfg] = unpack<2>(term_entry);
      if (term_cfg.is_none()) continue;
      // This key is reserved for the group's setting and cannot name a term. Only its type is
      // checked here; a string other than "sum" or "prod" is refused when compute runs.
      if (text_is(term, "combine_method")) {
        if (!PyUnicode_Check(term_cfg.ptr()))
          raise(PyExc_AssertionError, term_in_group(term, group) + " is not of type str.");
        combine_methods[group] = term_cfg;
        continue;
      }
      if (!orvo::isinstance(term_cfg, reward_term_cfg)) {
        type_error(term_in_group(term, group) + " is not of type RewardTermCfg. Received: '" +
                   text(py::type::of(term_cfg)) + "'.");
      }
      std::string key = text(joined_key(group, term));
      // try_emplace leaves an existing entry untouched, so on a clash `owner` still names the
      // first pair and the message can show both.
      auto [owner, fresh] = owners.try_emplace(key, text(group), text(term));
      if (!fresh) {
        value_error("Reward term '" + owner->second.second + "' in group '" + owner->second.first +
                    "' and reward term '" + text(term) + "' in group '" + text(group) +
                    "' share the episode-sum key '" + key + "'.");
      }
      // One leading argument is required because compute calls each term as func(env, **params).
      self.attr("_resolve_common_term_cfg")(term, term_cfg, py::arg("min_argc") = 1);
      // The lists appear with the first accepted term, so a group without terms gets no buffers
      // and is not counted as a reward.
      if (!contains(group_names, group)) {
        group_names[group] = py::list();
        group_cfgs[group] = py::list();
        group_class_cfgs[group] = py::list();
      }
      group_names[group].attr("append")(term);
      group_cfgs[group].attr("append")(term_cfg);
      // `func` is read after the resolve call, so the test sees whatever that call left in the
      // configuration.
      if (orvo::isinstance(term_cfg.attr("func"), manager_term_base)) group_class_cfgs[group].attr("append")(term_cfg);
    }
  }
}

void init(py::object self, py::object cfg, py::object env, const ClassRef& cls) {
  cls.super(self).attr("__init__")(cfg, env);

  py::object num_envs = self.attr("num_envs");
  py::object device = self.attr("device");
  // Each call allocates a separate tensor. compute updates sums and rewards in place, so a shared
  // one would mix groups or terms.
  auto buffer = [&] {
    return torch_zeros(num_envs, py::arg("dtype") = torch_float32.get(), py::arg("device") = device);
  };
  py::object group_names = get(self, n_group_term_names);
  py::object group_cfgs = get(self, n_group_term_cfgs);

  py::dict episode_sums;
  for (py::handle group : group_names) {
    for (py::handle term : group_names[group]) episode_sums[joined_key(group, term)] = buffer();
  }
  set(self, n_episode_sums, episode_sums);

  py::dict reward_buf;
  for (py::handle group : group_cfgs) reward_buf[group] = buffer();
  set(self, n_reward_buf, reward_buf);

  py::dict termwise;
  // compute replaces these tensors rather than filling them, so a term skipped for zero weight
  // keeps its last value, or the initial zeros if it has not run.
  for (py::handle group : group_cfgs) {
    py::dict terms;
    for (py::handle term : group_names[group]) terms[term] = buffer();
    termwise[group] = terms;
  }
  set(self, n_termwise_reward_buf, termwise);
}

}  // namespace

void add_construction(ClassBuilder& b) {
  // The reference is taken while the class body is still being assembled, and init needs it to
  // reach the base constructor.
  ClassRef cls = b.ref();
  // Named, not imported: loading this module loads no other module of the package.
  b.method<"__init__(self, cfg: 'MultiRewardCfg', env: 'ManagerBasedRLEnv')">(
      [cls](py::object self, py::object cfg, py::object env) { init(self, cfg, env, cls); },
      "Prepare the reward groups and their per-environment buffers.");
  // Hands out the live dictionary, not a copy; changing it changes what compute iterates.
  b.property<"active_terms(self) -> dict[str, list[str]]">(
      [](py::object self) { return get(self, n_group_term_names); }, "Group name to its term names, in order.");
  b.property<"num_rewards(self) -> int">([](py::object self) { return py::len(get(self, n_group_term_names)); },
                                         "The number of reward groups (reward channels).");
}

void add_prepare(ClassBuilder& b) {
  b.method<"_prepare_terms(self) -> None">(&prepare_terms, "Read the groups and their terms from the configuration.");
}

}  // namespace orvo::payoffdesk
