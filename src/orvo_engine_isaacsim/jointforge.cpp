// PD actuation compiler: one compiled actuator group per state group of a
// portable actuation, its parameters keyed by the platform's actuator fields.
// Loads before the simulator boots: it imports only the framework's asset
// records.
#include "orvo/support.hpp"

namespace orvo::jointforge {
namespace {

// Turns an actuation spec into a tuple of compiled groups, refusing a spec that breaks the
// contract before or while the groups are built. Parameter names and the delay are checked first;
// then each state group gathers its selectors from the bindings and its values from the profiles
// those bindings name. One table of parameter names drives the compilation, the published mapping
// and the set of accepted names, so the three stay in step. The helpers read framework classes and
// functions through the module's namespace, which the module body must fill before compilation is
// called.
constexpr const char* kImplicitModel = "isaaclab.implicit_pd.v1";

// Profile parameter -> platform actuator field, in compilation order.
constexpr std::pair<const char*, const char*> kParameterNames[] = {
    {"effort_limit", "effort_limit_sim"},
    {"velocity_limit", "velocity_limit_sim"},
    {"stiffness", "stiffness"},
    {"damping", "damping"},
    {"armature", "armature"},
};
// Accepted in a profile, never compiled.
constexpr const char* kActionScale = "action_scale";

[[noreturn]] void contract_error(const std::string& message) {
  raise_platform("orvo_engine.assets", "NativeAssetContractError", message);
}

// Gathers all unsupported names of a profile before raising, so one error lists them together in
// sorted order: extra keys "foo" and "bar" are reported as bar, foo. Later profiles are not
// examined once one fails.
void validate_profile_parameter_names(const Globals& mod, py::handle spec) {
  py::object allowed = mod["_PROFILE_PARAMETER_NAMES"];
  for (py::handle profile : spec.attr("profiles")) {
    py::list unsupported;
    for (py::handle name : profile.attr("parameters")) {
      if (!contains(allowed, name)) unsupported.append(name);
    }
    if (py::len(unsupported) != 0) {
      contract_error("Isaac actuator profile " + quoted(profile.attr("name")) + " has unsupported parameters " +
                     quoted(builtin("sorted")(unsupported)));
    }
  }
}

// The lookup returns a new reference, which the returned object takes over. Going through the
// generic item protocol lets any mapping serve as the parameters, not just a dict.
py::object native_value(py::handle parameters, py::handle field, py::handle profile_name) {
  PyObject* value = PyObject_GetItem(parameters.ptr(), field.ptr());
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  // Only a missing key becomes a contract error; any other exception raised by the mapping reaches
  // the caller unchanged.
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();  // the absent key is reported as the contract error, unchained
  contract_error("Isaac actuator profile " + quoted(profile_name) + " is missing " + quoted(field));
}

// Every selector's value of one profile parameter in one state group: the
// value itself when they all agree, else a selector -> value mapping.
py::object group_parameter(py::handle spec, py::handle state_group, py::handle field) {
  // Indexed by name so that bindings can find their profile; if two profiles share a name, the
  // later one wins.
  py::dict profiles;
  for (py::handle profile : spec.attr("profiles")) profiles[profile.attr("name")] = profile;
  std::vector<std::pair<py::object, py::object>> entries;
  for (py::handle binding : spec.attr("bindings")) {
    if (!equal(binding.attr("state_group"), state_group)) continue;
    py::object profile_name = binding.attr("profile");
    for (py::handle selector : binding.attr("selectors")) {
      // Returns a borrowed reference that the profiles dict keeps alive, and tells an absent name
      // apart from a failed hash or comparison, which the next check rethrows.
      PyObject* profile = PyDict_GetItemWithError(profiles.ptr(), profile_name.ptr());
      if (profile == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        contract_error("Isaac actuator profile " + quoted(profile_name) + " is not defined");
      }
      py::object parameters = py::handle(profile).attr("parameters");
      entries.emplace_back(py::reinterpret_borrow<py::object>(selector), native_value(parameters, field, profile_name));
    }
  }
  // Guards the front() call below and means a state group must have at least one selector bound to
  // it.
  if (entries.empty()) {
    contract_error("Isaac actuator state group " + quoted(state_group) + " has no bound selectors");
  }
  // For stiffness values 20, 20 the result is plain 20; for 20, 20, 25 the third comparison fails
  // and the result maps the three selectors to 20, 20 and 25.
  const py::object& first = entries.front().second;
  bool uniform = true;
  // The later value's own ==, never identity: one NaN object shared by two
  // selectors is two unequal values, as the host compares them.
  for (size_t i = 1; i < entries.size() && uniform; ++i) uniform = value_equal(entries[i].second, first);
  if (uniform) return first;
  py::dict per_selector;  // a repeated selector keeps its first place and its last value
  for (const auto& [selector, value] : entries) per_selector[selector] = value;
  return per_selector;
}

// Converting to a tuple first makes a list [0, 0] count as zero, since a list never equals a
// tuple. (0.0, 0.0) counts too, while (0, 4) does not.
bool is_zero_delay(py::handle delay) {
  // Compared as a pair, whatever sequence type carries it.
  return equal(steal(PySequence_Tuple(delay.ptr())), py::make_tuple(0, 0));
}

py::tuple compile_pd_actuation(const Globals& mod, py::handle spec, py::handle joint_names) {
  py::object names = steal(PySequence_Tuple(joint_names.ptr()));
  // The result is not used: the groups below carry the selectors as the bindings write them, not
  // resolved joints. The joint names serve this call alone.
  mod["resolve_actuator_bindings"](spec, names);
  validate_profile_parameter_names(mod, spec);
  py::object model_id = spec.attr("model_id");
  // Checked once before any group is built, as the delay belongs to the whole spec. An implicit
  // spec with (0, 0) passes and one with (0, 4) is refused; other model ids skip the check.
  if (text_is(model_id, kImplicitModel) && !is_zero_delay(spec.attr("delay"))) {
    contract_error("Isaac implicit PD actuator profiles do not support non-zero delay");
  }
  py::object group_cls = mod["CompiledActuatorGroup"];
  py::list groups;
  // The outer loop fixes the order of the result, while selectors within a group follow binding
  // order and then their order inside the binding.
  for (py::handle state_group : spec.attr("state_groups")) {
    py::list selectors;
    for (py::handle binding : spec.attr("bindings")) {
      if (!equal(binding.attr("state_group"), state_group)) continue;
      for (py::handle selector : binding.attr("selectors")) selectors.append(selector);
    }
    py::dict parameters;
    // A state group without bindings fails here on the first field, so no group is created with an
    // empty selector tuple.
    for (const auto& [profile_field, isaac_field] : kParameterNames) {
      parameters[isaac_field] = group_parameter(spec, state_group, py::str(profile_field));
    }
    // The same value goes under both keys, so this has to follow the loop that compiles it. When
    // selectors disagree, both keys share one mapping object, and changing it through one key
    // shows under the other.
    parameters["effort_limit"] = parameters["effort_limit_sim"];
    py::object delay = spec.attr("delay");
    // A delay of (0, 4) adds min_delay 0 and max_delay 4; with (0, 0) both keys are left out
    // rather than set to zero.
    if (!is_zero_delay(delay)) {
      parameters["min_delay"] = delay[py::int_(0)];
      parameters["max_delay"] = delay[py::int_(1)];
    }
    groups.append(group_cls(py::arg("name") = state_group, py::arg("model_id") = spec.attr("model_id"),
                            py::arg("selectors") = py::tuple(selectors), py::arg("parameters") = parameters));
  }
  return py::tuple(groups);
}

}  // namespace
}  // namespace orvo::jointforge

ORVO_MODULE(jointforge, m) {
  using namespace orvo;
  // The compiler looks up CompiledActuatorGroup and resolve_actuator_bindings as attributes of
  // this module on each call, so replacing the attribute changes what it uses.
  for (const char* name :
       {"ActuationSpec", "CompiledActuatorGroup", "NativeAssetContractError", "resolve_actuator_bindings"}) {
    m.attr(name) = import_from("orvo_engine.assets", name);
  }
  py::dict parameter_names;
  py::list profile_names;
  // A row added to the table is accepted, published and compiled at once, but it also becomes
  // required: a bound profile lacking it raises the contract error.
  for (const auto& [profile_field, isaac_field] : jointforge::kParameterNames) {
    parameter_names[profile_field] = isaac_field;
    profile_names.append(profile_field);
  }
  profile_names.append(jointforge::kActionScale);
  // A read-only view, so importers cannot alter the mapping; changing it would not affect
  // compilation, which reads the C++ table. The accepted names below, by contrast, are read back
  // from the module during validation.
  m.attr("_ISAAC_PARAMETER_NAMES") = import_from("types", "MappingProxyType")(parameter_names);
  m.attr("_PROFILE_PARAMETER_NAMES") = py::frozenset(profile_names);

  Globals mod(m);
  def<"compile_pd_actuation(spec: orvo_engine.assets.ActuationSpec, joint_names: tuple[str, ...]) "
      "-> tuple[orvo_engine.assets.CompiledActuatorGroup, ...]">(
      m,
      [mod](py::object spec, py::object joint_names) {
        return jointforge::compile_pd_actuation(mod, spec, joint_names);
      },
      "Compile a portable PD actuation into one actuator group per state group, in state-group order.");
  def<"_validate_profile_parameter_names(spec: orvo_engine.assets.ActuationSpec) -> None">(
      m, [mod](py::object spec) { jointforge::validate_profile_parameter_names(mod, spec); },
      "Refuse the first profile that carries a parameter this engine does not compile.");
  def<"_native_value(profile_parameters: collections.abc.Mapping[str, typing.Any], field: str, *, "
      "profile_name: str) -> typing.Any">(
      m, &jointforge::native_value,
      "A profile's value of one parameter; a missing parameter breaks the actuation contract.");
  def<"_group_parameter(spec: orvo_engine.assets.ActuationSpec, state_group: str, field: str) -> typing.Any">(
      m, &jointforge::group_parameter,
      "One parameter of a state group: a single value when every selector agrees, else a value per selector.");

  // The underscore helpers stay reachable as attributes but are not listed as public names.
  set_all(m, {"compile_pd_actuation"});
}
