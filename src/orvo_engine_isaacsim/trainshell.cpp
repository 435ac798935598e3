// The vectorised environment the training runner drives.
//
// `QuillonRlVecEnvWrapper` sits between the platform environment and the RL
// library's runner: it flattens observation groups into one tensor each,
// stacks reward groups into one column each, folds terminated and truncated
// into integer dones, and records every transition with the framework's
// lifecycle service. It keeps no run-time state: every call reads the
// environment afresh.
//
// The module imports the platform and the RL library at load, so it is only
// imported after the simulator has booted (the adapter imports it inside
// `wrap_for_rl`). Methods read those names from the module namespace at call
// time, as Python code reads its globals.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "orvo/support.hpp"
#include "orvo/torch.hpp"

namespace orvo::trainshell {
namespace {

constexpr const char* kClass = "QuillonRlVecEnvWrapper";

// The module's globals (the platform, the RL library, gym and torch), bound by the init.
Globals globals;

// Only the host's own mapping type (and types derived from it) counts as a
// group of separate terms or a mapping of reward groups.
bool is_dict(py::handle obj) { return PyDict_Check(obj.ptr()); }

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

// Sum of the products of the term shapes: the width of the group once every
// term is flattened behind the environment dimension. Computed on the CPU,
// whatever the simulation device.
py::object flat_width(py::handle term_dims) {
  py::object tensor = globals["torch"].attr("tensor");
  py::object total = py::int_(0);
  for (py::handle dims : term_dims) {
    py::object product = tensor(dims, py::arg("device") = "cpu").attr("prod")().attr("item")();
    total = total + product;
  }
  return builtin("int")(total);
}

py::object flatdim(py::handle space) { return globals["gym"].attr("spaces").attr("flatdim")(space); }

// Whether `space` has a sub-space named `key`. gymnasium's Dict space answers
// `in` with sample membership (is the value a valid observation?), which a
// text never is, so the key test goes to its mapping of sub-spaces.
bool space_has_key(py::handle space, py::handle key) {
  py::object dict_space = globals["gym"].attr("spaces").attr("Dict");
  if (orvo::isinstance(space, dict_space)) return contains(space.attr("spaces"), key);
  return contains(space, key);
}

void init(py::handle self, py::handle env) {
  // Nothing is stored before the kind check passes.
  py::object unwrapped = env.attr("unwrapped");
  if (!orvo::isinstance(unwrapped, globals["ManagerBasedRLEnv"])) {
    if (!orvo::isinstance(env.attr("unwrapped"), globals["DirectRLEnv"]))
      value_error("The environment must be inherited from ManagerBasedRLEnv or DirectRLEnv. Environment type: " +
                  str(py::type::handle_of(env)));
  }
  self.attr("env") = env;
  // Every read of the bare environment goes through `unwrapped`, afresh.
  auto bare = [&]() { return self.attr("unwrapped"); };
  self.attr("num_envs") = bare().attr("num_envs");
  self.attr("device") = bare().attr("device");
  self.attr("max_episode_length") = bare().attr("max_episode_length");

  if (orvo::hasattr(bare(), "action_manager"))
    self.attr("num_actions") = bare().attr("action_manager").attr("total_action_dim");
  else
    self.attr("num_actions") = flatdim(bare().attr("single_action_space"));

  py::str policy("policy"), critic("critic");
  if (orvo::hasattr(bare(), "observation_manager"))
    self.attr("num_obs") = flat_width(bare().attr("observation_manager").attr("group_obs_term_dim")[policy]);
  else
    self.attr("num_obs") = flatdim(bare().attr("single_observation_space")[policy]);

  py::object num_critic_obs = py::none();
  if (orvo::hasattr(bare(), "observation_manager") &&
      contains(bare().attr("observation_manager").attr("group_obs_dim"), critic)) {
    num_critic_obs = flat_width(bare().attr("observation_manager").attr("group_obs_term_dim")[critic]);
  } else if (orvo::hasattr(bare(), "num_states") && space_has_key(bare().attr("single_observation_space"), critic)) {
    num_critic_obs = flatdim(bare().attr("single_observation_space")[critic]);
  }
  self.attr("num_critic_obs") = num_critic_obs;

  // Reset once through the object we were given (the guard checks it); the
  // runner asks for the first observations through get_observations.
  env.attr("reset")();
}

// ---------------------------------------------------------------------------
// Observations and rewards
// ---------------------------------------------------------------------------

py::object flatten_obs_group(py::handle /*self*/, py::handle obs_group) {
  py::list parts;
  for (py::handle item : obs_group.attr("items")()) {
    py::object term = py::reinterpret_borrow<py::tuple>(item)[1];
    parts.append(term.attr("flatten")(py::arg("start_dim") = 1));
  }
  return torch_cat(parts, py::arg("dim") = 1);
}

py::object flatten_all_obs_groups(py::handle self, py::handle obs_pack) {
  py::dict flat;
  py::object flatten_group;  // looked up on the wrapper once, so a subclass's method is used
  for (py::handle item : obs_pack.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object value = pair[1];
    if (is_dict(value)) {
      if (!flatten_group) flatten_group = self.attr("_flatten_obs_group");
      flat[pair[0]] = flatten_group(value);
    } else {
      flat[pair[0]] = value;
    }
  }
  return std::move(flat);
}

py::object stack_rewards(py::handle /*self*/, py::handle rewards_dict) {
  py::list columns;
  for (py::handle item : rewards_dict.attr("items")()) columns.append(py::reinterpret_borrow<py::tuple>(item)[1]);
  return torch_stack(columns, py::arg("dim") = -1);
}

py::object get_obs_segments(py::handle /*self*/, py::handle obs_term_names, py::handle obs_term_dims) {
  // zip(): stops at the shorter sequence; a repeated name keeps its first
  // position and takes the later shape.
  py::dict segments;
  for (py::handle pair : builtin("zip")(obs_term_names, obs_term_dims)) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(pair);
    segments[t[0]] = t[1];
  }
  return std::move(segments);
}

py::tuple observations_result(py::handle self, py::handle obs_pack) {
  py::object flat = self.attr("_flatten_all_obs_groups")(obs_pack);
  py::dict extras;
  extras["observations"] = flat;
  return py::make_tuple(flat[py::str("policy")], extras);
}

py::tuple step(py::handle self, py::handle actions) {
  // The lifecycle is read before the environment advances: without one the
  // step fails with nothing lost, instead of after the step has run.
  py::object lifecycle = self.attr("lifecycle");

  py::object result = self.attr("env").attr("step")(actions);
  auto parts = unpack<5>(result);
  py::object& obs_pack = parts[0];
  py::object& reward = parts[1];
  py::object& terminated = parts[2];
  py::object& truncated = parts[3];
  py::object& extras = parts[4];

  py::object flatten_all = self.attr("_flatten_all_obs_groups");
  py::object flat = flatten_all(obs_pack);
  py::object either = steal(PyNumber_Or(terminated.ptr(), truncated.ptr()));
  py::object dones = either.attr("to")(py::arg("dtype") = torch_int64.get());

  py::str terminal_key("terminal_observations");
  if (contains(extras, terminal_key)) extras[terminal_key] = flatten_all(extras[terminal_key]);
  extras[py::str("observations")] = flat;
  py::str time_outs_key("time_outs");
  if (!truthy(self.attr("unwrapped").attr("cfg").attr("is_finite_horizon"))) extras[time_outs_key] = truncated;

  py::object policy = flat[py::str("policy")];
  py::object rewards = is_dict(reward) ? self.attr("_stack_rewards")(reward) : reward.attr("unsqueeze")(1);

  py::object timeouts = contains(extras, time_outs_key) ? py::object(extras[time_outs_key]) : py::object(py::none());
  lifecycle.attr("record_transition")(py::arg("actions") = actions, py::arg("observations") = policy,
                                      py::arg("rewards") = rewards, py::arg("dones") = dones,
                                      py::arg("timeouts") = timeouts);
  return py::make_tuple(policy, rewards, dones, extras);
}

// ---------------------------------------------------------------------------
// The class
// ---------------------------------------------------------------------------

// Construction and the wrapper's text.
void add_construction(ClassBuilder& b, const Scope& types) {
  b.method<"__init__(self, env: ManagerBasedRLEnv) -> None">(
      &init, "Wrap `env` (its `unwrapped` is a ManagerBasedRLEnv or DirectRLEnv), read its sizes and reset it once.",
      types);
  b.method<"__str__(self)">([](py::object self) {
    // Formatted as Python text: whatever the names hold is kept exactly.
    py::object name = py::type::handle_of(self).attr("__name__");
    return steal(PyUnicode_FromFormat("<%S%S>", name.ptr(), py::object(self.attr("env")).ptr()));
  });
  b.method<"__repr__(self)">([](py::object self) { return self.attr("__str__")(); });
}

// What the wrapper shows of the environment it wraps, read afresh on every access.
void add_environment_views(ClassBuilder& b, const Scope& types) {
  b.property<"cfg(self) -> 'ManagerBasedRLEnvCfg'">([](py::object self) { return self.attr("unwrapped").attr("cfg"); },
                                                    "The environment configuration.");
  b.property<"render_mode(self) -> str | None">([](py::object self) { return self.attr("env").attr("render_mode"); },
                                                "The environment's render mode.");
  b.property<"observation_space(self) -> Space">(
      [](py::object self) { return self.attr("env").attr("observation_space"); },
      "The environment's observation space.", types);
  b.property<"action_space(self) -> Space">([](py::object self) { return self.attr("env").attr("action_space"); },
                                            "The environment's action space.", types);
  b.classmethod<"class_name(cls) -> str">([](py::object cls) { return cls.attr("__name__"); },
                                          "The name of the class it is called through.");
  b.property<"unwrapped(self) -> EnvUnion">([](py::object self) { return self.attr("env").attr("unwrapped"); },
                                            "The bare Isaac Lab environment.", types);
  b.property<"lifecycle(self)">([](py::object self) { return self.attr("unwrapped").attr("lifecycle"); },
                                "The lifecycle object attached to the bare environment.");
}

// What the training runner calls: observations, counters, seeding, reset,
// step, terminal observations and close.
void add_runner_interface(ClassBuilder& b) {
  b.method<"get_observations(self)">(
      [](py::object self) {
        py::object bare = self.attr("unwrapped");
        py::object pack = orvo::hasattr(bare, "observation_manager")
                              ? py::object(bare.attr("observation_manager").attr("compute")())
                              : py::object(bare.attr("_get_observations")());
        return observations_result(self, pack);
      },
      "(policy observations, {\"observations\": all groups flattened}) without stepping or resetting.");
  b.property<"episode_length_buf(self) -> torch.Tensor", "episode_length_buf(self, value: torch.Tensor) -> None">(
      [](py::object self) { return self.attr("unwrapped").attr("episode_length_buf"); },
      [](py::object self, py::object value) { self.attr("unwrapped").attr("episode_length_buf") = value; },
      "The per-environment episode step counter.");
  b.property<"num_rewards(self) -> int">(
      [](py::object self) { return getattr_or(self.attr("unwrapped"), "num_rewards", py::int_(1)); },
      "The number of reward columns that `step` returns.");
  b.method<"seed(self, seed: int = -1) -> int">(
      [](py::object self, py::object value) { return self.attr("unwrapped").attr("seed")(value); },
      "Seed the environment.");
  b.method<"reset(self)">(
      [](py::object self) {
        auto parts = unpack<2>(self.attr("env").attr("reset")());
        return observations_result(self, parts[0]);
      },
      "Reset every environment; (policy observations, {\"observations\": all groups flattened}).");
  b.method<"step(self, actions)">(&step, "Step every environment; (policy observations, rewards, dones, extras).");
  b.method<"configure_terminal_observations(self, groups)">(
      [](py::object self, py::object groups) {
        py::object configure =
            import_from("orvo_engine.bridge.terminal_observation", "configure_terminal_observations");
        // A bare text would otherwise be split into one "group" per letter.
        if (PyUnicode_Check(groups.ptr()) || PyBytes_Check(groups.ptr()))
          type_error("configure_terminal_observations() takes a sequence of group names, not a single text " +
                     quoted(groups) + "; pass (" + quoted(groups) + ",) for one group.");
        py::object names = PyTuple_Check(groups.ptr()) ? groups : py::object(py::tuple(groups));
        configure(self.attr("unwrapped"), names);
      },
      "Choose the observation groups whose terminal observations the environment keeps.");
  b.method<"close(self)">([](py::object self) { return self.attr("env").attr("close")(); }, "Close the environment.");
}

// Which term fills which part of a flattened observation group.
void add_observation_layout(ClassBuilder& b) {
  b.method<"get_obs_segments(self, group_name='policy')">(
      [](py::object self, py::object group_name) {
        py::object manager = self.attr("unwrapped").attr("observation_manager");
        py::object names = manager.attr("active_terms")[group_name];
        py::object dims = manager.attr("group_obs_term_dim")[group_name];
        return self.attr("_get_obs_segments")(names, dims);
      },
      "Term name -> term shape of one observation group.");
  b.method<"_get_obs_segments(self, obs_term_names, obs_term_dims)">(&get_obs_segments);
  b.method<"get_obs_format(self)">(
      [](py::object self) {
        py::dict format;
        py::object groups = self.attr("unwrapped").attr("observation_manager").attr("active_terms");
        for (py::handle name : groups.attr("keys")()) format[name] = self.attr("get_obs_segments")(name);
        return format;
      },
      "Group name -> segments of that group.");
}

// Observation groups flattened and reward groups stacked, overridable by subclasses.
void add_flattening(ClassBuilder& b) {
  b.method<"_flatten_obs_group(self, obs_group)">(&flatten_obs_group);
  b.method<"_flatten_all_obs_groups(self, obs_pack)">(&flatten_all_obs_groups);
  b.method<"_stack_rewards(self, rewards_dict)">(&stack_rewards);
}

py::object make_wrapper_class() {
  ClassBuilder b(module_name(), kClass, {globals["VecEnv"]});
  b.doc(
      "The training runner's vectorised environment over an Isaac Lab environment: observation groups "
      "flattened, one reward column per reward group, integer dones, transitions recorded with the "
      "lifecycle service.");
  py::object manager_env = globals["ManagerBasedRLEnv"];
  py::object direct_env = globals["DirectRLEnv"];
  py::object env_union = manager_env.attr("__or__")(direct_env);

  // Names the declarations' annotations use.
  py::object space_t = globals["gym"].attr("Space");
  Scope types = {{"ManagerBasedRLEnv", manager_env}, {"EnvUnion", env_union}, {"Space", space_t}};

  // In the class's order of definition.
  add_construction(b, types);
  add_environment_views(b, types);
  add_runner_interface(b);
  add_observation_layout(b);
  add_flattening(b);
  return b.build();
}

}  // namespace
}  // namespace orvo::trainshell

ORVO_MODULE(trainshell, m) {
  using namespace orvo;
  // Load-time bindings, in this order; the platform and the RL library are
  // available only after boot.
  m.attr("gym") = import("gymnasium");
  m.attr("torch") = import("torch");
  m.attr("DirectRLEnv") = import_from("isaaclab.envs", "DirectRLEnv");
  m.attr("ManagerBasedRLEnv") = import_from("isaaclab.envs", "ManagerBasedRLEnv");
  m.attr("VecEnv") = import_from("quillon_rl.env", "VecEnv");
  trainshell::globals.bind(m);
  m.attr(trainshell::kClass) = trainshell::make_wrapper_class();
}
