// Monitor reference readers: compare the simulated robot with the frame a
// motion reference aims at. Imported after boot; imports the platform at load.
#include "watchbasis.hpp"

namespace orvo::watchbasis {

py::handle full_slice() {
  static PyObject* s = py::slice(py::none(), py::none(), py::none()).release().ptr();
  return s;
}

py::handle int_value(long v) {
  // Small ints are shared by the interpreter; this only avoids re-boxing.
  static PyObject* cache[8] = {};
  if (v >= -1 && v < 7) {
    PyObject*& slot = cache[v + 1];
    if (slot == nullptr) slot = PyLong_FromLong(v);
    if (slot == nullptr) throw py::error_already_set();
    return slot;
  }
  runtime_error("int_value out of range");
}

bool is_full_slice(py::handle ids) {
  if (!PySlice_Check(ids.ptr())) return false;
  int r = PyObject_RichCompareBool(ids.ptr(), full_slice().ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object define_function(py::module_& m, const char* name, py::cpp_function fn, const std::vector<Param>& params,
                           std::string_view doc) {
  py::object f = native_function(std::move(fn), kModule, name);
  py::object inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
  py::list parameters;
  for (const Param& p : params) {
    if (p.default_value)
      parameters.append(parameter(p.name, kind, py::arg("default") = p.default_value));
    else
      parameters.append(parameter(p.name, kind));
  }
  f.attr("__signature__") = inspect.attr("Signature")(parameters);
  f.attr("__doc__") = py::str(std::string(doc));
  m.attr(name) = f;
  return f;
}

namespace {

void define_correspondence(py::module_& m) {
  SignatureScope scope;
  scope.disable_function_signatures();
  define_function(m, "_joint_values_in_native_order",
                  py::cpp_function(
                      [](py::object asset, py::object reference, py::object values, py::object asset_cfg) {
                        return joint_values_in_native_order(asset, reference, values, asset_cfg);
                      },
                      py::name("_joint_values_in_native_order"), py::arg("asset"), py::arg("reference"),
                      py::arg("values"), py::arg("asset_cfg")),
                  {{"asset", {}}, {"reference", {}}, {"values", {}}, {"asset_cfg", {}}},
                  "Reference joint values (last axis in the reference's order) in the robot's joint order; the "
                  "permutation is cached on the robot selector.");
  define_function(
      m, "_joint_selection",
      py::cpp_function([](py::object asset, py::object reference,
                          py::object reference_cfg) { return joint_selection(asset, reference, reference_cfg); },
                       py::name("_joint_selection"), py::arg("asset"), py::arg("reference"), py::arg("reference_cfg")),
      {{"asset", {}}, {"reference", {}}, {"reference_cfg", {}}},
      "Robot joint indices of the reference joints the selector picks, or the full slice.");
  define_function(m, "_link_names",
                  py::cpp_function([](py::object reference) { return link_names(reference); }, py::name("_link_names"),
                                   py::arg("reference")),
                  {{"reference", {}}}, "Names of the reference's link channels, in the order of its link data.");
}

}  // namespace
}  // namespace orvo::watchbasis

ORVO_MODULE(watchbasis, m) {
  using namespace orvo;
  using namespace orvo::watchbasis;
  m.doc() =
      "Monitor reference readers: the reference-aware selector, reader preparation, the timing gate and the "
      "robot-to-reference distance measures.";
  m.attr("torch") = import("torch");
  py::object scene_entity_cfg = import_from("isaaclab.managers", "SceneEntityCfg");
  m.attr("SceneEntityCfg") = scene_entity_cfg;
  m.attr("resolve_matching_names") = import_from("isaaclab.utils.string", "resolve_matching_names");
  m.attr("math_utils") = import("isaaclab.utils.math");

  m.attr("WatchbasisEntityCfg") = make_entity_cfg_class(m.attr("__dict__"), scene_entity_cfg);
  define_readers(m);
  define_correspondence(m);
  define_measures(m, scene_entity_cfg);
}
