// WatchbasisEntityCfg: a scene-entity selector that resolves joint and body
// names against the channels a motion reference declares, since a reference
// has no joints or bodies of its own.
#include "watchbasis.hpp"

namespace orvo::watchbasis {
namespace {

Name n_body_names("body_names");

// A type can offer both an index conversion and item access, as a tensor does; the second test
// sends those to the list conversion instead of wrapping them whole as one id.
bool single_index(py::handle ids) { return PyIndex_Check(ids.ptr()) && !PySequence_Check(ids.ptr()); }

// A partial slice is expanded over the declared channels so that the
// resolved ids are always a list the measures can iterate.
py::list slice_positions(py::handle ids, size_t count) {
  Py_ssize_t start = 0, stop = 0, step = 0;
  // Raises for a zero step or bounds that are not integers. Otherwise, with 6 declared channels,
  // slice(1, None, 2) becomes start 1, step 2, length 3, hence [1, 3, 5].
  if (PySlice_Unpack(ids.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
  Py_ssize_t length = PySlice_AdjustIndices(static_cast<Py_ssize_t>(count), &start, &stop, step);
  py::list positions;
  for (Py_ssize_t k = 0; k < length; ++k) positions.append(py::int_(start + k * step));
  return positions;
}

// Names take precedence: when present they determine the ids, and ids given alongside only serve
// as a cross-check. Without names, the ids are turned into names.
void resolve_pass(py::handle self, py::handle matcher, Name& names_field, Name& ids_field, const py::tuple& declared) {
  py::object names = get(self, names_field);
  py::object ids = get(self, ids_field);
  // A full slice counts as "no ids given", so it can never conflict with the names.
  bool all_ids = is_full_slice(ids);
  if (!names.is_none()) {
    static KwNames kw_preserve_order{"preserve_order"};
    auto [matched_ids, matched_names] =
        unpack<2>(call_kw(matcher, kw_preserve_order, names, declared, get(self, n_preserve_order)));
    py::list found(matched_ids);
    if (!all_ids) {
      py::list given = single_index(ids)          ? py::list(py::make_tuple(ids))
                       : PySlice_Check(ids.ptr()) ? slice_positions(ids, declared.size())
                                                  : py::list(ids);
      // List equality is order-sensitive: ids [2, 0] are refused when the names resolve to [0, 2],
      // although both select the same channels.
      if (!equal(given, found))
        value_error(std::string("Inconsistent monitor reference ") + names_field.text() + "/" + ids_field.text() + ".");
    }
    set(self, ids_field, found);
    set(self, names_field, matched_names);
    return;
  }
  // Neither field narrows the selection, so the full slice and the None names stay as they are.
  if (all_ids) return;
  py::object kept = ids;
  if (single_index(ids)) {
    kept = py::list(py::make_tuple(ids));
  } else if (PySlice_Check(ids.ptr())) {
    kept = slice_positions(ids, declared.size());
  }
  py::list picked;
  for (py::handle i : py::iter(kept)) picked.append(item(declared, i));
  set(self, names_field, picked);
  set(self, ids_field, kept);
}

py::object resolve(const ClassRef& cls, const Globals& ns, py::handle self, py::handle scene) {
  py::object entity = item(scene, get(self, n_name));
  py::object runtime = getattr_or_none(entity, n_runtime);
  // Not a motion reference (or one not initialised yet): an ordinary selector.
  if (runtime.is_none()) return cls.super(self).attr("resolve")(scene);
  py::tuple joints(get(get(runtime, n_ref), n_joints));
  py::tuple links(get(get(runtime, n_ref), n_links));
  // Fetched on each call, so replacing the module attribute takes effect at the next resolve.
  py::object matcher = ns["resolve_matching_names"];
  // Each pass writes its fields back on success, so an error in the body pass leaves the joint
  // fields already resolved.
  resolve_pass(self, matcher, n_joint_names, n_joint_ids, joints);
  resolve_pass(self, matcher, n_body_names, n_body_ids, links);
  return py::none();
}

}  // namespace

py::object make_entity_cfg_class(const Globals& ns, py::handle scene_entity_cfg) {
  ClassBuilder b(module_name(), "WatchbasisEntityCfg", {py::reinterpret_borrow<py::object>(scene_entity_cfg)});
  // Taken before the class is built, because resolve needs the class itself to reach the base
  // implementation through super.
  ClassRef cls = b.ref();
  b.method<"resolve(self, scene)">(
      [cls, ns](py::handle self, py::handle scene) { return resolve(cls, ns, self, scene); },
      "Resolve joint and body names and ids against a motion reference's declared joints and links; any other "
      "entity resolves as a plain SceneEntityCfg.");
  b.doc("Scene-entity selector that resolves joints and bodies against a motion reference's declared channels.");
  return b.build();
}

}  // namespace orvo::watchbasis
