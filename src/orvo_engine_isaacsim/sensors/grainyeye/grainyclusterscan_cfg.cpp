// GrainyclusterscanCfg: the grouped ray-caster camera configuration with the
// noisy-camera settings; its sensor class is the grouped noisy camera.
#include "noisy_cfg.hpp"

ORVO_MODULE(grainyclusterscan_cfg, m) {
  using namespace orvo;
  grainyeye::define_noisy_camera_cfg(
      m, "GrainyclusterscanCfg", "Configuration of the noisy grouped ray-caster camera.",
      import_from("orvo_engine_isaacsim.sensors.grouped_ray_caster", "GroupedRayCasterCameraCfg"),
      import_from("orvo_engine_isaacsim.sensors.grainyeye.grainyclusterscan", "Grainyclusterscan"));
}
