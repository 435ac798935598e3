// Event terms of the "isaacsim" engine: the registry fill, the builders that
// turn portable events into the platform's event configurations, and the
// backend's own event functions.
//
// Loads before the simulator boots: at load it needs only the portable
// capability constants and the framework's registry type. Every platform name
// is looked up inside the function that uses it, each time it runs.
#include "events.hpp"
#include "jostlekit.hpp"

namespace orvo::jostlekit {

py::object global(const py::dict& ns, const char* name) {
  PyObject* value = PyDict_GetItemWithError(ns.ptr(), py::str(name).ptr());  // borrowed
  if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
  if (PyErr_Occurred()) throw py::error_already_set();
  raise(PyExc_NameError, "name " + quoted(std::string_view(name)) + " is not defined");
}

py::dict copy_mapping(py::handle value) {
  PyObject* copy = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr());
  if (copy == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(copy);
}

}  // namespace orvo::jostlekit

ORVO_MODULE(jostlekit, m) {
  using namespace orvo;
  for (const char* name : {"BODY_MASS_PROPERTIES", "DR_RESTITUTION", "DR_SLIDING_FRICTION", "EXTERNAL_WRENCH",
                           "JOINT_STATE", "ROOT_STATE", "ROOT_VELOCITY_WRITE"}) {
    m.attr(name) = import_from("orvo_api.spec.capability", name);
  }
  m.attr("TermRegistry") = import_from("orvo_engine.registry", "TermRegistry");

  jostlekit::def_builders(m);
  jostlekit::def_friction(m);
  jostlekit::def_registration(m);
  jostlekit::def_event_functions(m);
}
