// MotionReferenceMonitorTerm: how many of the reset environments ran out of
// valid reference frames, and, for references that sample motions from a
// weighted buffer, the entropy of the sampling weights and the most heavily
// weighted motions.
#include <limits>
#include <string>

#include "watchlets.hpp"

namespace orvo::watchlets::sampling {
namespace {

Name n_interval("sample_stat_interval"), n_top_n("top_n_samples");
Name n_num_env_reset("num_env_reset"), n_exhausted("num_motion_reference_exhausted");
Name n_validity("validity"), n_weights("_buffer_sample_weights"), n_selection("_buffer_motion_selection");
Name n_files("_all_motion_files"), n_sim_step_counter("_sim_step_counter"), n_decimation("decimation");
Name n_entropy("entropy"), n_indices("indices");

// The motion reference entity named by the required "asset_cfg" parameter.
py::object entity_of(py::handle self) { return scene_entity(get(self, n_env), item(params_of(self), n_asset_cfg)); }

void construct(const ClassRef& cls, py::object self, py::object cfg, py::object env) {
  construct_base(cls, self, cfg, env);
  set(self, n_num_env_reset, py::int_(0));
  set(self, n_exhausted, py::float_(0.0));
}

void count_exhausted(py::handle self, py::handle env_ids) {
  static Name n_any("any"), n_logical_not("logical_not"), n_to("to"), n_sum("sum");
  py::object entity = entity_of(self);
  set(self, n_num_env_reset, py::int_(count_of(env_ids)));
  py::object rows = item(get(get(entity, n_data), n_validity), env_ids);
  py::object any_valid = call_method(rows, n_any, py::int_(-1));
  py::object exhausted = call_method(call_method(call_method(any_valid, n_logical_not), n_to, torch_int32), n_sum);
  set(self, n_exhausted, exhausted);
}

void reset_idx(py::object self, py::object env_ids) {
  // An index tensor in every case, so that a slice or None counts its rows too.
  py::object rows = reset_rows(self, env_ids);
  with(torch_no_grad(), [&] { count_exhausted(self, rows); });
}

bool greater_than_zero(py::handle value) {
  int r = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT);
  check(r);
  return r == 1;
}

py::dict episode_log(py::handle self) {
  py::dict log;
  py::object exhausted = get(self, n_exhausted);
  py::object resets = get(self, n_num_env_reset);
  log["exhausted_count"] = exhausted;
  log["exhausted_ratio"] =
      greater_than_zero(resets) ? exhausted / resets : py::float_(std::numeric_limits<double>::quiet_NaN());
  return log;
}

// Base names of the motion files in the `count` most heavily weighted slots,
// largest weight first, joined by commas (as Python text: a file name read
// with surrogate escapes keeps them).
py::object top_samples(py::handle entity, py::handle weights, py::handle count) {
  static Name n_tolist("tolist");
  static KwNames kw_sorted{"sorted"};
  py::object slots = get(call_kw(torch_topk, kw_sorted, weights, count, py::handle(Py_True)), n_indices);
  py::object selection = get(entity, n_selection);
  py::object files = get(entity, n_files);
  py::list names;
  for (py::handle slot : call_method(slots, n_tolist)) names.append(path_basename(item(files, item(selection, slot))));
  return py::str(",").attr("join")(names);
}

py::dict step_log(py::handle self) {
  py::dict log;
  py::object env = get(self, n_env);
  py::object params = params_of(self);
  py::object steps =
      steal(PyNumber_FloorDivide(get(env, n_sim_step_counter).ptr(), get(get(env, n_cfg), n_decimation).ptr()));
  py::object interval = param_or(params, n_interval, py::int_(10));
  py::object phase = steal(PyNumber_Remainder(steps.ptr(), interval.ptr()));
  bool due = equal(phase, py::int_(0));
  py::object entity = entity_of(self);
  if (!due) return log;
  py::object weights = get_if_present(entity, n_weights);
  if (!weights) return log;
  py::object distribution = torch_distributions_Multinomial(py::int_(1), py::arg("probs") = weights);
  log["sample_entropy"] = call_method(distribution, n_entropy);
  py::object top_n = param_or(params, n_top_n, py::int_(0));
  if (greater_than_zero(top_n)) log["top_n_samples"] = top_samples(entity, weights, top_n);
  return log;
}

}  // namespace

py::object make_term() {
  ClassBuilder b(module_name(), "MotionReferenceMonitorTerm", {monitor_term_base()});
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

}  // namespace orvo::watchlets::sampling
