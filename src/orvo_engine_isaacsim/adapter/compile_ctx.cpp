// The compile context every term builder receives during one compilation:
// the framework's, plus the translation of portable observation noise.
#include "adapter.hpp"

namespace orvo::adapter {
namespace {

py::object translate_noise(py::handle /*self*/, py::handle noise) {
  if (noise.is_none()) return py::none();  // nothing is imported on this path
  py::object gaussian = import_from("isaaclab.utils.noise", "GaussianNoiseCfg");
  py::object uniform = import_from("isaaclab.utils.noise", "UniformNoiseCfg");
  py::object kind = noise.attr("kind");
  if (text_is(kind, "uniform")) {
    py::object lo = noise.attr("lo");
    py::object hi = noise.attr("hi");
    return uniform(py::arg("n_min") = lo, py::arg("n_max") = hi, py::arg("operation") = noise.attr("operation"));
  }
  if (text_is(kind, "gaussian")) {
    // A Gaussian specification carries its mean in lo and its std in hi.
    py::object lo = noise.attr("lo");
    py::object hi = noise.attr("hi");
    return gaussian(py::arg("mean") = lo, py::arg("std") = hi, py::arg("operation") = noise.attr("operation"));
  }
  not_implemented("Isaac Sim has no noise model for kind " + quoted(kind) + ".");
}

}  // namespace

py::object make_compile_ctx() {
  // No fields and no constructor of its own: built with the base's keywords.
  ClassBuilder b(module_name(), "IsaacSimCompileCtx", {globals["CompileCtx"]});
  b.doc("The framework's compile context for engine \"isaacsim\", with the noise translation.");
  b.method<"noise(self, noise)">(
      &translate_noise,
      "Isaac Lab's uniform or Gaussian noise configuration for a portable noise specification, or None.");
  return b.build();
}

}  // namespace orvo::adapter
