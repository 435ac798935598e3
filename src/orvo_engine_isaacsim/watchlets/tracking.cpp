// The tracking-error monitors: how closely the robot follows the frame its
// motion reference aims at, per environment and episode.
//
// All five kinds are one implementation driven by a member table: which
// reference measure is called with which keywords (some taken from the
// term's parameters), how its result is reduced to per-step values, whether
// the robot selector picks columns, and which accumulators (sum, last step,
// maximum) are kept under which names. The timing gate, the accumulation, the
// episode close and the logs are shared.
//
// A step the timing gate does not admit is excluded by selection, not by
// multiplying with the gate: a NaN in a reference frame that is not aimed at
// (an aimed index of -1 reads the last frame of the window) must not poison
// the episode's sums and maxima.
#include <memory>

#include "watchlets.hpp"

namespace orvo::watchlets {
namespace {

enum class Acc { Sum, Current, Max };
enum class Reduction {
  Value,       // the measure gives one value per environment
  AbsMeanMax,  // signed differences per column: mean and maximum of their absolute values
  MeanMax,     // distances per column: their mean and maximum
  NormSplit,   // 3-d differences: distance, horizontal distance, absolute vertical difference
};

struct AccSpec {
  const char* suffix;  // appended to the member's error name
  Acc kind;
  int source;  // index of the per-step value it takes
};

// A keyword of the measure: a fixed value, or a term parameter read at every
// update with this fallback (never stored).
struct KeywordSpec {
  const char* keyword;
  const char* param;  // null: always `fallback`
  bool fallback;
};

struct MemberSpec {
  const char* kind;
  PyObject* Platform::* measure;
  std::vector<KeywordSpec> keywords;
  Reduction reduction;
  bool robot_joint_columns;  // keep the columns the robot selector's joint_ids list
  const char* error;
  std::vector<AccSpec> accumulators;
  const char* doc;
};

const std::vector<MemberSpec>& members() {
  static const std::vector<MemberSpec> table = {
      {"ShadowingPositionMonitorTerm",
       &Platform::get_base_position_distance,
       {{"masking", nullptr, true}, {"squared", nullptr, false}, {"return_diff", nullptr, true}},
       Reduction::NormSplit,
       false,
       "base_pos_error",
       {{"", Acc::Sum, 0},
        {"_currently", Acc::Current, 0},
        {"_xy", Acc::Sum, 1},
        {"_z", Acc::Sum, 2},
        {"_z_max", Acc::Max, 2}},
       "Distance of the robot's base from the reference base position at the aimed frame: mean per admitted "
       "step in 3-d, horizontally and vertically, and the largest vertical error of the episode."},
      {"ShadowingRotationMonitorTerm",
       &Platform::get_base_rotation_distance,
       {{"masking", "masking", true}},
       Reduction::Value,
       false,
       "base_rot_error",
       {{"", Acc::Sum, 0}, {"_currently", Acc::Current, 0}, {"_max", Acc::Max, 0}},
       "Angle between the robot's base orientation and the reference base orientation at the aimed frame."},
      {"ShadowingJointPosMonitorTerm",
       &Platform::get_joint_position_difference,
       {{"masking", nullptr, true}},
       Reduction::AbsMeanMax,
       true,
       "joint_pos_error",
       {{"", Acc::Sum, 0}, {"_currently", Acc::Current, 0}, {"_max", Acc::Max, 1}},
       "Absolute joint position error against the reference at the aimed frame: mean and maximum over joints."},
      {"ShadowingJointVelMonitorTerm",
       &Platform::get_joint_velocity_difference,
       {{"masking", nullptr, true}},
       Reduction::AbsMeanMax,
       true,
       "joint_vel_error",
       {{"", Acc::Sum, 0}, {"_currently", Acc::Current, 0}, {"_max", Acc::Max, 1}},
       "Absolute joint velocity error against the reference at the aimed frame: mean and maximum over joints."},
      {"ShadowingLinkPosMonitorTerm",
       &Platform::get_link_position_distance,
       {{"in_base_frame", "in_base_frame", false}, {"masking", nullptr, true}},
       Reduction::MeanMax,
       false,
       "link_pos_error",
       {{"", Acc::Sum, 0}, {"_currently", Acc::Current, 0}, {"_max", Acc::Max, 1}},
       "Distance of the robot's links from the reference link positions at the aimed frame: mean and maximum "
       "over links."},
  };
  return table;
}

struct AccRuntime {
  Acc kind;
  int source;
  Name attr;      // _<error><suffix>
  Name episodic;  // _episodic_<error><suffix>
  Name key;       // <error><suffix>
};

// A member with its names interned; lives for the process.
struct Member {
  const MemberSpec* spec;
  PyObject* measure_kwnames;
  std::vector<std::unique_ptr<Name>> params;  // per keyword: the parameter read, or null
  std::vector<std::unique_ptr<AccRuntime>> accumulators;
};

Name n_robot_cfg("robot_cfg"), n_reference_cfg("motion_reference_cfg");
Name n_threshold("check_at_keyframe_threshold");
Name n_count("_num_frames_should_reach"), n_all_ones("_all_ones");

Member* make_member(const MemberSpec& spec) {
  auto* m = new Member();  // process lifetime
  m->spec = &spec;
  std::vector<std::string> kws;
  for (const KeywordSpec& k : spec.keywords) {
    kws.emplace_back(k.keyword);
    m->params.push_back(k.param ? std::make_unique<Name>(std::string(k.param)) : nullptr);
  }
  m->measure_kwnames = kwnames(kws);
  std::string error = spec.error;
  for (const AccSpec& a : spec.accumulators) {
    std::string full = error + a.suffix;
    m->accumulators.push_back(std::unique_ptr<AccRuntime>(
        new AccRuntime{a.kind, a.source, Name("_" + full), Name("_episodic_" + full), Name(full)}));
  }
  return m;
}

py::object default_selector(const char* entity) {
  py::object cls = py::reinterpret_borrow<py::object>(platform().scene_entity_cfg);
  return cls(py::arg("name") = entity);
}

bool is_full_slice(py::handle ids) {
  int r = PyObject_RichCompareBool(ids.ptr(), full_slice().ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The robot selector's joint_ids are positions in the robot's joint list, the
// reference selector's pick the measure's columns: both at once would address
// columns that are not those joints.
void refuse_double_joint_selection(const Member& m, py::handle params) {
  py::object robot_ids = getattr_or(item(params, n_robot_cfg.handle()), "joint_ids", full_slice());
  py::object reference_ids = getattr_or(item(params, n_reference_cfg.handle()), "joint_ids", full_slice());
  if (PySlice_Check(robot_ids.ptr()) || is_full_slice(reference_ids)) return;
  value_error(std::string(m.spec->kind) +
              " cannot select joints on both robot_cfg and motion_reference_cfg; select the compared joints "
              "on one of them.");
}

void construct(const Member& m, const ClassRef& cls, py::object self, py::object cfg, py::object env) {
  construct_base(cls, self, cfg, env);
  Names& n = names();
  py::object params = get(get(self, n.cfg), n.params);
  if (!contains(params, n_robot_cfg.handle())) set_item(params, n_robot_cfg.handle(), default_selector("robot"));
  if (!contains(params, n_reference_cfg.handle()))
    set_item(params, n_reference_cfg.handle(), default_selector("motion_reference"));
  if (m.spec->robot_joint_columns) refuse_double_joint_selection(m, params);

  py::object shape = get(env, n.num_envs);
  py::object device = get(self, n.device);
  for (const auto& a : m.accumulators) set(self, a->attr, zeros(shape, float32(), device));
  set(self, n_count, zeros(shape, int32(), device));
  set(self, n_all_ones, ones(shape, float32(), device));
}

// Reduces the measure's result to the member's per-step values.
std::vector<py::object> per_step_values(const Member& m, py::handle result) {
  Names& n = names();
  static Lazy minus_one_once([] { return py::object(py::int_(-1)); });
  py::handle minus_one = minus_one_once.get();
  switch (m.spec->reduction) {
    case Reduction::Value:
      return {py::reinterpret_borrow<py::object>(result)};
    case Reduction::AbsMeanMax: {
      py::object magnitude = vmethod(result, n.abs);
      return {vmethod(magnitude, n.mean, minus_one), vmethod(magnitude, n.amax, minus_one)};
    }
    case Reduction::MeanMax:
      return {vmethod(result, n.mean, minus_one), vmethod(result, n.amax, minus_one)};
    case Reduction::NormSplit: {
      static CachedAttr norm("torch.linalg", "vector_norm");
      static KwNames dim_kw{"dim"};
      static Lazy horizontal_once(
          [] { return py::object(py::make_tuple(full_slice(), py::slice(py::none(), py::int_(2), py::none()))); });
      py::handle horizontal = horizontal_once.get();
      static Lazy vertical_once([] { return py::object(py::make_tuple(full_slice(), py::int_(2))); });
      py::handle vertical = vertical_once.get();
      auto norm_of = [&](py::handle v) {
        PyObject* args[] = {v.ptr(), minus_one.ptr()};
        return steal(PyObject_Vectorcall(norm.get().ptr(), args, 1, dim_kw.get()));
      };
      return {norm_of(result), norm_of(item(result, horizontal)), vmethod(item(result, vertical), n.abs)};
    }
  }
  return {};
}

void update(const Member& m, py::object self) {
  static CachedAttr where("torch", "where");
  static CachedAttr maximum("torch", "maximum");
  static KwNames gate_kwnames{"check_at_keyframe_threshold", "multiply_by_frame_interval"};
  static Lazy minus_one_once([] { return py::object(py::int_(-1)); });
  py::handle minus_one = minus_one_once.get();
  static Lazy zero_once([] { return py::object(py::int_(0)); });
  py::handle zero = zero_once.get();
  static Lazy zero_value_once([] { return py::object(py::float_(0.0)); });
  py::handle zero_value = zero_value_once.get();
  Names& n = names();
  const Platform& p = platform();

  py::object env = get(self, n.env);
  py::object params = get(get(self, n.cfg), n.params);
  py::object robot_cfg = item(params, n_robot_cfg.handle());
  py::object reference_cfg = item(params, n_reference_cfg.handle());

  // Timing gate: 1.0 where the step counts, 0.0 elsewhere.
  py::object entity = item(get(env, n.scene), get(reference_cfg, n.name));
  py::object all_ones = get(self, n_all_ones);
  py::object threshold = param_or(params, n_threshold, minus_one);
  std::vector<PyObject*> gate_args = {env.ptr(), all_ones.ptr(), entity.ptr(), threshold.ptr(), Py_False};
  py::object gate = call_vector(py::handle(p.matching_reference_timing), gate_args, gate_kwnames.get());

  // The measure, with its keywords.
  std::vector<py::object> keyword_values;
  std::vector<PyObject*> args = {env.ptr(), robot_cfg.ptr(), reference_cfg.ptr()};
  for (size_t k = 0; k < m.spec->keywords.size(); ++k) {
    const KeywordSpec& spec = m.spec->keywords[k];
    py::handle fallback = spec.fallback ? Py_True : Py_False;
    keyword_values.push_back(m.params[k] ? param_or(params, *m.params[k], fallback)
                                         : py::reinterpret_borrow<py::object>(fallback));
    args.push_back(keyword_values.back().ptr());
  }
  py::object result = call_vector(py::handle(p.*(m.spec->measure)), args, m.measure_kwnames);
  if (m.spec->robot_joint_columns) {
    py::object ids = get(robot_cfg, n.joint_ids);
    if (!PySlice_Check(ids.ptr())) result = item(result, py::make_tuple(full_slice(), ids));
  }
  std::vector<py::object> values = per_step_values(m, result);

  // Everything read; now the writes.
  py::object admitted = steal(PyObject_RichCompare(gate.ptr(), zero.ptr(), Py_NE));
  std::vector<py::object> gated(values.size());
  auto gated_value = [&](int source) -> py::handle {
    if (!gated[source]) gated[source] = call(where.get(), admitted, values[source], zero_value);
    return gated[source];
  };
  for (const auto& a : m.accumulators) {
    switch (a->kind) {
      case Acc::Sum:
        vmethod(get(self, a->attr), n.add_, gated_value(a->source));
        break;
      case Acc::Current:
        set(self, a->attr, gated_value(a->source));
        break;
      case Acc::Max:
        set(self, a->attr, call(maximum.get(), get(self, a->attr), gated_value(a->source)));
        break;
    }
  }
  vmethod(get(self, n_count), n.add_, admitted);
}

void reset_idx(const Member& m, py::object self, py::object env_ids) {
  Names& n = names();
  static Lazy zero_value_once([] { return py::object(py::float_(0.0)); });
  py::handle zero_value = zero_value_once.get();
  static Lazy zero_once([] { return py::object(py::int_(0)); });
  py::handle zero = zero_once.get();
  py::object count = item(get(self, n_count), env_ids);
  for (const auto& a : m.accumulators) {
    if (a->kind == Acc::Current) continue;
    py::object rows = item(get(self, a->attr), env_ids);
    // A copy in any case: selected by a slice, the rows are a view of the buffer zeroed below.
    py::object episodic =
        a->kind == Acc::Sum ? steal(PyNumber_TrueDivide(rows.ptr(), count.ptr())) : vmethod(rows, n.clone);
    set(self, a->episodic, episodic);
  }
  for (const auto& a : m.accumulators) {
    if (a->kind != Acc::Current) set_item(get(self, a->attr), env_ids, zero_value);
  }
  set_item(get(self, n_count), env_ids, zero);
}

py::dict get_log(const Member& m, py::object self, py::object is_episode) {
  Names& n = names();
  py::dict log;
  if (truthy(is_episode)) {
    for (const auto& a : m.accumulators) {
      if (a->kind == Acc::Current) continue;
      py::object values = get(self, a->episodic);
      log[a->key.handle()] = a->kind == Acc::Sum ? host_number(vmethod(values, n.nanmean)) : max_or_nan(values);
    }
    return log;
  }
  py::object count = get(self, n_count);
  for (const auto& a : m.accumulators) {
    py::object values = get(self, a->attr);
    switch (a->kind) {
      case Acc::Sum:
        log[a->key.handle()] = host_number(vmethod(steal(PyNumber_TrueDivide(values.ptr(), count.ptr())), n.nanmean));
        break;
      case Acc::Current:
        log[a->key.handle()] = host_number(vmethod(values, n.nanmean));
        break;
      case Acc::Max:
        log[a->key.handle()] = max_or_nan(values);
        break;
    }
  }
  return log;
}

}  // namespace

py::object make_tracking_term(int index) {
  const Member& m = *make_member(members().at(static_cast<size_t>(index)));
  ClassBuilder b(kModule, m.spec->kind, {monitor_term_base()});
  ClassRef cls = b.ref();
  b.doc(m.spec->doc);
  b.method<"__init__(self, cfg, env)">(
      [&m, cls](py::object self, py::object cfg, py::object env) { construct(m, cls, self, cfg, env); },
      "Store the default robot and reference selectors where they are missing and create the accumulators.");
  b.method<"update(self, dt)">(
      [&m](py::object self, py::object /*dt*/) { update(m, self); },
      "Add this step's error to the accumulators of every environment the timing gate admits.");
  b.method<"reset_idx(self, env_ids)">(
      [&m](py::object self, py::object env_ids) { reset_idx(m, self, env_ids); },
      "Latch the episode mean and maximum of `env_ids` and start their accumulators again.");
  b.method<"get_log(self, is_episode=False)">(
      [&m](py::object self, py::object is_episode) { return get_log(m, self, is_episode); },
      "The step values over all environments, or the episode values of the latest reset.");
  return b.build();
}

}  // namespace orvo::watchlets
