// Runtime adapters of the implicit and delayed PD actuator models: they
// recognise the platform's actuator instances of their model and read the
// stiffness of the actuator's joints. Loads before the simulator boots: the
// platform's actuator classes are imported inside `matches`.
#include "orvo/support.hpp"

namespace orvo::jointpulse {
namespace {

enum class Model { implicit, delayed };

Model model_of(py::handle self) {
  py::object model = self.attr("model");
  if (text_is(model, "implicit")) return Model::implicit;
  if (text_is(model, "delayed")) return Model::delayed;
  runtime_error("unknown Isaac PD runtime model " + quoted(model));
}

bool matches(py::handle self, py::handle actuator) {
  py::object delayed_cls = import_from("isaaclab.actuators", "DelayedPDActuator");
  py::object implicit_cls = import_from("isaaclab.actuators", "ImplicitActuator");
  return orvo::isinstance(actuator, model_of(self) == Model::implicit ? implicit_cls : delayed_cls);
}

py::tuple stiffness_groups(py::handle self, py::handle /*env*/, py::handle asset, py::handle actuator) {
  py::object stiffness;
  if (model_of(self) == Model::implicit) {
    // The articulation's current stiffness, restricted to the actuator's joints.
    py::object columns = actuator.attr("joint_indices");
    py::tuple index = py::make_tuple(full_slice(), columns);
    stiffness = asset.attr("data").attr("joint_stiffness")[index];
  } else {
    stiffness = actuator.attr("stiffness");  // the actuator's own tensor: later writes show through
  }
  return py::make_tuple(py::make_tuple(actuator.attr("joint_indices"), stiffness));
}

}  // namespace
}  // namespace orvo::jointpulse

ORVO_MODULE(jointpulse, m) {
  using namespace orvo;
  ClassBuilder b(module_name(), "IsaacPdRuntimeAdapter", {});
  b.doc("The runtime side of one PD actuator model of this engine: \"implicit\" or \"delayed\".");
  b.annotate("model", builtin("str"));
  b.method<"matches(self, actuator: typing.Any) -> bool">(
      &jointpulse::matches, "Whether the actuator instance belongs to this adapter's model.");
  b.method<
      "stiffness_groups(self, env: typing.Any, asset: typing.Any, actuator: typing.Any) "
      "-> tuple[tuple[typing.Any, typing.Any], ...]">(&jointpulse::stiffness_groups,
                                                      "One (joint indices, stiffness) pair for the actuator's joints.");
  py::object cls =
      import_from("dataclasses", "dataclass")(py::arg("frozen") = true, py::arg("slots") = true)(b.build());
  m.attr("IsaacPdRuntimeAdapter") = cls;
  m.attr("IMPLICIT_PD_RUNTIME") = cls("implicit");
  m.attr("DELAYED_PD_RUNTIME") = cls("delayed");
  set_all(m, {"DELAYED_PD_RUNTIME", "IMPLICIT_PD_RUNTIME", "IsaacPdRuntimeAdapter"});
}
