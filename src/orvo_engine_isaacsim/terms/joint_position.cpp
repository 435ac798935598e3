// The "joint_position" action: the portable action term becomes the
// configuration of the package's randomly delayed joint-position action.
#include <utility>

#include "terms.hpp"

namespace orvo::terms {

py::object make_joint_position(const Globals& ns, const std::string& actions) {
  return function<"_joint_position(spec, ctx)">(
      module_name(),
      [ns, actions](py::object spec, py::object ctx) {
        // The actions module imports the platform when it loads, so it is
        // reached only here, after boot.
        py::object cfg_class = import_from(actions.c_str(), "RandomlyDelayedJointPositionActionCfg");
        py::object target = ns["joint_position_target"](spec, ctx);
        py::object entity = ctx.attr("entity")(target);
        py::object params = ctx.attr("params")(spec);
        auto [min_lag, max_lag] = unpack<2>(params.attr("get")("delay_range", py::make_tuple(0, 0)));

        py::object asset_name = entity.attr("name");
        // Always a list of its own: the configuration never shares the selector's sequence.
        py::object joint_names = steal(PySequence_List(py::object(entity.attr("joint_names")).ptr()));
        py::object preserve_order = target.attr("preserve_order");
        py::object scale = params[py::str("scale")];
        py::object offset = params.attr("get")("offset", 0.0);
        py::object clip = params.attr("get")("clip", py::none());
        py::object use_default_offset = params[py::str("use_default_offset")];
        return cfg_class(py::arg("asset_name") = asset_name, py::arg("joint_names") = joint_names,
                         py::arg("preserve_order") = preserve_order, py::arg("scale") = scale,
                         py::arg("offset") = offset, py::arg("clip") = clip,
                         py::arg("use_default_offset") = use_default_offset, py::arg("delay_min_lag") = min_lag,
                         py::arg("delay_max_lag") = max_lag);
      },
      "Builder of the action \"joint_position\".");
}

}  // namespace orvo::terms
