// GrainyclusterscanCfg: the grouped ray-caster camera configuration with the
// noisy-camera settings; its sensor class is the grouped noisy camera.
#include "orvo/support.hpp"

namespace orvo::grainyclusterscan_cfg {
namespace {

constexpr const char* kModule = "orvo_engine_isaacsim.sensors.grainyeye.grainyclusterscan_cfg";

py::object make_cfg() {
  py::object configclass = import_from("isaaclab.utils", "configclass");
  py::object mixin = import_from("orvo_engine_isaacsim.sensors.grainyeye.grainyeye_cfg", "GrainyeyeCfgMixin");
  py::object base = import_from("orvo_engine_isaacsim.sensors.grouped_ray_caster", "GroupedRayCasterCameraCfg");
  py::object camera = import_from("orvo_engine_isaacsim.sensors.grainyeye.grainyclusterscan", "Grainyclusterscan");
  ClassBuilder b(kModule, "GrainyclusterscanCfg", {mixin, base});
  b.doc("Configuration of the noisy grouped ray-caster camera.");
  b.annotate("class_type", import("builtins").attr("type")).attr("class_type", camera);
  return configclass(b.build());
}

}  // namespace
}  // namespace orvo::grainyclusterscan_cfg

ORVO_MODULE(grainyclusterscan_cfg, m) {
  using namespace orvo;
  m.attr("GrainyclusterscanCfg") = grainyclusterscan_cfg::make_cfg();
  py::list exports;
  exports.append("GrainyclusterscanCfg");
  m.attr("__all__") = exports;
}
