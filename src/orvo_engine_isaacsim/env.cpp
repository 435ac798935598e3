// The run-time environment class of this backend.
//
// `QuillonManagerBasedRLEnv.wrap(base)` makes a subclass of the platform's
// environment class that installs our managers while the platform loads its
// own, and adds lifecycle, terminal-observation and monitor hooks around the
// step and the per-environment reset.
//
// Loading this module imports nothing of the platform or of the framework:
// every such import happens inside the call that needs it, on every call.
#include <memory>
#include <string>

#include "orvo/env_ids.hpp"
#include "orvo/support.hpp"

namespace orvo::env {
namespace {

constexpr const char* kFactory = "QuillonManagerBasedRLEnv";
constexpr const char* kMadeQualname = "QuillonManagerBasedRLEnv.wrap.<locals>._Env";

// "Take the entry `key` of extras, storing an empty mapping first, and update it."
void merge_into_extras(py::handle self, const char* key, py::handle log) {
  py::object extras = self.attr("extras");
  if (!contains(extras, key)) extras[key] = py::dict();
  py::object(extras[key]).attr("update")(log);
}

// The observation bridges one made class shares (imported afresh by each `wrap`).
struct Bridges {
  py::object clear_histories;
  py::object begin_step;
  py::object capture_terminal;
};

void load_managers(const ClassRef& cls, py::handle self) {
  py::object multi_payoffdesk = import_from("orvo_engine_isaacsim.payoffdesk", "MultiPayoffdesk");
  py::object dummy_cfg = import_from("orvo_engine_isaacsim.payoffdesk_cfg", "DummyRewardCfg");
  py::object multi_cfg = import_from("orvo_engine_isaacsim.payoffdesk_cfg", "MultiRewardCfg");

  py::object cfg = self.attr("cfg");
  py::object saved;  // the reward-group configuration, hidden while the platform builds its managers
  if (orvo::isinstance(cfg.attr("rewards"), multi_cfg)) saved = cfg.attr("rewards");
  if (saved) cfg.attr("rewards") = dummy_cfg();

  // The group configuration belongs to the compiled task and is shared by every
  // environment it creates: it goes back in place even when building fails.
  cleanup(
      [&] {
        cls.super(self).attr("load_managers")();
        py::object scope =
            import_from("orvo_engine.motion_reference.observation_scope", "ReferenceFrameObservationManager");
        self.attr("observation_manager") = scope(self.attr("observation_manager"), self);
      },
      [&] {
        if (saved) cfg.attr("rewards") = saved;
      });

  if (saved) {
    cfg.attr("rewards") = saved;
    self.attr("payoffdesk") = multi_payoffdesk(saved, self);
    // The step stores the manager's group mapping here; binding it now keeps the buffer one
    // kind from construction on (a snapshot taken before the first step restores after it).
    self.attr("reward_buf") = self.attr("payoffdesk").attr("_reward_buf");
    print("[INFO] Multi-Reward Manager: ", self.attr("payoffdesk"));
  }

  py::object watchboard_cls = import_from("orvo_engine_isaacsim.watchboard", "Watchboard");
  py::object monitors = getattr_or_none(cfg, "monitors");
  self.attr("watchboard") = watchboard_cls(monitors, self);
  print("[INFO] Monitor Manager: ", self.attr("watchboard"));
}

void setup_manager_visualizers(const ClassRef& cls, py::handle self) {
  py::object visualizer = import_from("isaaclab.ui.widgets", "ManagerLiveVisualizer");
  cls.super(self).attr("setup_manager_visualizers")();
  py::object manager = self.attr("watchboard");
  self.attr("manager_visualizers")["watchboard"] = visualizer(py::arg("manager") = manager);
}

py::object num_rewards(py::handle self) { return getattr_or(self.attr("payoffdesk"), "num_rewards", py::int_(1)); }

void lower_terminal_flag(py::handle self) { self.attr("_terminal_observation_step") = false; }

// The way out of a failed step: an ordinary exception cancels the step with
// the lifecycle (an interrupt or exit request does not); the terminal
// observation flag comes down in every case, also when cancelling fails.
void abandon_step(py::handle self, const py::object& lifecycle, bool ordinary) {
  if (ordinary && !lifecycle.is_none())
    cleanup([&] { lifecycle.attr("cancel_step")(); }, [&] { lower_terminal_flag(self); });
  lower_terminal_flag(self);
}

py::object step(const ClassRef& cls, const Bridges& bridges, py::handle self, py::object action) {
  py::object lifecycle = getattr_or_none(self, "lifecycle");  // the one told the end, whatever happens meanwhile
  if (!lifecycle.is_none()) lifecycle.attr("before_step")();
  bridges.begin_step(self);

  // A C++ failure reaches the caller as an ordinary exception; a failure of
  // the way out carries the step's own exception as its context.
  py::object result = cleanup(
      [&] {
        py::object stepped = cls.super(self).attr("step")(action);
        py::object log = self.attr("watchboard").attr("update")(py::arg("dt") = self.attr("step_dt"));
        merge_into_extras(self, "step", log);
        return stepped;
      },
      [&](py::error_already_set& e) { abandon_step(self, lifecycle, e.matches(PyExc_Exception)); });
  lower_terminal_flag(self);
  if (!lifecycle.is_none()) lifecycle.attr("after_step")();
  return result;
}

void reset_idx(const ClassRef& cls, const Bridges& bridges, py::handle self, py::object env_ids) {
  // Refused before any episode is closed; every call below gets the one checked object (the caller's own
  // when it is already an index tensor on the environment's device, or None), never a form it would read
  // differently.
  py::object ids = checked_env_ids(env_ids, self.attr("device"), self.attr("num_envs"));
  py::object log = self.attr("watchboard").attr("reset")(ids, py::arg("is_episode") = true);
  bridges.capture_terminal(self, ids);
  bridges.clear_histories(self, ids);
  cls.super(self).attr("_reset_idx")(ids);
  merge_into_extras(self, "log", log);
  py::object lifecycle = getattr_or_none(self, "lifecycle");
  if (!lifecycle.is_none()) lifecycle.attr("on_reset")(ids);
}

py::object wrap(py::object /*cls*/, py::object base_cls, py::handle sequence) {
  auto bridges = std::make_shared<Bridges>();
  bridges->clear_histories =
      import_from("orvo_engine.bridge.observation_history", "clear_observation_histories_on_reset");
  bridges->begin_step = import_from("orvo_engine.bridge.terminal_observation", "begin_terminal_step");
  bridges->capture_terminal = import_from("orvo_engine.bridge.terminal_observation", "capture_terminal_observations");

  ClassBuilder b(module_name(), kMadeQualname, {base_cls}, py::type::of(base_cls));
  ClassRef cls = b.ref();

  b.method<"load_managers(self) -> None">([cls](py::object self) { load_managers(cls, self); });
  b.method<"setup_manager_visualizers(self) -> None">([cls](py::object self) { setup_manager_visualizers(cls, self); });

  b.property<"num_rewards(self) -> int">(&num_rewards);

  b.method<"_reset_idx(self, env_ids: Sequence[int]) -> None">(
      [cls, bridges](py::object self, py::object env_ids) { reset_idx(cls, *bridges, self, env_ids); }, {},
      {{"Sequence", sequence}});

  b.method<"step(self, action)">(
      [cls, bridges](py::object self, py::object action) { return step(cls, *bridges, self, action); });

  return present_as(b.build(), base_cls);
}

}  // namespace
}  // namespace orvo::env

ORVO_MODULE(env, m) {
  using namespace orvo;
  // The standard sequence type, bound like a Python module's import; Sequence[int]
  // annotates the reset hook's environment ids.
  py::object sequence = import_from("collections.abc", "Sequence");
  m.attr("Sequence") = sequence;

  ClassBuilder b(module_name(), env::kFactory, {builtin("object")});
  b.classmethod<"wrap(cls, base_cls: type) -> type">(
      [sequence](py::object cls, py::object base_cls) { return env::wrap(cls, base_cls, sequence); });
  m.attr(env::kFactory) = b.build();

  set_all(m, {env::kFactory});
}
