// The snapshot provider: module tables, the class, capture and restore.
//
// `restore` runs every check of every subtree before its first write, so a
// rejected tree leaves the environment exactly as it was. Nothing is caught or
// wrapped: errors of the scene, the views and the framework reach the caller.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lifecycle.hpp"
#include "orvo/interrupt.hpp"

namespace orvo::lifecycle {

bool is_mapping(py::handle value) {
  static Cached mapping_type("collections.abc", "Mapping");
  // The trees' own nodes answer without the abstract class's check: dictionaries are mappings, and
  // exact tensors are none.
  if (PyDict_Check(value.ptr())) return true;
  if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(tensor_type().ptr())) return false;
  return orvo::isinstance(value, mapping_type);
}

py::list mapping_keys(py::handle mapping) {
  if (PyDict_CheckExact(mapping.ptr())) return steal(PyDict_Keys(mapping.ptr()));
  py::list keys;
  for (py::handle key : py::iter(mapping)) keys.append(key);
  return keys;
}

bool same_key_set(py::handle a, py::handle b) {
  if (PyDict_CheckExact(a.ptr()) && PyDict_CheckExact(b.ptr())) {
    // Keys are unique, so equal sizes and every key of one in the other make equal sets.
    if (PyDict_GET_SIZE(a.ptr()) != PyDict_GET_SIZE(b.ptr())) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a.ptr(), &pos, &key, &value)) {
      py::object held = py::reinterpret_borrow<py::object>(key);  // a key's __eq__ may change `a`
      if (!contains(b, held)) return false;
    }
    return true;
  }
  return equal(steal(PySet_New(a.ptr())), steal(PySet_New(b.ptr())));
}

py::object env_of(py::handle self) {
  static Name n_env("env");
  return get(self, n_env);
}

namespace {

constexpr const char* kSnapshotModule = "orvo_engine.lifecycle.snapshot";

}  // namespace

void snapshot_error(const std::string& message) { raise_platform(kSnapshotModule, "SnapshotError", message); }

void snapshot_error_from(const std::string& message, py::error_already_set& cause) {
  raise_platform(kSnapshotModule, "SnapshotError", message, cause);
}

namespace {

constexpr const char* kTreeKeys[] = {"native_properties", "scene", "environment", "components", "rng"};

std::string list_literal(std::vector<std::string> keys) {
  // Code-point order: UTF-8 byte order is the same.
  std::sort(keys.begin(), keys.end());
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += "'" + keys[i] + "'";
  }
  return out + "]";
}

void check_tree_keys(py::handle state) {
  py::list keys = mapping_keys(state);
  // Mapping keys are unique, so five known text keys are exactly the expected set.
  bool fits = keys.size() == std::size(kTreeKeys);
  for (size_t i = 0; fits && i < keys.size(); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.ptr(), i);
    fits =
        std::any_of(std::begin(kTreeKeys), std::end(kTreeKeys), [&](const char* name) { return text_is(key, name); });
  }
  if (fits) return;
  std::vector<std::string> texts;
  for (py::handle key : keys) texts.push_back(str(key));
  snapshot_error("Isaac snapshot fields are " + list_literal(texts) + ", expected " +
                 list_literal(std::vector<std::string>(std::begin(kTreeKeys), std::end(kTreeKeys))) + ".");
}

// The framework's state-tree helpers, looked up per call on their module (tests stand in for them).
py::object state_tree(Name& name) {
  static Lazy module([] { return import("orvo_engine.lifecycle.state_tree"); });
  return get(module, name);
}

Name n_native_properties("native_properties"), n_scene_key("scene"), n_environment("environment"),
    n_components("components"), n_rng("rng");

}  // namespace

py::dict capture(py::handle self) {
  static Name n_capture_native("_capture_native_properties"), n_scene("scene"), n_get_state("get_state"),
      n_capture_environment("_capture_environment"), n_component_roots("_component_roots"),
      n_capture_state_tree("capture_state_tree");
  static KwNames kw_relative{"is_relative"};
  py::object env = env_of(self);
  py::object native = call_method(self, n_capture_native);
  // Stored without a copy: the scene hands out fresh tensors.
  py::object scene = call_method_kw(get(env, n_scene), n_get_state, kw_relative, py::handle(Py_False));
  py::object environment = call_method(self, n_capture_environment);
  py::object roots = call_method(self, n_component_roots);
  py::object components = call(state_tree(n_capture_state_tree), roots);
  py::object rng = capture_rng();
  py::dict tree;
  set_item(tree, n_native_properties, native);
  set_item(tree, n_scene_key, scene);
  set_item(tree, n_environment, environment);
  set_item(tree, n_components, components);
  set_item(tree, n_rng, rng);
  return tree;
}

void restore(py::handle self, py::handle state) {
  static Name n_capture_native("_capture_native_properties"), n_scene("scene"), n_get_state("get_state"),
      n_validate_environment("_validate_environment"), n_component_roots("_component_roots"),
      n_validate_state_tree("validate_state_tree"), n_restore_native("_restore_native_properties"), n_device("device"),
      n_reset_to("reset_to"), n_restore_environment("_restore_environment"), n_restore_state_tree("restore_state_tree"),
      n_write_targets("_write_restored_articulation_targets"), n_sim("sim"), n_forward("forward"),
      n_lifecycle("lifecycle"), n_before_restore_writes("before_restore_writes"),
      n_after_restore_writes("after_restore_writes");
  static KwNames kw_relative{"is_relative"};
  py::handle no = Py_False;
  // ---- check phase: reads only ----
  check_tree_keys(state);
  py::object env = env_of(self);
  // One read serves as the template of the check and the comparison base of the write.
  py::object current = call_method(self, n_capture_native);
  py::object native_state = item(state, n_native_properties);
  validate_tensor_tree(current, native_state, "native_properties");
  py::object scene = get(env, n_scene);
  py::object live_scene = call_method_kw(scene, n_get_state, kw_relative, no);
  py::object scene_state = item(state, n_scene_key);
  validate_tensor_tree(live_scene, scene_state, "scene");
  py::object environment = item(state, n_environment);
  if (!is_mapping(environment)) snapshot_error("Isaac environment snapshot is malformed.");
  call_method(self, n_validate_environment, environment);
  py::object components = item(state, n_components);
  if (!is_mapping(components)) snapshot_error("Isaac component snapshot is malformed.");
  py::object roots = call_method(self, n_component_roots);
  call(state_tree(n_validate_state_tree), roots, components);
  py::object rng = item(state, n_rng);
  validate_rng(rng);

  // A lifecycle service that offers before_restore_writes and after_restore_writes (not every framework's
  // does: looked up, never required) is told before the first write and after the last, and marks the
  // environment in between, so that nothing steps or captures what a write cut short by an error leaves.
  // One that offers only one of the two is told nothing: a mark never cleared would refuse every step.
  py::object lifecycle = getattr_or_none(env, n_lifecycle);
  py::object before_writes = get_if_present(lifecycle, n_before_restore_writes);
  py::object after_writes = get_if_present(lifecycle, n_after_restore_writes);
  const bool told = before_writes && after_writes;

  // ---- write phase: a failure here is not undone ----
  // A Ctrl-C never cuts it in two: on the main thread a SIGINT waits until the last write is done and the
  // service told, then reaches the program's handler, so it leaves the snapshot, whichever framework called.
  // The hold begins here, not with the restore: the checks write nothing, so a SIGINT during them ends the
  // restore at once with the environment as it was, and one that lands after them is raised as the hold
  // begins, before the first write. Other threads are never interrupted.
  HeldInterrupt held;
  if (told) call(before_writes);
  call_method(self, n_restore_native, native_state, current);
  py::object moved = move_tensors(scene_state, get(env, n_device));
  call_method_kw(scene, n_reset_to, kw_relative, moved, no);
  call_method(self, n_restore_environment, environment);
  call(state_tree(n_restore_state_tree), roots, components);
  call_method(self, n_write_targets);
  call_method(get(env, n_sim), n_forward);
  // Last: nothing after this may draw from the generators.
  restore_rng(rng);
  if (told) call(after_writes);
  held.release();
}

}  // namespace orvo::lifecycle

ORVO_MODULE(lifecycle, m) {
  using namespace orvo;
  using namespace orvo::lifecycle;
  // What the provider needs at load; names are looked up again per call.
  for (const char* name : {"random", "numpy", "torch", "collections.abc"}) import(name);
  import_from("orvo_engine.lifecycle.snapshot", "SnapshotError");
  for (const char* name : {"capture_state_tree", "restore_state_tree", "validate_state_tree"}) {
    import_from("orvo_engine.lifecycle.state_tree", name);
  }

  m.attr("_ENV_TENSORS") = interned_names(kEnvTensors);
  m.attr("_ENV_SCALARS") = interned_names(kEnvScalars);
  m.attr("_MANAGERS") = interned_names(kManagers);
  m.attr("_BODY_PROPERTIES") = interned_names(kBodyProperties);
  m.attr("_SHAPE_PROPERTIES") = steal(PyFrozenSet_New(interned_names(kShapeProperties).ptr()));
  m.attr("_JOINT_PROPERTIES") = interned_names(kJointProperties);

  def<"_validate_tensor_tree(expected, state, path)">(
      m,
      [](py::object expected, py::object state, py::object path) { validate_tensor_tree(expected, state, str(path)); },
      "Raise SnapshotError at the first place where `state` differs from `expected` in structure, "
      "tensor shape or dtype; reads no tensor values.");

  ClassBuilder b(module_name(), "IsaacSimSnapshotProvider", {});
  b.doc("Captures, checks and restores the complete state of one manager-based environment.");
  b.attr("provider_id", py::str("isaacsim/manager-based-env"));
  b.attr("provider_version", py::int_(10));
  b.method<"__init__(self, env)">([](py::object self, py::object env) { self.attr("env") = env; },
                                  "Bind the provider to `env`; reads nothing of it.");
  b.method<"capture(self)">(&capture,
                            "The environment's state tree: native_properties, scene, environment, components, rng.");
  b.method<"restore(self, state)">(&restore, "Check the whole tree against the live environment, then write it back.");
  b.method<"_write_restored_articulation_targets(self)">(
      &write_restored_articulation_targets,
      "Hand the restored joint targets and composed wrenches to the physics views.");
  b.method<"_native_property_views(self)">(&native_property_views,
                                           "Physics views of the scene's articulations and rigid objects.");
  b.method<"_capture_native_properties(self)">(&capture_native_properties,
                                               "Copies of every readable and writable view property.");
  b.method<"_restore_native_properties(self, state, current)">(
      &restore_native_properties, "Write back the properties whose snapshot values differ from `current`.");
  b.method<"_capture_environment(self)">(&capture_environment, "Copies of the episode buffers and the step counters.");
  b.method<"_validate_environment(self, state)">(&validate_environment,
                                                 "Check an environment entry against the live buffers.");
  b.method<"_restore_environment(self, state)">(&restore_environment,
                                                "Write an environment entry back, tensors in place.");
  b.method<"_component_roots(self)">(
      &component_roots, "Managers, sensors, assets and terrain tensors handed to the framework's state-tree helpers.");
  m.attr("IsaacSimSnapshotProvider") = b.build();

  def<"_capture_rng()">(m, &capture_rng, "States of the interpreter's, NumPy's and the tensor library's generators.");
  def<"_restore_rng(state)">(m, &restore_rng, "Validate a generator record, then set every generator from it.");
  def<"_validate_rng(state)">(m, &validate_rng,
                              "Raise SnapshotError unless the generator record can be restored here.");
  def<"_move_tensors(value, device)">(
      m, &move_tensors,
      "A copy of `value` with every tensor moved to `device` (mappings, tuples and lists rebuilt plain).");

  set_all(m, {"IsaacSimSnapshotProvider"});
}
