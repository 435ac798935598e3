// GrainyscanCfg: the ray-caster camera configuration with the noisy-camera
// settings; its sensor class is Grainyscan.
#include "noisy_cfg.hpp"

ORVO_MODULE(grainyscan_cfg, m) {
  using namespace orvo;
  grainyeye::define_noisy_camera_cfg(m, "GrainyscanCfg", "Configuration of the noisy ray-caster camera.",
                                     import_from("isaaclab.sensors", "RayCasterCameraCfg"),
                                     import_from("orvo_engine_isaacsim.sensors.grainyeye.grainyscan", "Grainyscan"));
}
