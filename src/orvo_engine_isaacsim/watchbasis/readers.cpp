// Reader preparation: proving a motion reference full-channel once, so that
// the measures may do without masks it does not carry.
#include "watchbasis.hpp"

namespace orvo::watchbasis {
namespace {

Name n_scene("scene"), n_name("name"), n_params("params"), n_values("values"), n_data("data");
Name n_runtime("_runtime"), n_ref("ref"), n_dataset_kind("dataset_kind"), n_clips("clips");
Name n_joints("joints"), n_links("links"), n_joint_names("joint_names"), n_link_names("link_names");
Name n_full_channel("_main_monitor_full_channel_masks");

// An absent record, or one holding a false value, means "not proven".
bool is_proven(py::handle entity) {
  py::object record = get_or_none(entity, n_full_channel);
  return !record.is_none() && truthy(record);
}

bool same_channels(py::handle carried, py::handle declared) {
  py::tuple a(py::reinterpret_borrow<py::object>(carried));
  py::tuple b(py::reinterpret_borrow<py::object>(declared));
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool accepted_kind(py::handle kind) {
  // "retargetted" is the framework's own spelling of the kind.
  for (const char* accepted : {"retargetted", "terrain"}) {
    int r = PyObject_RichCompareBool(kind.ptr(), py::str(accepted).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    if (r == 1) return true;
  }
  return false;
}

void prove_full_channel(py::handle entity, py::handle runtime) {
  if (!accepted_kind(get(get(runtime, n_ref), n_dataset_kind)))
    value_error("Main monitor mask defaults require a complete retargeted motion dataset.");
  for (py::handle clip : py::iter(get(runtime, n_clips))) {
    if (!same_channels(get(clip, n_joint_names), get(get(runtime, n_ref), n_joints)) ||
        !same_channels(get(clip, n_link_names), get(get(runtime, n_ref), n_links)))
      value_error("Monitor reference is missing declared joint/link channels.");
  }
  if (PyObject_SetAttr(entity.ptr(), n_full_channel.get(), Py_True) < 0) throw py::error_already_set();
}

}  // namespace

bool has_mask(py::handle reference, py::handle data, py::handle mask) {
  PyObject* value = PyObject_GetAttr(data.ptr(), mask.ptr());
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  } else {
    bool present = value != Py_None;
    Py_DECREF(value);
    if (present) return true;
  }
  if (is_proven(reference)) return false;
  attribute_error("Monitor reference has no represented " + str(mask) + " or proven full-channel mask contract.");
}

void prepare_reference_readers(py::handle scene_entity_cfg, py::handle env, py::handle term_cfg) {
  py::object values = vmethod(get(term_cfg, n_params), n_values);
  for (py::handle value : py::iter(values)) {
    if (!orvo::isinstance(value, scene_entity_cfg)) continue;
    py::object entity = item(get(env, n_scene), get(value, n_name));
    py::object runtime = get_or_none(entity, n_runtime);
    if (runtime.is_none() || is_proven(entity)) continue;
    prove_full_channel(entity, runtime);
  }
}

void define_readers(py::module_& m) {
  py::dict ns = m.attr("__dict__");
  SignatureScope scope;
  scope.disable_function_signatures();
  define_function(m, "prepare_reference_readers",
                  py::cpp_function(
                      [ns](py::object env, py::object term_cfg) {
                        // Looked up at call time, as a module global would be.
                        prepare_reference_readers(ns["SceneEntityCfg"], env, term_cfg);
                      },
                      py::name("prepare_reference_readers"), py::arg("env"), py::arg("term_cfg")),
                  {{"env", {}}, {"term_cfg", {}}},
                  "Prove every motion reference named by the term's selectors to carry all its declared joint and link "
                  "channels in every clip, and record that on the reference.");
  define_function(m, "_has_mask",
                  py::cpp_function([](py::object reference,
                                      py::object name) { return has_mask(reference, get(reference, n_data), name); },
                                   py::name("_has_mask"), py::arg("reference"), py::arg("name")),
                  {{"reference", {}}, {"name", {}}},
                  "True when the reference's data carries the named mask, false when it carries none but is proven "
                  "full-channel; otherwise an AttributeError.");
}

}  // namespace orvo::watchbasis
