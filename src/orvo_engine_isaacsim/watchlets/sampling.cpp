// MotionReferenceMonitorTerm: how many of the reset environments ran out of
// valid reference frames, and, for references that sample motions from a
// weighted buffer, the entropy of the sampling weights and the most heavily
// weighted motions.
#include <limits>
#include <string>

#include "watchlets.hpp"

namespace orvo::watchlets {
namespace {

Name n_asset_cfg("asset_cfg"), n_interval("sample_stat_interval"), n_top_n("top_n_samples");
Name n_num_env_reset("num_env_reset"), n_exhausted("num_motion_reference_exhausted");
Name n_validity("validity"), n_weights("_buffer_sample_weights"), n_selection("_buffer_motion_selection");
Name n_files("_all_motion_files"), n_sim_step_counter("_sim_step_counter"), n_decimation("decimation");
Name n_entropy("entropy"), n_indices("indices"), n_logical_not("logical_not");

// The motion reference entity named by the required "asset_cfg" parameter.
py::object entity_of(py::handle self) {
  Names& n = names();
  py::object params = get(get(self, n.cfg), n.params);
  py::object selector = item(params, n_asset_cfg.handle());
  return item(get(get(self, n.env), n.scene), get(selector, n.name));
}

// The attribute, or a null object when it is absent (only an AttributeError
// counts as absent).
py::object get_if_present(py::handle obj, Name& name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.get());
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

void construct(const ClassRef& cls, py::object self, py::object cfg, py::object env) {
  construct_base(cls, self, cfg, env);
  set(self, n_num_env_reset, py::int_(0));
  set(self, n_exhausted, py::float_(0.0));
}

void count_exhausted(py::handle self, py::handle env_ids) {
  Names& n = names();
  py::object entity = entity_of(self);
  set(self, n_num_env_reset, py::int_(py::len(env_ids)));
  py::object rows = item(get(get(entity, n.data), n_validity), env_ids);
  py::object any_valid = vmethod(rows, n.any, py::int_(-1));
  py::object exhausted = vmethod(vmethod(vmethod(any_valid, n_logical_not), n.to, int32()), n.sum);
  set(self, n_exhausted, exhausted);
}

void reset_idx(py::object self, py::object env_ids) {
  static Cached no_grad("torch", "no_grad");
  with(no_grad(), [&] { count_exhausted(self, env_ids); });
}

bool greater_than_zero(py::handle value) {
  int r = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::dict episode_log(py::handle self) {
  py::dict log;
  py::object exhausted = get(self, n_exhausted);
  py::object resets = get(self, n_num_env_reset);
  log["exhausted_count"] = exhausted;
  log["exhausted_ratio"] = greater_than_zero(resets) ? steal(PyNumber_TrueDivide(exhausted.ptr(), resets.ptr()))
                                                     : py::float_(std::numeric_limits<double>::quiet_NaN());
  return log;
}

// Base names of the motion files in the `count` most heavily weighted slots,
// largest weight first.
std::string top_samples(py::handle entity, py::handle weights, py::handle count) {
  static CachedAttr topk("torch", "topk");
  py::object slots = get(topk(weights, count, py::arg("sorted") = true), n_indices);
  py::object selection = get(entity, n_selection);
  py::object files = get(entity, n_files);
  const Platform& p = platform();
  std::string text;
  bool first = true;
  for (py::handle slot : vmethod(slots, names().tolist)) {
    py::object file = item(files, item(selection, slot));
    if (!first) text += ",";
    text += py::handle(p.basename)(file).cast<std::string>();
    first = false;
  }
  return text;
}

py::dict step_log(py::handle self) {
  Names& n = names();
  py::dict log;
  py::object env = get(self, n.env);
  py::object params = get(get(self, n.cfg), n.params);
  py::object steps =
      steal(PyNumber_FloorDivide(get(env, n_sim_step_counter).ptr(), get(get(env, n.cfg), n_decimation).ptr()));
  py::object interval = param_or(params, n_interval, py::int_(10));
  py::object phase = steal(PyNumber_Remainder(steps.ptr(), interval.ptr()));
  int due = PyObject_RichCompareBool(phase.ptr(), py::int_(0).ptr(), Py_EQ);
  if (due < 0) throw py::error_already_set();
  py::object entity = entity_of(self);
  if (!due) return log;
  py::object weights = get_if_present(entity, n_weights);
  if (!weights) return log;
  py::object distribution = py::handle(platform().multinomial)(py::int_(1), py::arg("probs") = weights);
  log["sample_entropy"] = vmethod(distribution, n_entropy);
  py::object top_n = param_or(params, n_top_n, py::int_(0));
  if (greater_than_zero(top_n)) log["top_n_samples"] = py::str(top_samples(entity, weights, top_n));
  return log;
}

}  // namespace

py::object make_motion_reference_term() {
  ClassBuilder b(kModule, "MotionReferenceMonitorTerm", {monitor_term_base()});
  ClassRef cls = b.ref();
  b.doc(
      "Motion-reference sampling statistics: exhausted references among the reset environments, and the "
      "entropy and heaviest motions of a weighted sampling buffer.");
  b.method<"__init__(self, cfg, env)">(
      [cls](py::object self, py::object cfg, py::object env) { construct(cls, self, cfg, env); },
      "Start with no reset counted.");
  b.method<"update(self, dt)">([](py::object, py::object) {}, "Nothing to do per step.");
  b.method<"reset_idx(self, env_ids)">(&reset_idx,
                                       "Count the environments of `env_ids` whose reference holds no valid frame.");
  b.method<"get_log(self, is_episode=False)">(
      [](py::object self, py::object is_episode) { return truthy(is_episode) ? episode_log(self) : step_log(self); },
      "The exhausted count and ratio of the latest reset, or the sampling statistics when they are due.");
  return b.build();
}

}  // namespace orvo::watchlets
