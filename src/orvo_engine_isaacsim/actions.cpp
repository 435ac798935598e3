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

#include "orvo/support.hpp"
#include "orvo/env_ids.hpp"

namespace orvo::actions {
namespace {

constexpr const char* kModule = "orvo_engine_isaacsim.actions";
constexpr const char* kAction = "RandomlyDelayedJointPositionAction";
constexpr const char* kCfg = "RandomlyDelayedJointPositionActionCfg";

// ---------------------------------------------------------------------------
// Hot-path plumbing
// ---------------------------------------------------------------------------
//
// `apply_actions` is a dozen attribute reads and a dozen torch calls. Done
// through pybind11's generic accessors that overhead rivals the tensor work
// itself for small batches, so the hot path uses interned attribute names
// (no string built or hashed per lookup), vectorcall with prebuilt keyword
// names (no argument tuple or dict), and unbound tensor methods
// (`torch.Tensor.add_`, no bound-method object). Everything here is made once
// and kept for the life of the process (safe at interpreter shutdown).

PyObject* keep(PyObject* obj) {
  if (obj == nullptr) throw py::error_already_set();
  return obj;
}

struct Hot {
  // attribute names
  PyObject *asset, *joint_ids, *data, *encoder_bias, *processed_actions, *cfg, *min_lag, *max_lag, *history,
      *write_index, *valid_steps, *env_ids, *set_target;
  // keyword names of the calls below
  PyObject *kw_out, *kw_joint_ids;
  PyObject* all;  // slice(None): every row
  // torch callables
  PyObject *sub, *minimum, *randint_like, *neg_, *add_, *remainder_, *clamp_max_;

  static const Hot& get() {
    // Filled on first use, with the GIL held (never in a static initialiser).
    static const Hot* hot = nullptr;
    if (hot == nullptr)
      hot = [] {
        auto* h = new Hot;
        h->asset = interned("_asset");
        h->joint_ids = interned("_joint_ids");
        h->data = interned("data");
        h->encoder_bias = interned("encoder_bias");
        h->processed_actions = interned("processed_actions");
        h->cfg = interned("cfg");
        h->min_lag = interned("delay_min_lag");
        h->max_lag = interned("delay_max_lag");
        h->history = interned("_delay_history");
        h->write_index = interned("_delay_write_index");
        h->valid_steps = interned("_delay_valid_steps");
        h->env_ids = interned("_delay_env_ids");
        h->set_target = interned("set_joint_position_target");
        h->kw_out = py::make_tuple("out").release().ptr();
        h->kw_joint_ids = py::make_tuple("joint_ids").release().ptr();
        h->all = keep(PySlice_New(nullptr, nullptr, nullptr));
        py::object torch = import("torch");
        py::object tensor = torch.attr("Tensor");
        auto from = [](const py::object& owner, const char* name) {
          return py::object(owner.attr(name)).release().ptr();
        };
        h->sub = from(torch, "sub");
        h->minimum = from(torch, "minimum");
        h->randint_like = from(torch, "randint_like");
        h->neg_ = from(tensor, "neg_");
        h->add_ = from(tensor, "add_");
        h->remainder_ = from(tensor, "remainder_");
        h->clamp_max_ = from(tensor, "clamp_max_");
        return h;
      }();
    return *hot;
  }
};

py::object steal(PyObject* obj) { return py::reinterpret_steal<py::object>(keep(obj)); }
py::object get(py::handle obj, PyObject* name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }
py::object integer(long value) { return steal(PyLong_FromLong(value)); }

// fn(*args) where the last len(kwnames) arguments are passed by those keywords.
py::object call(PyObject* fn, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) {
  PyObject* stack[8];
  if (args.size() + 1 > std::size(stack)) runtime_error("too many arguments for a fast call");
  size_t n = 0;
  stack[n++] = nullptr;  // scratch slot for PY_VECTORCALL_ARGUMENTS_OFFSET
  for (PyObject* a : args) stack[n++] = a;
  size_t nargs = args.size() - (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  return steal(PyObject_Vectorcall(fn, stack + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// obj.name(*args), keywords as in `call`.
py::object call_method(py::handle obj, PyObject* name, std::initializer_list<PyObject*> args,
                       PyObject* kwnames = nullptr) {
  PyObject* stack[8];
  if (args.size() + 1 > std::size(stack)) runtime_error("too many arguments for a fast call");
  size_t n = 0;
  stack[n++] = obj.ptr();
  for (PyObject* a : args) stack[n++] = a;
  size_t nargs = 1 + args.size() - (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  return steal(PyObject_VectorcallMethod(name, stack, nargs, kwnames));
}

py::object index(py::handle obj, PyObject* first, PyObject* second) {
  py::object key = steal(PyTuple_Pack(2, first, second));
  return steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}

CachedAttr torch_zeros("torch", "zeros");
CachedAttr torch_arange("torch", "arange");
CachedAttr torch_as_tensor("torch", "as_tensor");
CachedAttr torch_int64("torch", "int64");
CachedAttr torch_tensor_type("torch", "Tensor");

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
  py::object lo = cfg.attr("delay_min_lag");
  py::object hi = cfg.attr("delay_max_lag");
  for (const auto& [name, value] : {std::pair{"delay_min_lag", &lo}, std::pair{"delay_max_lag", &hi}}) {
    PyObject* v = value->ptr();
    if (PyBool_Check(v) || !PyIndex_Check(v) || orvo::isinstance(*value, torch_tensor_type.get()))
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
    py::object depth = integer(lags.max + 1);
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
  const Hot& h = Hot::get();
  py::object asset = get(self, h.asset);
  py::object joint_ids = get(self, h.joint_ids);
  // Read at every call: a bias re-drawn by an event applies from the next physics step.
  py::object bias = index(get(get(asset, h.data), h.encoder_bias), h.all, joint_ids.ptr());
  py::object processed = get(self, h.processed_actions);
  py::object history = get(self, h.history);

  py::object target;
  if (history.is_none()) {
    target = call(h.sub, {processed.ptr(), bias.ptr()});
  } else {
    const Lags lags = checked_lags(get(self, h.cfg));
    // The ring depth is fixed at construction: a largest lag changed since
    // would read slots the ring does not have, or the wrong ones.
    const long depth = PyObject_Length(history.ptr());
    if (depth < 0) throw py::error_already_set();
    if (lags.max + 1 != depth)
      value_error("Action delay_max_lag changed from " + std::to_string(depth - 1) + " to " + std::to_string(lags.max) +
                  " after construction; the delay ring is sized at construction.");
    const long max_lag = lags.max;
    py::object min_lag = integer(lags.min);
    long write = get(self, h.write_index).cast<long>();
    if (write < 0 || write >= depth)
      value_error("Action delay write index " + std::to_string(write) + " is outside the ring of depth " +
                  std::to_string(depth) + ".");
    py::object valid = get(self, h.valid_steps);
    py::object depth_obj = integer(depth);
    py::object write_obj = integer(write);

    // The bias-corrected target goes straight into its ring slot.
    py::object slot = steal(PyObject_GetItem(history.ptr(), write_obj.ptr()));
    call(h.sub, {processed.ptr(), bias.ptr(), slot.ptr()}, h.kw_out);
    // One lag per environment in [min, max], never reaching past what was
    // written since the environment's last reset; then slot = (write - lag) mod depth.
    py::object lag = call(h.randint_like, {valid.ptr(), min_lag.ptr(), depth_obj.ptr()});
    call(h.minimum, {lag.ptr(), valid.ptr(), lag.ptr()}, h.kw_out);
    call(h.neg_, {lag.ptr()});
    call(h.add_, {lag.ptr(), write_obj.ptr()});
    call(h.remainder_, {lag.ptr(), depth_obj.ptr()});
    target = index(history, lag.ptr(), get(self, h.env_ids).ptr());

    call(h.clamp_max_, {valid.ptr(), integer(max_lag - 1).ptr()});
    call(h.add_, {valid.ptr(), integer(1).ptr()});
    if (PyObject_SetAttr(self.ptr(), h.write_index, integer((write + 1) % depth).ptr()) < 0)
      throw py::error_already_set();
  }
  call_method(asset, h.set_target, {target.ptr(), joint_ids.ptr()}, h.kw_joint_ids);
}

void reset(const ClassRef& cls, py::handle self, py::object env_ids) {
  // Checked before anything is reset, so bad ids change nothing.
  py::object valid = self.attr("_delay_valid_steps");
  py::object rows = checked_env_ids(env_ids, valid.is_none() ? self.attr("device") : valid.attr("device"));
  cls.super(self).attr("reset")(env_ids);
  if (valid.is_none()) return;
  if (env_ids.is_none()) {
    valid.attr("zero_")();
    return;
  }
  // A sequence of indices selects rows (as a tensor: a tuple would index dimensions).
  valid[rows] = py::int_(0);
}

}  // namespace
}  // namespace orvo::actions

ORVO_MODULE(actions, m) {
  using namespace orvo;
  using namespace orvo::actions;
  py::object base = import_from("isaaclab.envs.mdp.actions", "JointPositionAction");
  py::object base_cfg = import_from("isaaclab.envs.mdp.actions", "JointPositionActionCfg");
  py::object configclass = import_from("isaaclab.utils", "configclass");
  import("torch");
  py::object builtins = py::module_::import("builtins");

  ClassBuilder ab(kModule, kAction, {base});
  ClassRef action_ref = ab.ref();
  ab.doc("Joint-position targets corrected by the encoder bias and delayed by a random lag per environment.");
  ab.method<"__init__(self, cfg, env)">(
      [action_ref](py::object self, py::object cfg, py::object env) { init(action_ref, self, cfg, env); });
  ab.method<"apply_actions(self)">([](py::object self) { apply_actions(self); },
                                   "Send this physics step's targets: bias-corrected, then delayed per environment.");
  ab.method<"reset(self, env_ids=None)">(
      [action_ref](py::object self, py::object env_ids) { reset(action_ref, self, env_ids); },
      "Forget the target history of `env_ids` (all when None).");
  py::object init_fn = ab.ns()["__init__"];
  py::object action = ab.build();

  ClassBuilder cb(kModule, kCfg, {base_cfg});
  cb.doc("Configuration of the randomly delayed joint-position action; lags are counted in physics steps.");
  cb.annotate("class_type", builtins.attr("type")).attr("class_type", action);
  cb.annotate("delay_min_lag", builtins.attr("int")).attr("delay_min_lag", py::int_(0));
  cb.annotate("delay_max_lag", builtins.attr("int")).attr("delay_max_lag", py::int_(0));
  py::object cfg = configclass(cb.build());

  // The action's `cfg` is its own configuration class (declared once both exist).
  py::dict annotations;
  annotations["cfg"] = cfg;
  action.attr("__annotations__") = annotations;
  {
    // Parameters annotated as a Python definition would have them.
    py::object sig = init_fn.attr("__signature__");
    py::list params;
    for (py::handle p : sig.attr("parameters").attr("values")()) {
      py::object param = py::reinterpret_borrow<py::object>(p);
      std::string name = param.attr("name").cast<std::string>();
      if (name == "cfg") param = param.attr("replace")(py::arg("annotation") = cfg);
      if (name == "env") param = param.attr("replace")(py::arg("annotation") = py::str("ManagerBasedEnv"));
      params.append(param);
    }
    init_fn.attr("__signature__") = sig.attr("replace")(py::arg("parameters") = params);
  }

  m.attr(kAction) = action;
  m.attr(kCfg) = cfg;
  py::list exports;
  exports.append(kAction);
  exports.append(kCfg);
  m.attr("__all__") = exports;
}
