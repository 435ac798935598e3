// GrainyeyeCfgMixin: the two settings of the noisy-camera behaviour, to be
// combined with a camera configuration. Both mappings keep insertion order
// (the order of application and of listing) and are fresh for every instance.
#include "orvo/support.hpp"

namespace orvo::grainyeye_cfg {
namespace {

constexpr const char* kModule = "orvo_engine_isaacsim.sensors.grainyeye.grainyeye_cfg";

py::object make_mixin() {
  py::object configclass = import_from("isaaclab.utils", "configclass");
  py::object noise_cfg = import_from("isaaclab.utils.noise", "NoiseCfg");
  py::object builtins = import("builtins");
  py::object dict = builtins.attr("dict");
  py::object text = builtins.attr("str");
  ClassBuilder b(kModule, "GrainyeyeCfgMixin", {});
  b.doc(
      "Noisy-camera settings: `noise_pipeline` (noise name to noise record, applied in insertion order) and\n"
      "`data_histories` (output name to the number of frames its history keeps).");
  b.annotate("noise_pipeline", dict[py::make_tuple(text, noise_cfg)]).attr("noise_pipeline", py::dict());
  b.annotate("data_histories", dict[py::make_tuple(text, builtins.attr("int"))]).attr("data_histories", py::dict());
  return configclass(b.build());
}

}  // namespace
}  // namespace orvo::grainyeye_cfg

ORVO_MODULE(grainyeye_cfg, m) {
  using namespace orvo;
  m.attr("GrainyeyeCfgMixin") = grainyeye_cfg::make_mixin();
  set_all(m, {"GrainyeyeCfgMixin"});
}
