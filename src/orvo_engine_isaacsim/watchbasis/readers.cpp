// Reader preparation: proving a motion reference full-channel once, so that
// the measures may do without masks it does not carry.
#include "watchbasis.hpp"

namespace orvo::watchbasis {
namespace {

Name n_params("params"), n_values("values"), n_dataset_kind("dataset_kind"), n_clips("clips"),
    n_link_names("link_names");
Name n_full_channel("_main_monitor_full_channel_masks");

// An absent record, or one holding a false value, means "not proven".
bool is_proven(py::handle entity) {
  py::object record = getattr_or_none(entity, n_full_channel);
  return !record.is_none() && truthy(record);
}

// Compared as tuples: a clip may carry its channel names as a list.
bool same_channels(py::handle carried, py::handle declared) {
  return equal(py::tuple(py::reinterpret_borrow<py::object>(carried)),
               py::tuple(py::reinterpret_borrow<py::object>(declared)));
}

bool accepted_kind(py::handle kind) {
  // "retargetted" is the framework's own spelling of the kind.
  return text_is(kind, "retargetted") || text_is(kind, "terrain");
}

void prove_full_channel(py::handle entity, py::handle runtime) {
  if (!accepted_kind(get(get(runtime, n_ref), n_dataset_kind)))
    value_error("Main monitor mask defaults require a complete retargeted motion dataset.");
  for (py::handle clip : py::iter(get(runtime, n_clips))) {
    if (!same_channels(get(clip, n_joint_names), get(get(runtime, n_ref), n_joints)) ||
        !same_channels(get(clip, n_link_names), get(get(runtime, n_ref), n_links)))
      value_error("Monitor reference is missing declared joint/link channels.");
  }
  set(entity, n_full_channel, Py_True);
}

}  // namespace

bool has_mask(py::handle reference, py::handle data, py::handle mask) {
  py::object value = get_if_present(data, mask.ptr());
  if (value && !value.is_none()) return true;
  if (is_proven(reference)) return false;
  attribute_error("Monitor reference has no represented " + str(mask) + " or proven full-channel mask contract.");
}

void prepare_reference_readers(py::handle scene_entity_cfg, py::handle env, py::handle term_cfg) {
  py::object values = call_method(get(term_cfg, n_params), n_values);
  for (py::handle value : py::iter(values)) {
    if (!orvo::isinstance(value, scene_entity_cfg)) continue;
    py::object entity = item(get(env, n_scene), get(value, n_name));
    py::object runtime = getattr_or_none(entity, n_runtime);
    if (runtime.is_none() || is_proven(entity)) continue;
    prove_full_channel(entity, runtime);
  }
}

void define_readers(py::module_& m, const Globals& ns) {
  def<"prepare_reference_readers(env, term_cfg)">(
      m,
      [ns](py::handle env, py::handle term_cfg) {
        // Looked up at call time, as a module global would be.
        prepare_reference_readers(ns["SceneEntityCfg"], env, term_cfg);
      },
      "Prove every motion reference named by the term's selectors to carry all its declared joint and link channels "
      "in every clip, and record that on the reference.");
  def<"_has_mask(reference, name)">(
      m, [](py::handle reference, py::handle name) { return has_mask(reference, get(reference, n_data), name); },
      "True when the reference's data carries the named mask, false when it carries none but is proven "
      "full-channel; otherwise an AttributeError.");
}

}  // namespace orvo::watchbasis
