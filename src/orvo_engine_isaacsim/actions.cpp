// The joint-position action of this backend: targets corrected by the
// encoder bias, then delayed per environment by a random number of physics
// steps drawn afresh at every step.
//
// The module derives from the platform's joint-position action at load, so it
// is imported only after the simulator has booted.
//
// `apply_actions` runs at every physics step: it is a fixed handful of
// whole-batch tensor operations (no loop over environments), driven through
// torch handles looked up once, writing the new target straight into its ring
// slot.
#include <initializer_list>
#include <string>
#include <utility>

#include "orvo/env_ids.hpp"
#include "orvo/records.hpp"
#include "orvo/support.hpp"
#include "orvo/torch.hpp"

namespace orvo::actions {
namespace {

constexpr const char* kAction = "RandomlyDelayedJointPositionAction";
constexpr const char* kCfg = "RandomlyDelayedJointPositionActionCfg";

// `apply_actions` is a dozen attribute reads and a dozen torch calls. Done
// through pybind11's generic accessors that overhead rivals the tensor work
// itself for small batches, so the hot path uses cached names and torch
// callables and vectorcalls with prebuilt keyword names (no argument tuple
// or dict, no bound-method object).

// history[first, second]
py::object index(py::handle obj, py::handle first, py::handle second) {
  return item(obj, steal(PyTuple_Pack(2, first.ptr(), second.ptr())));
}

Name n_delay_min_lag("delay_min_lag"), n_delay_max_lag("delay_max_lag");

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

// The largest lag a configuration may ask for: the ring holds max + 1 whole
// batches of targets, so a runaway value would allocate without bound.
constexpr long kMaxLag = 1000;

struct Lags {
  long min, max;
};

// The lags of `cfg`, checked: integers (not bools, not floats: a NaN or 2.5
// lag has no meaning), 0 <= min <= max <= kMaxLag. Run at construction and at
// every step, since the bounds are read from the configuration each time.
Lags checked_lags(py::handle cfg) {
  py::object lo = get(cfg, n_delay_min_lag);
  py::object hi = get(cfg, n_delay_max_lag);
  for (const auto& [name, value] : {std::pair{"delay_min_lag", &lo}, std::pair{"delay_max_lag", &hi}}) {
    PyObject* v = value->ptr();
    if (PyBool_Check(v) || !PyIndex_Check(v) || is_tensor(*value))
      type_error(std::string("Action delay lags must be integers, got ") + name + "=" + quoted(*value) + ".");
    *value = steal(PyNumber_Index(v));
  }
  if (lo < py::int_(0) || hi < lo) {
    value_error("Action delay must satisfy 0 <= delay_min_lag <= delay_max_lag, got (" + str(lo) + ", " + str(hi) +
                ").");
  }
  if (hi > py::int_(kMaxLag))
    value_error("Action delay_max_lag must be at most " + std::to_string(kMaxLag) + " physics steps, got " + str(hi) +
                ".");
  return {lo.cast<long>(), hi.cast<long>()};
}

void init(const ClassRef& cls, py::handle self, py::object cfg, py::object env) {
  // Checked before the platform sees the configuration.
  const Lags lags = checked_lags(cfg);
  cls.super(self).attr("__init__")(cfg, env);

  py::object device = self.attr("device");
  py::object num_envs = self.attr("num_envs");
  py::object asset = self.attr("_asset");
  py::object data = asset.attr("data");
  // Shared with the encoder-bias event: whichever side comes first creates it,
  // and neither replaces it.
  if (getattr_or_none(data, "encoder_bias").is_none()) {
    data.attr("encoder_bias") =
        torch_zeros(py::make_tuple(num_envs, asset.attr("num_joints")), py::arg("device") = device);
  }

  self.attr("_delay_history") = py::none();
  self.attr("_delay_valid_steps") = py::none();
  self.attr("_delay_env_ids") = py::none();
  self.attr("_delay_write_index") = py::int_(0);
  if (lags.max > 0) {
    py::object depth = py::int_(lags.max + 1);
    self.attr("_delay_history") =
        torch_zeros(py::make_tuple(depth, num_envs, self.attr("action_dim")), py::arg("device") = device);
    self.attr("_delay_valid_steps") =
        torch_zeros(py::make_tuple(num_envs), py::arg("dtype") = torch_int64.get(), py::arg("device") = device);
    self.attr("_delay_env_ids") =
        torch_arange(num_envs, py::arg("dtype") = torch_int64.get(), py::arg("device") = device);
  }
}

// ---------------------------------------------------------------------------
// Every physics step
// ---------------------------------------------------------------------------

void apply_actions(py::handle self) {
  static Name n_asset("_asset"), n_joint_ids("_joint_ids"), n_data("data"), n_encoder_bias("encoder_bias"),
      n_processed_actions("processed_actions"), n_cfg("cfg"), n_history("_delay_history"),
      n_write_index("_delay_write_index"), n_valid_steps("_delay_valid_steps"), n_env_ids("_delay_env_ids"),
      n_set_target("set_joint_position_target"), n_neg_("neg_"), n_add_("add_"), n_remainder_("remainder_"),
      n_clamp_max_("clamp_max_");
  static KwNames kw_out{"out"}, kw_joint_ids{"joint_ids"};

  py::object asset = get(self, n_asset);
  py::object joint_ids = get(self, n_joint_ids);
  // Read at every call: a bias re-drawn by an event applies from the next physics step.
  py::object bias = index(get(get(asset, n_data), n_encoder_bias), full_slice(), joint_ids);
  py::object processed = get(self, n_processed_actions);
  py::object history = get(self, n_history);

  py::object target;
  if (history.is_none()) {
    target = call(torch_sub, processed, bias);
  } else {
    const Lags lags = checked_lags(get(self, n_cfg));
    // The ring depth is fixed at construction: a largest lag changed since
    // would read slots the ring does not have, or the wrong ones.
    const long depth = PyObject_Length(history.ptr());
    if (depth < 0) throw py::error_already_set();
    if (lags.max + 1 != depth)
      value_error("Action delay_max_lag changed from " + std::to_string(depth - 1) + " to " + std::to_string(lags.max) +
                  " after construction; the delay ring is sized at construction.");
    const long max_lag = lags.max;
    long write = get(self, n_write_index).cast<long>();
    if (write < 0 || write >= depth)
      value_error("Action delay write index " + std::to_string(write) + " is outside the ring of depth " +
                  std::to_string(depth) + ".");
    py::object valid = get(self, n_valid_steps);
    py::int_ min_lag(lags.min), depth_obj(depth), write_obj(write);

    // The bias-corrected target goes straight into its ring slot.
    py::object slot = item(history, write_obj);
    call_kw(torch_sub, kw_out, processed, bias, slot);
    // One lag per environment in [min, max], never reaching past what was
    // written since the environment's last reset; then slot = (write - lag) mod depth.
    py::object lag = call(torch_randint_like, valid, min_lag, depth_obj);
    call_kw(torch_minimum, kw_out, lag, valid, lag);
    call_method(lag, n_neg_);
    call_method(lag, n_add_, write_obj);
    call_method(lag, n_remainder_, depth_obj);
    target = index(history, lag, get(self, n_env_ids));

    call_method(valid, n_clamp_max_, py::int_(max_lag - 1));
    call_method(valid, n_add_, py::int_(1));
    set(self, n_write_index, py::int_((write + 1) % depth));
  }
  call_method_kw(asset, n_set_target, kw_joint_ids, target, joint_ids);
}

void reset(const ClassRef& cls, py::handle self, py::object env_ids) {
  // Checked before anything is reset, so bad ids change nothing.
  py::object valid = self.attr("_delay_valid_steps");
  py::object rows =
      checked_env_ids(env_ids, valid.is_none() ? self.attr("device") : valid.attr("device"), self.attr("num_envs"));
  // The base gets the checked rows too: a tuple would index its buffers' dimensions.
  cls.super(self).attr("reset")(rows);
  if (valid.is_none()) return;
  if (rows.is_none()) {
    valid.attr("zero_")();
    return;
  }
  valid[rows] = py::int_(0);
}

}  // namespace
}  // namespace orvo::actions

ORVO_MODULE(actions, m) {
  using namespace orvo;
  using namespace orvo::actions;
  py::object base = import_from("isaaclab.envs.mdp.actions", "JointPositionAction");
  py::object base_cfg = import_from("isaaclab.envs.mdp.actions", "JointPositionActionCfg");
  import("torch");

  ClassBuilder ab(module_name(), kAction, {base});
  ClassRef action_ref = ab.ref();
  ab.doc("Joint-position targets corrected by the encoder bias and delayed by a random lag per environment.");
  // The configuration class is made after the action (its `class_type` is the action): named
  // by its path, resolved when first inspected. The environment is named for annotations only.
  ab.method<
      "__init__(self, cfg: orvo_engine_isaacsim.actions.RandomlyDelayedJointPositionActionCfg, "
      "env: 'ManagerBasedEnv')">(
      [action_ref](py::object self, py::object cfg, py::object env) { init(action_ref, self, cfg, env); });
  ab.method<"apply_actions(self) -> None">(
      &apply_actions, "Send this physics step's targets: bias-corrected, then delayed per environment.");
  ab.method<"reset(self, env_ids: collections.abc.Sequence[int] | torch.Tensor | None = None) -> None">(
      [action_ref](py::object self, py::object env_ids) { reset(action_ref, self, env_ids); },
      "Forget the target history of `env_ids` (all when None).");
  py::object action = ab.build();

  RecordBuilder cb(m, kCfg, {base_cfg});
  cb.doc("Configuration of the randomly delayed joint-position action; lags are counted in physics steps.");
  cb.field("class_type", builtin("type"), action);
  cb.field("delay_min_lag", builtin("int"), py::int_(0));
  cb.field("delay_max_lag", builtin("int"), py::int_(0));
  py::object cfg = cb.build();

  // The action's `cfg` is its own configuration class (declared once both exist).
  py::dict annotations;
  annotations["cfg"] = cfg;
  action.attr("__annotations__") = annotations;
  m.attr(kAction) = action;
  set_all(m, {kAction, kCfg});
}
