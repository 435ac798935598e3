// GrainyscanCfg: the ray-caster camera configuration with the noisy-camera
// settings; its sensor class is Grainyscan.
#include "orvo/support.hpp"

namespace orvo::grainyscan_cfg {
namespace {

constexpr const char* kModule = "orvo_engine_isaacsim.sensors.grainyeye.grainyscan_cfg";

py::object make_cfg() {
  py::object configclass = import_from("isaaclab.utils", "configclass");
  py::object mixin = import_from("orvo_engine_isaacsim.sensors.grainyeye.grainyeye_cfg", "GrainyeyeCfgMixin");
  py::object base = import_from("isaaclab.sensors", "RayCasterCameraCfg");
  py::object camera = import_from("orvo_engine_isaacsim.sensors.grainyeye.grainyscan", "Grainyscan");
  ClassBuilder b(kModule, "GrainyscanCfg", {mixin, base});
  b.doc("Configuration of the noisy ray-caster camera.");
  b.annotate("class_type", import("builtins").attr("type")).attr("class_type", camera);
  return configclass(b.build());
}

}  // namespace
}  // namespace orvo::grainyscan_cfg

ORVO_MODULE(grainyscan_cfg, m) {
  using namespace orvo;
  m.attr("GrainyscanCfg") = grainyscan_cfg::make_cfg();
  py::list exports;
  exports.append("GrainyscanCfg");
  m.attr("__all__") = exports;
}
