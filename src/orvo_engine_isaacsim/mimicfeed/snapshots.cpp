// Scene binding and snapshots: origins of the reference motions, and the
// sensor's state (its runtime's and its own) captured and restored after
// validation.
#include <array>

#include "mimicfeed.hpp"
#include "orvo/env_ids.hpp"
#include "orvo/tensor_checks.hpp"

namespace orvo::mimicfeed {
namespace {

struct Entry {
  const char* key;
  const char* attribute;
};
// The sensor's own entries, in capture and restore order.
constexpr std::array<Entry, 4> kEntries{{{"timestamp_last_update", "_timestamp_last_update"},
                                         {"is_outdated", "_is_outdated"},
                                         {"aiming_frame_idx", "_aiming_frame_idx"},
                                         {"aiming_frame_timestamp", "_aiming_frame_timestamp"}}};
constexpr const char* kRuntimeKey = "runtime";

// The ids handed to the runtime: None for all the environments (None or the full slice), anything else
// checked and made an index tensor once, so that the sensor's rows and the runtime's agree on every
// environment.
py::object runtime_ids(py::handle self, py::handle env_ids) {
  static Name n_num_envs("_num_envs"), n_device("device");
  return checked_env_ids(env_ids, get(self, n_device), get(self, n_num_envs));
}

py::dict snapshot_state(py::handle self, py::object env_ids) {
  py::dict state;
  state[kRuntimeKey] = self.attr("_runtime").attr("snapshot_state")(runtime_ids(self, env_ids));
  // Whole tensors whatever `env_ids` is: a restore may pick rows from them.
  for (const Entry& e : kEntries) state[e.key] = self.attr(e.attribute).attr("clone")();
  return state;
}

// The checks of a restore, in its order; they write nothing. The sensor tensors to write and the
// rows to take from the snapshot's come back for the writes.
struct Plan {
  std::array<py::object, kEntries.size()> targets, sources;
  py::object ids;  // None: every environment
};

Plan check_state(py::handle self, py::handle state, py::handle env_ids) {
  py::set keys;
  for (py::handle key : state) keys.add(key);
  bool same = py::len(keys) == kEntries.size() + 1 && contains(keys, kRuntimeKey);
  for (const Entry& e : kEntries) same = same && contains(keys, e.key);
  if (!same) value_error("Motion-reference sensor snapshot schema changed.");

  Plan plan;
  for (size_t i = 0; i < kEntries.size(); ++i) {
    plan.targets[i] = self.attr(kEntries[i].attribute);
    plan.sources[i] = state[py::str(kEntries[i].key)];
    const py::object& source = plan.sources[i];
    // Any device that holds data will do (the write moves the value); a "meta" tensor would pass the
    // shape test and then fail, or write nothing, once the runtime has already been restored.
    bool fits = is_tensor(source) && holds_data(source) &&
                !source.attr("shape").not_equal(plan.targets[i].attr("shape")) &&
                !source.attr("dtype").not_equal(plan.targets[i].attr("dtype"));
    if (!fits) value_error(std::string("Motion-reference sensor ") + kEntries[i].key + " snapshot is incompatible.");
  }

  // With a subset of environments only their rows are written: the others
  // keep their live state. The rows are taken before the runtime is touched,
  // so a bad index fails with nothing written.
  plan.ids = runtime_ids(self, env_ids);
  if (!plan.ids.is_none()) {
    for (size_t i = 0; i < kEntries.size(); ++i)
      plan.sources[i] = plan.sources[i].attr("to")(plan.targets[i].attr("device"))[plan.ids];
  }
  return plan;
}

// Asked before a whole-environment restore writes anything: the sensor's own checks, then the
// runtime's, when the runtime can judge its state without restoring it.
void validate_state(py::handle self, py::object state, py::object env_ids) {
  Plan plan = check_state(self, state, env_ids);
  py::object runtime = self.attr("_runtime");
  py::object check = getattr_or_none(runtime, "validate_state");
  if (!check.is_none()) check(state[py::str(kRuntimeKey)], plan.ids);
}

void restore_state(py::handle self, py::object state, py::object env_ids) {
  clear_reference_cache(self);
  Plan plan = check_state(self, state, env_ids);

  self.attr("_runtime").attr("restore_state")(state[py::str(kRuntimeKey)], plan.ids);

  for (size_t i = 0; i < kEntries.size(); ++i) {
    if (!plan.ids.is_none()) {
      set_item(plan.targets[i], plan.ids, plan.sources[i]);
    } else {
      plan.targets[i].attr("copy_")(plan.sources[i].attr("to")(plan.targets[i].attr("device")));
    }
  }
  self.attr("_lookahead_needs_check") = true;
}

void match_scene(const Feed& feed, py::handle self, py::handle scene) {
  py::object runtime = self.attr("_runtime");
  py::object kind = feed.view.attr("dataset_kind");
  if (text_is(kind, "terrain")) {
    runtime.attr("match_terrain_origins")(scene.attr("terrain"));
  } else {
    runtime.attr("bind_origins")(scene.attr("env_origins"));
  }
}

}  // namespace

void add_scene_and_snapshots(ClassBuilder& b, const FeedPtr& feed) {
  b.method<"bind_origins(self, origins: torch.Tensor) -> None">(
      [](py::object self, py::object origins) { self.attr("_runtime").attr("bind_origins")(origins); },
      "Anchor the reference motions at the given environment origins.");
  b.method<"snapshot_state(self, env_ids=None)">(
      &snapshot_state,
      "The sensor's state: its runtime's (for `env_ids`) and copies of its own per-environment tensors.");
  b.method<"restore_state(self, state, env_ids=None) -> None">(
      &restore_state,
      "Restore a state from snapshot_state after checking it; with `env_ids`, only those environments.");
  b.method<"validate_state(self, state, env_ids=None) -> None">(
      &validate_state, "Raise what restore_state would raise for `state`, writing nothing.");
  b.method<"match_scene(self, scene) -> None">(
      [feed](py::object self, py::object scene) { match_scene(*feed, self, scene); },
      "Anchor the reference motions to the scene: its terrain for terrain references, its environment origins "
      "otherwise.");
}

}  // namespace orvo::mimicfeed
